// The release feed, "releases.json": per channel the releases, newest first,
// each with its complete package and the deltas from earlier releases. Read
// by the client library and written by qup-publish.
#ifndef QUP_LIBQUP_FEED_H_
#define QUP_LIBQUP_FEED_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// The schema this code reads and writes. A feed with a higher number is
// refused rather than half understood.
constexpr int kFeedSchema = 1;
// A feed larger than this is refused before it is parsed.
constexpr size_t kMaxFeedBytes = 4u << 20;

struct FeedFile {
  std::string file;       // relative to the feed's URL (and its directory)
  uint64_t size = 0;
  std::string sha256;     // 64 lower-case hex digits
  std::string signature;  // the file's minisign signature, relative too; may be empty
};

struct FeedDelta : FeedFile {
  std::string from;  // the version this package updates
};

struct FeedRelease {
  std::string version;
  std::string date;   // YYYY-MM-DD
  std::string notes;  // text or a URL; may be empty
  FeedFile package;   // the complete package
  std::vector<FeedDelta> deltas;
};

struct FeedChannel {
  std::string name;
  std::vector<FeedRelease> releases;  // newest first
};

struct Feed {
  int schema = kFeedSchema;
  std::vector<FeedChannel> channels;
};

// Parses and checks a whole feed: every version valid and unique in its
// channel, every file name a plain relative path, sizes and digests well
// formed. False with *error naming the first problem and where it is.
bool ParseFeed(const char* data, size_t size, Feed* feed, std::string* error);

// The feed as JSON text. The same feed always gives the same bytes.
std::string WriteFeed(const Feed& feed);

// A channel name: 1 to 64 of [A-Za-z0-9._-], not "." or "..".
bool IsChannelName(const std::string& name);
// A file name that resolves below the feed's URL: 1 to 1024 of
// [A-Za-z0-9._~+-] in "/"-separated components, none empty, "." or "..".
bool IsFeedFileName(const std::string& name);

// The channel of that name, or null.
const FeedChannel* FindChannel(const Feed& feed, const std::string& name);

#endif  // QUP_LIBQUP_FEED_H_
