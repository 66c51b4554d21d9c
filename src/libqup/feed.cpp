/*
 * Turns release-feed JSON text into a Feed and back again. ParseFeed limits the input size and
 * parses through FeedSax, which bounds nesting depth and turns parse errors into messages. It then
 * checks the schema, channels, releases, packages and deltas from the top down, using
 * ParseRelease, ParseFile and GetString. Each of these reports the first problem through one
 * shared Where, which writes the caller's error string. WriteFeed walks the same structures in
 * order and builds ordered JSON, so key and channel order follow the Feed.
 */
#include "libqup/feed.h"

#include <nlohmann/json.hpp>

#include "libqup/semver.h"

namespace {

// Ordered, so that channels keep the order the feed gives them.
using json = nlohmann::ordered_json;
using nlohmann::ordered_json;

// Deeper nesting is never a feed; refusing it early keeps the parse cheap.
constexpr int kMaxDepth = 32;

// Builds the document like the library's own DOM parser, but keeps the
// parser's message instead of throwing, and stops at kMaxDepth.
class FeedSax : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  // Passing false turns off exceptions in the base parser, so a failure comes back as a false
  // return from sax_parse instead of a throw.
  explicit FeedSax(json* doc) : json_sax_dom_parser<json>(*doc, false) {}

  // Depth is counted before the base parser sees the object, and a refusal here ends the whole
  // parse, so mDepth never has to be unwound after a failure.
  bool start_object(std::size_t n) { return Deeper() && json_sax_dom_parser<json>::start_object(n); }
  bool end_object() {
    --mDepth;
    return json_sax_dom_parser<json>::end_object();
  }
  bool start_array(std::size_t n) { return Deeper() && json_sax_dom_parser<json>::start_array(n); }
  bool end_array() {
    --mDepth;
    return json_sax_dom_parser<json>::end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    size_t close = what.find("] ");
    // A message without a leading '[' or without "] " is kept whole.
    mError = close != std::string::npos && what[0] == '[' ? what.substr(close + 2) : what;
    // Returning false stops the parse; ParseFeed then reports mError.
    return false;
  }

  const std::string& error() const { return mError; }

 private:
  bool Deeper() {
    // The root counts as depth 1, so a document with 32 nested containers including the root
    // passes, and the 33rd opening bracket fails.
    if (++mDepth <= kMaxDepth) return true;
    mError = "nested deeper than " + std::to_string(kMaxDepth) + " levels";
    return false;
  }
  int mDepth = 0;
  std::string mError;
};

bool IsHex64(const std::string& s) {
  // Exactly 64 characters, the hex length of a SHA-256 digest; upper-case digits are refused.
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Context for error messages, such as: channel "stable", release "1.2.0".
class Where {
 public:
  explicit Where(std::string* error) : mError(error) {}
  // With an empty context only the message is stored, as ParseFeed does for document-level
  // problems. It always returns false, so callers can return its result directly.
  bool Fail(const std::string& context, const std::string& what) {
    *mError = context.empty() ? what : context + ": " + what;
    return false;
  }

 private:
  std::string* mError;
};

// A missing optional key succeeds and leaves *out untouched, so the field keeps its default empty
// string. A key that is present with a non-string value fails even when it is optional.
bool GetString(const json& obj, const char* key, bool required, std::string* out,
               const std::string& context, Where* where) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (!required) return true;
    return where->Fail(context, std::string("\"") + key + "\" is missing");
  }
  if (!it->is_string()) return where->Fail(context, std::string("\"") + key + "\" is not a string");
  *out = it->get<std::string>();
  return true;
}

// Serves both a release's package object and each delta object; in a delta the file fields sit
// beside "from" in the same object.
bool ParseFile(const json& obj, const std::string& context, FeedFile* file, Where* where) {
  if (!obj.is_object()) return where->Fail(context, "not an object");
  if (!GetString(obj, "file", true, &file->file, context, where)) return false;
  if (!IsFeedFileName(file->file)) {
    return where->Fail(context, "\"file\" is not a plain relative path: \"" + file->file + "\"");
  }
  auto size = obj.find("size");
  if (size == obj.end()) return where->Fail(context, "\"size\" is missing");
  // Only non-negative integers test as unsigned, so negatives, fractions and other types fail, and
  // zero is then excluded separately.
  if (!size->is_number_unsigned() || size->get<uint64_t>() == 0) {
    return where->Fail(context, "\"size\" is not a positive integer");
  }
  file->size = size->get<uint64_t>();
  if (!GetString(obj, "sha256", true, &file->sha256, context, where)) return false;
  if (!IsHex64(file->sha256)) {
    return where->Fail(context, "\"sha256\" is not 64 lower-case hexadecimal digits");
  }
  if (!GetString(obj, "signature", false, &file->signature, context, where)) return false;
  if (!file->signature.empty() && !IsFeedFileName(file->signature)) {
    return where->Fail(context,
                       "\"signature\" is not a plain relative path: \"" + file->signature + "\"");
  }
  return true;
}

bool ParseRelease(const json& obj, const std::string& channelContext, size_t index,
                  FeedRelease* release, Where* where) {
  // Until the version has been read and validated, the release is named by its 1-based position,
  // such as channel "stable", release 2. Afterwards the version takes the place of the position in
  // messages.
  std::string context = channelContext + ", release " + std::to_string(index + 1);
  if (!obj.is_object()) return where->Fail(context, "not an object");
  if (!GetString(obj, "version", true, &release->version, context, where)) return false;
  if (!IsVersion(release->version)) {
    return where->Fail(context, "\"" + release->version + "\" is not a version (major.minor.patch)");
  }
  context = channelContext + ", release \"" + release->version + "\"";
  if (!GetString(obj, "date", false, &release->date, context, where)) return false;
  if (!GetString(obj, "notes", false, &release->notes, context, where)) return false;
  auto package = obj.find("package");
  if (package == obj.end()) return where->Fail(context, "\"package\" is missing");
  if (!ParseFile(*package, context + ", package", &release->package, where)) return false;
  auto deltas = obj.find("deltas");
  // A missing "deltas" key leaves the release with no deltas, the same result as an empty array.
  if (deltas == obj.end()) return true;
  if (!deltas->is_array()) return where->Fail(context, "\"deltas\" is not an array");
  for (size_t i = 0; i < deltas->size(); ++i) {
    const json& d = (*deltas)[i];
    // Deltas are numbered from 1 in messages, such as ..., delta 3.
    std::string dc = context + ", delta " + std::to_string(i + 1);
    FeedDelta delta;
    if (!d.is_object()) return where->Fail(dc, "not an object");
    if (!GetString(d, "from", true, &delta.from, dc, where)) return false;
    if (!IsVersion(delta.from)) return where->Fail(dc, "\"from\" is not a version: \"" + delta.from + "\"");
    if (!ParseFile(d, dc, &delta, where)) return false;
    release->deltas.push_back(delta);
  }
  return true;
}

// Adds the fields of a file to j, behind any that j already has.
void AddFileFields(const FeedFile& f, ordered_json* out) {
  ordered_json& j = *out;
  j["file"] = f.file;
  j["size"] = f.size;
  j["sha256"] = f.sha256;
  if (!f.signature.empty()) j["signature"] = f.signature;
}

}  // namespace

bool IsChannelName(const std::string& name) {
  // "." and ".." pass the character test below, so they are refused by name here.
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Splits on '/' and checks each component. An empty component catches a leading '/', a trailing
// '/' and "//", so "/etc/x", "dir/" and "a//b" all fail, as does ".." in any position.
bool IsFeedFileName(const std::string& name) {
  if (name.empty() || name.size() > 1024) return false;
  size_t start = 0;
  for (;;) {
    size_t end = name.find('/', start);
    std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                c == '.' || c == '_' || c == '-' || c == '~' || c == '+';
      if (!ok) return false;
    }
    // The last component has no '/' after it, so reaching it means every component passed.
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

// Linear search that returns the first match. The pointer points into feed.channels and stays
// valid only while that vector is unchanged.
const FeedChannel* FindChannel(const Feed& feed, const std::string& name) {
  for (const FeedChannel& c : feed.channels) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

bool ParseFeed(const char* data, size_t size, Feed* feed, std::string* error) {
  Where where(error);
  // Checked before any parsing, so an oversized feed costs no parse at all.
  if (size > kMaxFeedBytes) {
    return where.Fail("", "the feed is larger than " + std::to_string(kMaxFeedBytes) + " bytes");
  }
  json root;
  FeedSax sax(&root);
  const char* end = data + size;
  // Strict mode also makes any non-whitespace text after the value an error.
  if (!json::sax_parse(data, end, &sax, nlohmann::detail::input_format_t::json, true)) {
    // Falls back to a generic message when the handler left none.
    return where.Fail("", "not valid JSON: " + (sax.error().empty() ? std::string("parse error") : sax.error()));
  }
  if (!root.is_object()) return where.Fail("", "not a JSON object");
  auto schema = root.find("schema");
  if (schema == root.end()) return where.Fail("", "\"schema\" is missing");
  if (!schema->is_number_unsigned()) return where.Fail("", "\"schema\" is not a positive integer");
  uint64_t number = schema->get<uint64_t>();
  if (number == 0) return where.Fail("", "\"schema\" is not a positive integer");
  // Older schema numbers are accepted and only newer ones are refused. The number is capped by
  // kFeedSchema, so the cast to int below keeps its value.
  if (number > static_cast<uint64_t>(kFeedSchema)) {
    return where.Fail("", "schema " + std::to_string(number) + " is newer than this reader (" +
                              std::to_string(kFeedSchema) + ")");
  }
  // Built in a local and copied to *feed only at the end, so *feed is untouched when any check
  // fails.
  Feed result;
  result.schema = static_cast<int>(number);
  auto channels = root.find("channels");
  if (channels == root.end()) return where.Fail("", "\"channels\" is missing");
  if (!channels->is_object()) return where.Fail("", "\"channels\" is not an object");
  // Channels come in document order because the object type is ordered.
  for (auto it = channels->begin(); it != channels->end(); ++it) {
    FeedChannel channel;
    channel.name = it.key();
    std::string context = "channel \"" + channel.name + "\"";
    if (!IsChannelName(channel.name)) return where.Fail(context, "not a valid channel name");
    if (!it->is_array()) return where.Fail(context, "not an array of releases");
    for (size_t i = 0; i < it->size(); ++i) {
      FeedRelease release;
      if (!ParseRelease((*it)[i], context, i, &release, &where)) return false;
      // Versions must be unique within a channel, but the same version may appear in different
      // channels.
      for (const FeedRelease& seen : channel.releases) {
        if (seen.version == release.version) {
          return where.Fail(context, "release \"" + release.version + "\" is listed twice");
        }
      }
      channel.releases.push_back(release);
    }
    result.channels.push_back(channel);
  }
  *feed = result;
  return true;
}

// Performs no validation and writes whatever the Feed holds. Keys are inserted in a fixed order
// below, so equal Feeds give identical text.
std::string WriteFeed(const Feed& feed) {
  ordered_json root;
  root["schema"] = feed.schema;
  ordered_json channels = ordered_json::object();
  for (const FeedChannel& c : feed.channels) {
    ordered_json releases = ordered_json::array();
    for (const FeedRelease& r : c.releases) {
      ordered_json j;
      j["version"] = r.version;
      // An empty date or notes is left out, and ParseFeed reads it back as an empty string.
      // "deltas" is always written, even as an empty array.
      if (!r.date.empty()) j["date"] = r.date;
      if (!r.notes.empty()) j["notes"] = r.notes;
      ordered_json package;
      AddFileFields(r.package, &package);
      j["package"] = package;
      ordered_json deltas = ordered_json::array();
      for (const FeedDelta& d : r.deltas) {
        ordered_json dj;
        // "from" is inserted first so that it comes before the file fields in each delta.
        dj["from"] = d.from;
        AddFileFields(d, &dj);
        deltas.push_back(dj);
      }
      j["deltas"] = deltas;
      releases.push_back(j);
    }
    channels[c.name] = releases;
  }
  root["channels"] = channels;
  // Replace rather than fail on text that is not UTF-8 (notes given on a
  // command line, say): the library would otherwise abort without exceptions.
  return root.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}
