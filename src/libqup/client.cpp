// The client side of the release feed: check, download, place, hand over.
#include <curl/curl.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sodium.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "libqup/feed.h"
#include "libqup/partwriter.h"
#include "libqup/semver.h"
#include "libqup/sigcheck.h"
#include "qup/qup.h"

// The process environment, passed unchanged to the spawned updater.
extern char** environ;

// Holds a client's settings from qup_client_new and the setters, the last error message, and what
// qup_check chose. found guards every getter and qup_download; qup_check clears it at its start
// and a channel change clears it too, so a stale choice is never used.
struct qup_client {
  std::string feed_url, current, update_dir;
  std::string channel = "stable";
  std::string public_key_file;
  // Defaults used by Transfer; qup_set_timeouts keeps both within 1 to 3600 seconds.
  long connect_seconds = 30, stall_seconds = 60;
  // 0 means the updater is told to wait for the calling process itself (see qup_start_updater).
  long wait_pid = 0;
  qup_progress_fn progress = nullptr;
  void* progress_user = nullptr;
  std::string error;

  bool found = false;
  FeedRelease release;
  FeedFile chosen;  // the package to download: a delta or the complete one
  bool is_delta = false;
  // Absolute URLs of the chosen package and of its signature, resolved against the feed's URL
  // after redirects; signature_url stays empty when the feed lists no signature.
  std::string url, signature_url;
};

namespace {

// Names inside the update directory: the placed package, its signature, and the prefix of part
// files, which ClearUpdateDir removes for every download but the current one.
constexpr char kPackageName[] = "update.qar";
constexpr char kSignatureName[] = "update.qar.minisig";
constexpr char kPartPrefix[] = ".qup-download-";
// A minisign signature is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxSignatureBytes = 16384;

// libcurl and libsodium are started once per process, however many clients are made; sInitOk keeps
// the outcome for every later call.
pthread_once_t sInitOnce = PTHREAD_ONCE_INIT;
bool sInitOk = false;

void InitLibraries() {
  sInitOk = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK && sodium_init() >= 0;
}

// Records message for qup_error and passes r through, so callers can write return Fail(...).
qup_result Fail(qup_client* c, qup_result r, const std::string& message) {
  c->error = message;
  return r;
}

// Appends the text of the current errno, e.g. "cannot create /u/.qup-download-x.part: Permission
// denied"; it must run before anything else can change errno.
std::string Errno(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + strerror(errno);
}

// Case-insensitive test of the scheme prefix only; the rest of the URL is left to curl.
bool IsHttpUrl(const std::string& url) {
  return strncasecmp(url.c_str(), "http://", 7) == 0 || strncasecmp(url.c_str(), "https://", 8) == 0;
}

// Resolves a feed's relative file name against the URL the feed came from.
bool ResolveUrl(const std::string& base, const std::string& rel, std::string* out) {
  CURLU* u = curl_url();
  if (!u) return false;
  char* text = nullptr;
  bool ok = curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
            curl_url_set(u, CURLUPART_URL, rel.c_str(), 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK;
  if (ok) *out = text;
  // Runs on both paths; curl_free accepts a null pointer.
  curl_free(text);
  curl_url_cleanup(u);
  return ok;
}

// Makes dir and its parents.
bool MakeDirs(const std::string& dir) {
  // Calls mkdir on each prefix that ends before a slash and on the whole path: "a/b/c" gives "a",
  // "a/b", "a/b/c". Starting at index 1 skips the leading slash of an absolute path.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  // EEXIST is also reported for a plain file of that name, so the final stat confirms a directory
  // is there.
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One transfer with the settings every request shares.
class Transfer {
 public:
  // A failed curl_easy_init leaves mHandle null; every caller checks handle() before using it.
  explicit Transfer(const qup_client* c) : mHandle(curl_easy_init()) {
    mErrorText[0] = '\0';
    if (!mHandle) return;
    // Only http and https are allowed, for redirect targets as well, so a redirect cannot switch
    // to another scheme.
    curl_easy_setopt(mHandle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(mHandle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(mHandle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(mHandle, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(mHandle, CURLOPT_CONNECTTIMEOUT, c->connect_seconds);
    // A transfer that gets less than a byte a second over the stall time
    // has stalled; a slow but moving one may take as long as it needs.
    curl_easy_setopt(mHandle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(mHandle, CURLOPT_LOW_SPEED_TIME, c->stall_seconds);
    // Keeps curl from using signals for its timeouts, as a library in a multi-threaded host must.
    curl_easy_setopt(mHandle, CURLOPT_NOSIGNAL, 1L);
    // An HTTP status of 400 or more becomes CURLE_HTTP_RETURNED_ERROR, so an error page is never
    // taken as a feed, signature or package.
    curl_easy_setopt(mHandle, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(mHandle, CURLOPT_USERAGENT, "libqup/1");
    // curl writes its detailed message here on failure; it was emptied above so Describe can tell
    // whether one was written.
    curl_easy_setopt(mHandle, CURLOPT_ERRORBUFFER, mErrorText);
  }
  ~Transfer() {
    if (mHandle) curl_easy_cleanup(mHandle);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* handle() const { return mHandle; }

  // A message for a failed curl_easy_perform, naming the URL.
  std::string Describe(CURLcode rc, const std::string& url, qup_result* kind) const {
    // HTTP errors give QUP_ERR_HTTP with the status; every other failure is QUP_ERR_NETWORK,
    // preferring curl's detailed text over the generic one for rc.
    if (rc == CURLE_HTTP_RETURNED_ERROR) {
      long status = 0;
      curl_easy_getinfo(mHandle, CURLINFO_RESPONSE_CODE, &status);
      *kind = QUP_ERR_HTTP;
      return url + ": the server answered HTTP " + std::to_string(status);
    }
    *kind = QUP_ERR_NETWORK;
    std::string detail = mErrorText[0] ? mErrorText : curl_easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return url + ": timed out (" + detail + ")";
    }
    if (rc == CURLE_TOO_MANY_REDIRECTS) return url + ": too many redirects";
    return url + ": " + detail;
  }

 private:
  CURL* mHandle;
  char mErrorText[CURL_ERROR_SIZE];
};

// Fetches a small document into memory, refusing more than limit bytes.
struct MemorySink {
  std::string data;
  size_t limit;
  bool too_large = false;
};

// Returning 0 instead of len makes curl stop with CURLE_WRITE_ERROR; too_large lets FetchSmall
// tell that from a network failure. With limit 16384, 16000 bytes held and 500 arriving, the whole
// chunk is refused.
size_t WriteToMemory(char* ptr, size_t size, size_t n, void* user) {
  MemorySink* sink = static_cast<MemorySink*>(user);
  size_t len = size * n;
  if (sink->data.size() + len > sink->limit) {
    sink->too_large = true;
    return 0;
  }
  sink->data.append(ptr, len);
  return len;
}

qup_result FetchSmall(qup_client* c, const std::string& url, const char* what, size_t limit,
                      std::string* data, std::string* effectiveUrl) {
  Transfer t(c);
  if (!t.handle()) return Fail(c, QUP_ERR_NO_MEMORY, "cannot start a transfer");
  MemorySink sink;
  sink.limit = limit;
  curl_easy_setopt(t.handle(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(t.handle(), CURLOPT_WRITEFUNCTION, WriteToMemory);
  curl_easy_setopt(t.handle(), CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(t.handle());
  // Tested before rc, since a refused write also ends in a curl error that would otherwise read as
  // a network failure.
  if (sink.too_large) {
    return Fail(c, QUP_ERR_FEED,
                std::string("the ") + what + " " + url + " is larger than " + std::to_string(limit) +
                    " bytes");
  }
  if (rc != CURLE_OK) {
    qup_result kind;
    std::string message = t.Describe(rc, url, &kind);
    return Fail(c, kind, std::string("cannot fetch the ") + what + " " + message);
  }
  // The URL after redirects; qup_check resolves the feed's relative file names against it.
  if (effectiveUrl) {
    char* eff = nullptr;
    curl_easy_getinfo(t.handle(), CURLINFO_EFFECTIVE_URL, &eff);
    *effectiveUrl = eff ? eff : url;
  }
  data->swap(sink.data);
  return QUP_OK;
}

// The state of one package download, written to a part file in the update
// directory.
struct Download {
  // Shared by the header, write and progress callbacks of one package transfer.
  qup_client* client = nullptr;
  CURL* handle = nullptr;
  PartWriter* part = nullptr;
  uint64_t offset = 0;  // bytes in the part file when the request was made
  // The package size from the feed; no byte beyond it is written.
  uint64_t expected = 0;
  // Set at the first body chunk, so StartBody runs once per transfer.
  bool started = false;
  // Why the write callback refused the data, if it did.
  qup_result refused = QUP_OK;
  std::string refusal;
  long long range_start = -1;  // from the last response's Content-Range
};

// Returns false on a failed or zero-byte write, leaving errno as that write left it.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Called for each header line of each response, redirects included; it tracks only where the last
// response says its body starts.
size_t HeaderLine(char* ptr, size_t size, size_t n, void* user) {
  Download* d = static_cast<Download*>(user);
  std::string line(ptr, size * n);
  // Every response of a redirect chain starts with its status line.
  if (line.compare(0, 5, "HTTP/") == 0) d->range_start = -1;
  if (strncasecmp(line.c_str(), "Content-Range:", 14) == 0) {
    unsigned long long start = 0;
    // "Content-Range: bytes 1048576-2097151/2097152" gives range_start 1048576; any other form
    // leaves it at -1.
    if (sscanf(line.c_str() + 14, " bytes %llu-", &start) == 1) {
      d->range_start = static_cast<long long>(start);
    }
  }
  // Taking the full length accepts the line; a smaller return would abort the transfer.
  return size * n;
}

// Keeps the reason so qup_download can report it in place of curl's generic write error.
size_t Refuse(Download* d, qup_result r, const std::string& why) {
  d->refused = r;
  d->refusal = why;
  return 0;  // makes curl stop with CURLE_WRITE_ERROR
}

// Decides, at the first bytes of the body, whether they continue the part
// file or replace it.
size_t StartBody(Download* d) {
  // Runs once the final response's headers are in, so the status and range_start belong to that
  // response.
  long status = 0;
  curl_easy_getinfo(d->handle, CURLINFO_RESPONSE_CODE, &status);
  // A 206 for a resumed request must start exactly where the part file ends, e.g. 1048576 bytes
  // held needs "bytes 1048576-"; else the new bytes would be joined at the wrong place.
  if (d->offset > 0 && status == 206) {
    if (d->range_start != static_cast<long long>(d->offset)) {
      return Refuse(d, QUP_ERR_NETWORK,
                    "the server resumed at another offset than the " + std::to_string(d->offset) +
                        " bytes already here");
    }
  } else if (d->offset > 0) {
    // The server ignored the range and sends the whole file again.
    if (!d->part->Restart()) {
      return Refuse(d, QUP_ERR_FILE, std::string("cannot truncate the partial download: ") + strerror(errno));
    }
    // From here on the download counts as fresh, for the size check below and for qup_download's
    // cleanup.
    d->offset = 0;
  }
  curl_off_t length = -1;
  curl_easy_getinfo(d->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  // Content-Length covers this body only, so it is added to what the part file holds: 1 MB held
  // plus a 3 MB body against a 3.5 MB package is refused before a byte is written. -1 means no
  // length was announced; then only WriteToPart's running check applies.
  if (length >= 0 && d->part->size() + static_cast<uint64_t>(length) > d->expected) {
    return Refuse(d, QUP_ERR_SIZE,
                  "the server announces " + std::to_string(d->part->size() + length) +
                      " bytes, but the feed says " + std::to_string(d->expected));
  }
  // Any non-zero value lets WriteToPart go on with the chunk.
  return 1;
}

// Each chunk is checked against expected before it is appended, so the part file never grows past
// the feed's size.
size_t WriteToPart(char* ptr, size_t size, size_t n, void* user) {
  Download* d = static_cast<Download*>(user);
  size_t len = size * n;
  if (!d->started) {
    d->started = true;
    // A refusal from StartBody ends the transfer before the first chunk is written.
    if (StartBody(d) == 0) return 0;
  }
  if (d->part->size() + len > d->expected) {
    return Refuse(d, QUP_ERR_SIZE,
                  "the server sent more than the " + std::to_string(d->expected) +
                      " bytes that the feed says");
  }
  if (!d->part->Append(ptr, len)) {
    return Refuse(d, QUP_ERR_FILE, std::string("cannot write the download: ") + strerror(errno));
  }
  return len;
}

// curl's counters are ignored: the part file's size includes bytes from earlier calls, so a
// resumed download reports 3 of 5 MB rather than 0 of 2. A non-zero answer from the caller aborts
// with CURLE_ABORTED_BY_CALLBACK, reported as cancelled.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  Download* d = static_cast<Download*>(user);
  qup_client* c = d->client;
  if (!c->progress) return 0;
  return c->progress(c->progress_user, d->part->size(), d->expected) != 0 ? 1 : 0;
}

// Closes the descriptor on every way out.
struct FileHolder {
  // -1 when nothing is held; Close sets it to -1 so the destructor does not close twice.
  int fd;
  ~FileHolder() { Close(); }
  // False when close reports an error (a write that failed late).
  bool Close() {
    if (fd < 0) return true;
    int rc = close(fd);
    fd = -1;
    return rc == 0;
  }
};

// Flushes the directory's entries so the renames into it persist; the caller ignores the result.
bool SyncDir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

// Removes part files of other downloads, and a package or signature that
// this call did not place: whatever was there is superseded.
void ClearUpdateDir(const std::string& dir, const std::string& keep) {
  // Removed before the download starts, so no package or signature of an earlier choice stays
  // beside the new part file.
  unlink((dir + "/" + kPackageName).c_str());
  unlink((dir + "/" + kSignatureName).c_str());
  std::vector<std::string> stale;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      // Part files are named by SHA-256, so only keep, the current package's, survives. Names are
      // collected first and removed after the directory is closed, so the directory is not changed
      // while it is read.
      if (strncmp(e->d_name, kPartPrefix, strlen(kPartPrefix)) == 0 && keep != e->d_name) {
        stale.push_back(dir + "/" + e->d_name);
      }
    }
    closedir(d);
  }
  for (const std::string& p : stale) unlink(p.c_str());
}

// Validates what qup_client_new accepted unchecked, before any network use.
qup_result CheckArguments(qup_client* c) {
  if (!IsHttpUrl(c->feed_url)) {
    return Fail(c, QUP_ERR_ARGUMENT, "the feed URL must start with http:// or https://: \"" + c->feed_url + "\"");
  }
  if (!IsVersion(c->current)) {
    return Fail(c, QUP_ERR_ARGUMENT,
                "the running version \"" + c->current + "\" is not a version (major.minor.patch)");
  }
  if (c->update_dir.empty()) return Fail(c, QUP_ERR_ARGUMENT, "no update directory given");
  return QUP_OK;
}

}  // namespace

extern "C" {

// Bad arguments and a failed library start still return a client carrying an error message; only a
// failed allocation gives null.
qup_client* qup_client_new(const char* feed_url, const char* current_version, const char* update_dir) {
  pthread_once(&sInitOnce, InitLibraries);
  qup_client* c = new (std::nothrow) qup_client;
  if (!c) return nullptr;
  c->feed_url = feed_url ? feed_url : "";
  c->current = current_version ? current_version : "";
  c->update_dir = update_dir ? update_dir : "";
  while (c->update_dir.size() > 1 && c->update_dir.back() == '/') c->update_dir.pop_back();
  if (!sInitOk) c->error = "cannot initialise libcurl or libsodium";
  return c;
}

void qup_client_free(qup_client* client) { delete client; }

const char* qup_error(const qup_client* client) { return client ? client->error.c_str() : "no client"; }

// Names for logs; a value outside the enum gives "QUP_ERR_UNKNOWN".
const char* qup_result_name(qup_result result) {
  switch (result) {
    case QUP_OK: return "QUP_OK";
    case QUP_NO_UPDATE: return "QUP_NO_UPDATE";
    case QUP_ERR_ARGUMENT: return "QUP_ERR_ARGUMENT";
    case QUP_ERR_NO_MEMORY: return "QUP_ERR_NO_MEMORY";
    case QUP_ERR_NETWORK: return "QUP_ERR_NETWORK";
    case QUP_ERR_HTTP: return "QUP_ERR_HTTP";
    case QUP_ERR_FEED: return "QUP_ERR_FEED";
    case QUP_ERR_SIZE: return "QUP_ERR_SIZE";
    case QUP_ERR_CHECKSUM: return "QUP_ERR_CHECKSUM";
    case QUP_ERR_SIGNATURE: return "QUP_ERR_SIGNATURE";
    case QUP_ERR_FILE: return "QUP_ERR_FILE";
    case QUP_ERR_CANCELLED: return "QUP_ERR_CANCELLED";
    case QUP_ERR_START: return "QUP_ERR_START";
  }
  return "QUP_ERR_UNKNOWN";
}

qup_result qup_set_channel(qup_client* c, const char* channel) {
  if (!c) return QUP_ERR_ARGUMENT;
  if (!channel || !IsChannelName(channel)) {
    return Fail(c, QUP_ERR_ARGUMENT, std::string("not a channel name: \"") + (channel ? channel : "") + "\"");
  }
  // A different channel invalidates the previous check's choice, so found is cleared.
  c->channel = channel;
  c->found = false;
  return QUP_OK;
}

qup_result qup_set_public_key_file(qup_client* c, const char* path) {
  if (!c) return QUP_ERR_ARGUMENT;
  if (!path || !*path) return Fail(c, QUP_ERR_ARGUMENT, "no public key file given");
  c->public_key_file = path;
  return QUP_OK;
}

qup_result qup_set_timeouts(qup_client* c, long connect_seconds, long stall_seconds) {
  if (!c) return QUP_ERR_ARGUMENT;
  if (connect_seconds < 1 || stall_seconds < 1 || connect_seconds > 3600 || stall_seconds > 3600) {
    return Fail(c, QUP_ERR_ARGUMENT, "timeouts are from 1 to 3600 seconds");
  }
  c->connect_seconds = connect_seconds;
  c->stall_seconds = stall_seconds;
  return QUP_OK;
}

// 0 is accepted and means the updater is told to wait for the calling process.
qup_result qup_set_wait_pid(qup_client* c, long pid) {
  if (!c) return QUP_ERR_ARGUMENT;
  if (pid < 0) return Fail(c, QUP_ERR_ARGUMENT, "a process id is not negative");
  c->wait_pid = pid;
  return QUP_OK;
}

// fn may be null to stop reports; it is called from curl's progress callback inside qup_download,
// on the calling thread.
void qup_set_progress(qup_client* c, qup_progress_fn fn, void* user) {
  if (!c) return;
  c->progress = fn;
  c->progress_user = user;
}

// Fetches and parses the feed, takes the highest release above the running version in the channel,
// prefers a delta made from exactly the running version, and resolves the URLs; QUP_NO_UPDATE
// leaves found false.
qup_result qup_check(qup_client* c) {
  if (!c) return QUP_ERR_ARGUMENT;
  c->found = false;
  c->error.clear();
  if (!sInitOk) return Fail(c, QUP_ERR_NO_MEMORY, "cannot initialise libcurl or libsodium");
  if (qup_result r = CheckArguments(c)) return r;
  std::string text, base;
  if (qup_result r = FetchSmall(c, c->feed_url, "feed", kMaxFeedBytes, &text, &base)) return r;
  Feed feed;
  std::string why;
  if (!ParseFeed(text.data(), text.size(), &feed, &why)) {
    return Fail(c, QUP_ERR_FEED, "the feed " + c->feed_url + " is not usable: " + why);
  }
  const FeedChannel* channel = FindChannel(feed, c->channel);
  if (!channel) {
    return Fail(c, QUP_ERR_FEED, "the feed " + c->feed_url + " has no channel \"" + c->channel + "\"");
  }
  Version current, best;
  ParseVersion(c->current, &current);
  const FeedRelease* newest = nullptr;
  // The feed lists the newest first, but the order is not trusted.
  for (const FeedRelease& r : channel->releases) {
    Version v;
    ParseVersion(r.version, &v);
    // Equal and older releases are skipped, so a client already on the newest release gets
    // QUP_NO_UPDATE.
    if (CompareVersions(v, current) <= 0) continue;
    // Releases listed 1.2.0, 1.3.0, 1.2.5 with current 1.1.0 end with newest 1.3.0.
    if (!newest || CompareVersions(v, best) > 0) {
      newest = &r;
      best = v;
    }
  }
  if (!newest) return QUP_NO_UPDATE;
  c->release = *newest;
  c->chosen = newest->package;
  c->is_delta = false;
  // A delta applies only to its exact from version; with none matching, the complete package stays
  // chosen.
  for (const FeedDelta& d : newest->deltas) {
    if (d.from == c->current) {
      c->chosen = d;
      c->is_delta = true;
      break;
    }
  }
  if (!ResolveUrl(base, c->chosen.file, &c->url)) {
    return Fail(c, QUP_ERR_FEED, "cannot resolve \"" + c->chosen.file + "\" against " + base);
  }
  // Cleared so a signature URL from an earlier check is never paired with this package.
  c->signature_url.clear();
  if (!c->chosen.signature.empty() && !ResolveUrl(base, c->chosen.signature, &c->signature_url)) {
    return Fail(c, QUP_ERR_FEED, "cannot resolve \"" + c->chosen.signature + "\" against " + base);
  }
  c->found = true;
  return QUP_OK;
}

// The getters read the choice of the last successful qup_check and give null or 0 otherwise; the
// strings stay valid while the client and its choice are unchanged.
const char* qup_update_version(const qup_client* c) {
  return c && c->found ? c->release.version.c_str() : nullptr;
}
const char* qup_update_date(const qup_client* c) { return c && c->found ? c->release.date.c_str() : nullptr; }
const char* qup_update_notes(const qup_client* c) {
  return c && c->found ? c->release.notes.c_str() : nullptr;
}
const char* qup_update_url(const qup_client* c) { return c && c->found ? c->url.c_str() : nullptr; }
uint64_t qup_update_size(const qup_client* c) { return c && c->found ? c->chosen.size : 0; }
int qup_update_is_delta(const qup_client* c) { return c && c->found && c->is_delta ? 1 : 0; }

// Downloads the chosen package into a part file, resuming from bytes an earlier call kept, checks
// size, SHA-256 and (with a public key) the signature, then renames the signature and then the
// package into place.
qup_result qup_download(qup_client* c) {
  if (!c) return QUP_ERR_ARGUMENT;
  c->error.clear();
  if (!c->found) return Fail(c, QUP_ERR_ARGUMENT, "no update to download: call qup_check first");
  const std::string& dir = c->update_dir;
  if (!MakeDirs(dir)) return Fail(c, QUP_ERR_FILE, Errno("cannot make the update directory", dir));

  // Naming the part file by the package's SHA-256 means only bytes of this exact package are
  // resumed; another choice starts another file.
  std::string partName = std::string(kPartPrefix) + c->chosen.sha256 + ".part";
  std::string part = dir + "/" + partName;
  ClearUpdateDir(dir, partName);

  SignatureCheck signature;
  std::string signatureText;
  // The signature is fetched and its check begun before any package byte, since the writer is
  // built with that check.
  if (!c->public_key_file.empty()) {
    if (c->signature_url.empty()) {
      return Fail(c, QUP_ERR_SIGNATURE,
                  "a public key is set, but the feed has no signature for " + c->chosen.file);
    }
    if (qup_result r = FetchSmall(c, c->signature_url, "signature", kMaxSignatureBytes,
                                  &signatureText, nullptr)) {
      // A signature the server does not have (or is too large to be one)
      // makes an unsigned package; a network failure stays one, to retry.
      if (r == QUP_ERR_FEED || r == QUP_ERR_HTTP) {
        std::string why = c->error;
        return Fail(c, QUP_ERR_SIGNATURE, why);
      }
      return r;
    }
    std::string why;
    if (!signature.Begin(c->public_key_file, signatureText, &why)) {
      return Fail(c, QUP_ERR_SIGNATURE, c->signature_url + ": " + why);
    }
  }

  // O_NOFOLLOW refuses a symbolic link at the part file's name; there is no O_TRUNC, so an
  // existing part file keeps its bytes for resuming.
  FileHolder file{open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644)};
  if (file.fd < 0) return Fail(c, QUP_ERR_FILE, Errno("cannot create", part));
  struct stat st;
  if (fstat(file.fd, &st) != 0) return Fail(c, QUP_ERR_FILE, Errno("cannot stat", part));
  PartWriter writer(file.fd, c->public_key_file.empty() ? nullptr : &signature);
  if (!writer.Init()) return Fail(c, QUP_ERR_NO_MEMORY, "cannot set up the download of " + c->url);
  Download d;
  d.client = c;
  d.part = &writer;
  d.expected = c->chosen.size;
  // The part file's current length is where the download resumes.
  d.offset = static_cast<uint64_t>(st.st_size);
  std::string why;
  // Kept bytes must fit within the package and be accepted by TakeExisting; otherwise the file is
  // emptied and the download starts at 0.
  if (d.offset > d.expected || !writer.TakeExisting(d.offset, &why)) {
    d.offset = 0;
    why = writer.Restart() ? "" : Errno("cannot truncate", part);
  }
  // An empty why means the part file is usable; the descriptor is then placed after the kept bytes
  // so appends follow them.
  if (!why.empty() || lseek(file.fd, static_cast<off_t>(d.offset), SEEK_SET) < 0) {
    file.Close();
    unlink(part.c_str());
    return Fail(c, QUP_ERR_FILE, why.empty() ? Errno("cannot seek in", part) : why);
  }

  // A part file already complete from an earlier call skips the transfer and goes straight to the
  // checks.
  if (writer.size() < d.expected) {
    Transfer t(c);
    if (!t.handle()) return Fail(c, QUP_ERR_NO_MEMORY, "cannot start a transfer");
    d.handle = t.handle();
    std::string range = std::to_string(d.offset) + "-";
    curl_easy_setopt(t.handle(), CURLOPT_URL, c->url.c_str());
    // 1048576 bytes held asks for "1048576-": everything from there to the end.
    if (d.offset > 0) curl_easy_setopt(t.handle(), CURLOPT_RANGE, range.c_str());
    // Fewer, larger reads from the socket than with curl's 16 KB default.
    curl_easy_setopt(t.handle(), CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(t.handle(), CURLOPT_WRITEFUNCTION, WriteToPart);
    curl_easy_setopt(t.handle(), CURLOPT_WRITEDATA, &d);
    curl_easy_setopt(t.handle(), CURLOPT_HEADERFUNCTION, HeaderLine);
    curl_easy_setopt(t.handle(), CURLOPT_HEADERDATA, &d);
    curl_easy_setopt(t.handle(), CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(t.handle(), CURLOPT_XFERINFODATA, &d);
    // curl calls no progress function until this is 0.
    curl_easy_setopt(t.handle(), CURLOPT_NOPROGRESS, 0L);
    CURLcode rc = curl_easy_perform(t.handle());
    if (rc != CURLE_OK) {
      qup_result kind = QUP_ERR_NETWORK;
      std::string message;
      // A reason stored by a callback explains the CURLE_WRITE_ERROR better than curl's text can.
      if (d.refused != QUP_OK) {
        kind = d.refused;
        message = c->url + ": " + d.refusal;
      } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
        kind = QUP_ERR_CANCELLED;
        message = "the download of " + c->url + " was cancelled after " +
                  std::to_string(writer.size()) + " of " + std::to_string(d.expected) +
                  " bytes; it resumes from there";
      } else {
        message = t.Describe(rc, c->url, &kind);
        message += " after " + std::to_string(writer.size()) + " of " + std::to_string(d.expected) +
                   " bytes";
      }
      // 416 means the requested range is past the server's file, so the kept bytes cannot be
      // resumed; status stays 0 when no response came.
      long status = 0;
      curl_easy_getinfo(t.handle(), CURLINFO_RESPONSE_CODE, &status);
      // Bytes that may be wrong are not kept; a cut or stalled transfer is
      // resumed by the next call, from what reached the part file.
      if (kind == QUP_ERR_SIZE || kind == QUP_ERR_FILE || status == 416 ||
          (kind == QUP_ERR_NETWORK && d.refused == QUP_ERR_NETWORK) || !writer.Flush()) {
        // Removed after a size or file error, a 416, a resume at the wrong offset or a failed
        // flush; other failures keep the part file for the next call.
        file.Close();
        unlink(part.c_str());
      }
      return Fail(c, kind, message);
    }
  }
  // What the writer still holds must reach the file before the download counts as complete;
  // otherwise the part file is dropped.
  if (!writer.Flush()) {
    std::string message = Errno("cannot write", part);
    file.Close();
    unlink(part.c_str());
    return Fail(c, QUP_ERR_FILE, message);
  }
  // A short file after a clean end of transfer is kept, so the next call asks only for the rest.
  if (writer.size() != d.expected) {
    return Fail(c, QUP_ERR_SIZE,
                c->url + ": the server sent " + std::to_string(writer.size()) +
                    " bytes, but the feed says " + std::to_string(d.expected) +
                    "; the next download resumes");
  }
  // An empty digest is taken as a failure to compute it.
  std::string got = writer.Digest();
  if (got.empty()) return Fail(c, QUP_ERR_NO_MEMORY, "cannot compute the SHA-256 of the download");
  // A mismatch removes the part file, since resuming would only extend wrong bytes.
  if (got != c->chosen.sha256) {
    file.Close();
    unlink(part.c_str());
    return Fail(c, QUP_ERR_CHECKSUM,
                c->url + ": SHA-256 mismatch: the feed says " + c->chosen.sha256 + ", the download is " + got);
  }
  if (!c->public_key_file.empty() && !signature.Finish(&why)) {
    file.Close();
    unlink(part.c_str());
    return Fail(c, QUP_ERR_SIGNATURE, c->url + ": " + why);
  }
  // The package reaches the disk before it is renamed into place; a failing fsync or close counts
  // as a write error.
  bool synced = fsync(file.fd) == 0;
  if (!file.Close() || !synced) {
    std::string message = Errno("cannot flush", part);
    unlink(part.c_str());
    return Fail(c, QUP_ERR_FILE, message);
  }
  // The signature goes first, so that update.qar never appears without it.
  if (!c->public_key_file.empty()) {
    // Written under a temporary name and renamed, so update.qar.minisig never appears
    // half-written.
    std::string sigTemp = part + ".minisig";
    std::string sigPath = dir + "/" + kSignatureName;
    int fd = open(sigTemp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    bool ok = fd >= 0 && WriteAll(fd, signatureText.data(), signatureText.size()) && fsync(fd) == 0;
    if (fd >= 0 && close(fd) != 0) ok = false;
    if (!ok || rename(sigTemp.c_str(), sigPath.c_str()) != 0) {
      std::string message = Errno("cannot place", sigPath);
      unlink(sigTemp.c_str());
      unlink(part.c_str());
      return Fail(c, QUP_ERR_FILE, message);
    }
  }
  std::string package = dir + "/" + kPackageName;
  // A rename within one directory makes update.qar appear whole or not at all.
  if (rename(part.c_str(), package.c_str()) != 0) {
    std::string message = Errno("cannot place", package);
    unlink(part.c_str());
    return Fail(c, QUP_ERR_FILE, message);
  }
  // Not checked: both files are already flushed and in place.
  SyncDir(dir);
  return QUP_OK;
}

// Starts the updater without waiting for it, running in install_dir, with arguments: the update
// directory, the pid to wait for, the working directory, then the caller's argv.
qup_result qup_start_updater(qup_client* c, const char* updater_path, const char* install_dir,
                             const char* working_dir, char* const argv[]) {
  if (!c) return QUP_ERR_ARGUMENT;
  c->error.clear();
  if (!updater_path || !*updater_path || !install_dir || !*install_dir || !argv || !argv[0]) {
    return Fail(c, QUP_ERR_ARGUMENT,
                "qup_start_updater needs the updater, the installation and a command line");
  }
  if (c->update_dir.empty()) return Fail(c, QUP_ERR_ARGUMENT, "no update directory given");
  // Tested first so a missing or non-executable updater gets its own message.
  if (access(updater_path, X_OK) != 0) {
    return Fail(c, QUP_ERR_START, Errno("cannot run the updater", updater_path));
  }
  std::string workdir;
  if (working_dir && *working_dir) {
    workdir = working_dir;
  } else {
    // With no working directory given, the caller's current directory is passed on.
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return Fail(c, QUP_ERR_START, Errno("cannot get", "the working directory"));
    workdir = cwd;
  }
  // wait_pid 0 in process 4321 passes "4321".
  std::string pid = std::to_string(c->wait_pid > 0 ? c->wait_pid : static_cast<long>(getpid()));
  // const_cast only fits the argv type; posix_spawn does not change the strings.
  std::vector<char*> args = {const_cast<char*>(updater_path), const_cast<char*>(c->update_dir.c_str()),
                             const_cast<char*>(pid.c_str()), const_cast<char*>(workdir.c_str())};
  for (size_t i = 0; argv[i]; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child changes into install_dir before the updater is executed.
  posix_spawn_file_actions_addchdir_np(&actions, install_dir);
  pid_t child;
  int rc = posix_spawn(&child, updater_path, &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawn returns its error number instead of setting errno; copying it lets Errno
    // describe it.
    errno = rc;
    return Fail(c, QUP_ERR_START,
                Errno(std::string("cannot start the updater in ") + install_dir + ":", updater_path));
  }
  return QUP_OK;
}

// Reads update.status in the update directory: *code stays -1 with no file or an empty one,
// becomes 0 for "succeeded\n", and N for "failed: N\n".
qup_result qup_last_outcome(qup_client* c, int* code) {
  if (!c || !code) return QUP_ERR_ARGUMENT;
  c->error.clear();
  *code = -1;
  std::string path = c->update_dir + "/update.status";
  FILE* f = fopen(path.c_str(), "rbe");
  if (!f) {
    if (errno == ENOENT) return QUP_OK;
    return Fail(c, QUP_ERR_FILE, Errno("cannot read", path));
  }
  char buf[64];
  // At most 63 bytes are read, leaving room for the terminating NUL.
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = '\0';
  if (n == 0) return QUP_OK;  // a run killed before it wrote its outcome
  int failed = 0;
  char end = 0;
  if (strcmp(buf, "succeeded\n") == 0) {
    *code = 0;
    return QUP_OK;
  }
  // %c must read the newline right after the number: "failed: 7\n" gives 7, while "failed: 7"
  // without it or "failed: 0\n" fall through to the error.
  if (sscanf(buf, "failed: %d%c", &failed, &end) == 2 && end == '\n' && failed > 0) {
    *code = failed;
    return QUP_OK;
  }
  return Fail(c, QUP_ERR_FILE, path + ": not an outcome the updater writes");
}

}  // extern "C"
