/*
 * Adds one release to a feed directory: Publish checks the options, reads releases.json (an empty
 * feed when absent), finds or adds the channel and refuses a version that is not newer than all of
 * its releases. It writes the complete package with WritePackage, then, for up to the requested
 * number of newest earlier releases, rebuilds each old tree from its complete package into a
 * ScratchTrees directory with RebuildTree and writes a delta unless SameFiles finds nothing
 * changed. The new release goes first in the channel and WriteFeedFile replaces releases.json by
 * rename. Written records each file and directory the run makes and removes them on every early
 * return; Keep is called only once the feed is in place.
 */
#include "tools/qupublish/publish.h"

#include <errno.h>
#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "archive/archivereader.h"
#include "libqup/feed.h"
#include "libqup/semver.h"
#include "tools/qupmake/package.h"
#include "tools/qupmake/tree.h"

namespace {

const char kFeedName[] = "releases.json";

// Always 1, the refusal exit status, so Publish can return it directly.
int Refuse(const std::string& why) {
  fprintf(stderr, "qup-publish: %s\nqup-publish: nothing published\n", why.c_str());
  return 1;
}

// Makes each prefix that ends before a "/" and then the whole path: "feed/stable/1.0" tries
// "feed", "feed/stable", "feed/stable/1.0"; starting at 1 skips the empty prefix of an absolute
// path.
bool MakeDirs(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    if (mkdir(dir.substr(0, i).c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  // EEXIST is also returned for a file of that name, so the final stat confirms a directory.
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Size and SHA-256 of a file, read once.
bool Digest(const std::string& path, uint64_t* size, std::string* hex, std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": cannot open: " + strerror(errno);
    return false;
  }
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  std::vector<unsigned char> buf(1 << 16);
  uint64_t total = 0;
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = path + ": cannot read: " + strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    crypto_hash_sha256_update(&st, buf.data(), static_cast<size_t>(n));
    total += static_cast<uint64_t>(n);
  }
  close(fd);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, digest);
  static const char kDigits[] = "0123456789abcdef";
  hex->clear();
  // Lowercase hex, high nibble first, two digits per byte: 0xa5 gives "a5", 64 characters in all.
  for (unsigned char b : digest) {
    *hex += kDigits[b >> 4];
    *hex += kDigits[b & 15];
  }
  *size = total;
  return true;
}

// A feed file that does not exist yields an empty Feed, as for a first release; other stat errors
// fail, and the size limit is checked before anything is read.
bool ReadFeedFile(const std::string& path, Feed* feed, std::string* error) {
  std::string text;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      *error = path + ": " + strerror(errno);
      return false;
    }
    *feed = Feed();
    return true;
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxFeedBytes) {
    *error = path + ": larger than " + std::to_string(kMaxFeedBytes) + " bytes";
    return false;
  }
  if (!ReadWholeFile(path, &text, error)) return false;
  std::string why;
  if (!ParseFeed(text.data(), text.size(), feed, &why)) {
    *error = path + ": " + why;
    return false;
  }
  return true;
}

// Rebuilds a release's tree from its complete package, so that deltas can be
// made without the vendor keeping old trees. The package must be the one the
// feed describes, byte for byte.
bool RebuildTree(const std::string& feedDir, const FeedRelease& release, const std::string& dest,
                 std::string* error) {
  std::string package = feedDir + "/" + release.package.file;
  uint64_t size = 0;
  std::string sha;
  if (!Digest(package, &size, &sha, error)) return false;
  // Size and SHA-256 must both match the feed's record before anything is extracted.
  if (size != release.package.size || sha != release.package.sha256) {
    *error = package + ": not the package that the feed lists for " + release.version +
             " (size or SHA-256 differ)";
    return false;
  }
  ArchiveReader reader;
  if (reader.Open(package.c_str()) != 0) {
    *error = package + ": not an update archive";
    return false;
  }
  struct Collect {
    std::vector<const QarItem_*> items;
    static int Visit(QarArchive*, const QarItem_* item, void* self) {
      static_cast<Collect*>(self)->items.push_back(item);
      return 0;
    }
  } collect;
  qar_enum_items(reader.handle(), &Collect::Visit, &collect);
  for (const QarItem_* item : collect.items) {
    std::string name = item->item_name;
    if (name == "update.manifest") continue;
    // A name is refused when it is empty, absolute, carries the patch prefix, or has an empty, "."
    // or ".." component: "a//b", "../x" and "a/./b" all fail.
    bool unsafe = name.empty() || name[0] == '/' || name.compare(0, strlen(kPatchPrefix), kPatchPrefix) == 0;
    for (size_t pos = 0; !unsafe && pos != std::string::npos;) {
      size_t end = name.find('/', pos);
      std::string part = name.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      unsafe = part.empty() || part == "." || part == "..";
      pos = end == std::string::npos ? end : end + 1;
    }
    if (unsafe) {
      *error = package + ": item \"" + name + "\" does not belong in a complete package";
      return false;
    }
    std::string path = dest + "/" + name;
    // The item's parent directory: "lib/x.so" makes dest/lib, while a top-level "x" yields dest
    // itself.
    if (!MakeDirs(path.substr(0, path.rfind('/')))) {
      *error = path + ": cannot make its directory: " + strerror(errno);
      return false;
    }
    // Only the permission bits of the recorded mode are applied.
    if (reader.ExtractFile(name.c_str(), path.c_str()) != 0 ||
        chmod(path.c_str(), item->mode & 07777) != 0) {
      *error = package + ": cannot extract \"" + name + "\" into " + dest;
      return false;
    }
  }
  return true;
}

// Whether two trees hold the same files (paths, modes, bytes); directories
// do not count, since a package carries none.
bool SameFiles(const std::string& a, const std::string& b) {
  // A tree that cannot be scanned counts as different, so a delta is still made for it.
  Tree ta, tb;
  std::vector<std::string> problems;
  if (!ScanTree(a, &ta, &problems, false) || !ScanTree(b, &tb, &problems, false)) return false;
  auto files = [](const Tree& t) {
    Tree f;
    for (const TreeEntry& e : t) {
      if (!e.is_dir) f.push_back(e);
    }
    return f;
  };
  Tree fa = files(ta), fb = files(tb);
  // Both file lists are sorted by path, so they are compared index by index, with paths, modes and
  // sizes before any contents are read.
  if (fa.size() != fb.size()) return false;
  for (size_t i = 0; i < fa.size(); ++i) {
    if (fa[i].path != fb[i].path || fa[i].mode != fb[i].mode || fa[i].size != fb[i].size) return false;
    std::string da, db, error;
    if (!ReadWholeFile(a + "/" + fa[i].path, &da, &error) ||
        !ReadWholeFile(b + "/" + fb[i].path, &db, &error) || da != db) {
      return false;
    }
  }
  return true;
}

// SOURCE_DATE_EPOCH is used only when the whole value is a non-negative decimal number, e.g. 86400
// gives "1970-01-02"; otherwise the current time is used, in UTC.
std::string Today() {
  time_t now = time(nullptr);
  // Reproducible builds set this to fix every date a build records.
  if (const char* epoch = getenv("SOURCE_DATE_EPOCH")) {
    char* end = nullptr;
    long long v = strtoll(epoch, &end, 10);
    if (*epoch && *end == '\0' && v >= 0) now = static_cast<time_t>(v);
  }
  struct tm tm;
  gmtime_r(&now, &tm);
  char buf[16];
  strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Checks the YYYY-MM-DD shape with month 1..12 and day 1..31; "2024-13-01" fails.
bool IsDate(const std::string& s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  int month = atoi(s.substr(5, 2).c_str()), day = atoi(s.substr(8, 2).c_str());
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// Writes the feed beside its final name and renames it into place, so that
// a web server never serves half a feed.
bool WriteFeedFile(const std::string& dir, const Feed& feed, std::string* error) {
  std::string text = WriteFeed(feed);
  std::string final = dir + "/" + kFeedName;
  std::string temp = final + ".qup-publish-tmp";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = temp + ": cannot create: " + strerror(errno);
    return false;
  }
  size_t done = 0;
  bool ok = true;
  // Writes until everything is out, retrying EINTR; a write of 0 bytes or an error stops the loop
  // as a failure.
  while (ok && done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // The data is synced before the rename so the name never points at unwritten bytes; the
  // directory sync afterwards makes the rename itself durable, and its failure is ignored.
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temp.c_str(), final.c_str()) != 0) {
    *error = final + ": cannot write: " + strerror(errno);
    unlink(temp.c_str());
    return false;
  }
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return true;
}

// A temporary directory under TMPDIR or /tmp, path empty when mkdtemp fails; the destructor
// removes it with everything in it on every return from Publish.
class ScratchTrees {
 public:
  ScratchTrees() {
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/qup-publish-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) mPath = buf.data();
  }
  ~ScratchTrees() {
    if (!mPath.empty()) RemoveWholeTree(mPath);
  }
  const std::string& path() const { return mPath; }

 private:
  std::string mPath;
};

// Files written by this run, removed again unless the run succeeds.
class Written {
 public:
  // Files go first, then directories in reverse order, so a release directory is removed before
  // its channel directory; rmdir leaves any directory that still holds other entries.
  ~Written() {
    if (mKeep) return;
    for (auto it = mFiles.rbegin(); it != mFiles.rend(); ++it) unlink(it->c_str());
    for (auto it = mDirs.rbegin(); it != mDirs.rend(); ++it) rmdir(it->c_str());
  }
  void File(const std::string& p) { mFiles.push_back(p); }
  void Dir(const std::string& p) { mDirs.push_back(p); }
  void Keep() { mKeep = true; }

 private:
  std::vector<std::string> mFiles, mDirs;
  bool mKeep = false;
};

// An empty from gives a complete package, a tree gives a delta from it; MakePackage prints its own
// reasons when it fails.
bool WritePackage(const PublishOptions& o, const std::string& from, const std::string& output,
                  std::string* error) {
  MakeOptions make;
  make.from = from;
  make.to = o.release_dir;
  make.output = output;
  make.jobs = o.jobs;
  MakeSummary summary;
  if (MakePackage(make, &summary) != 0) {
    *error = output + ": the package could not be made (see above)";
    return false;
  }
  return true;
}

}  // namespace

int Publish(const PublishOptions& o) {
  // libsodium must be initialised before Digest hashes anything.
  if (sodium_init() < 0) return Refuse("cannot initialise libsodium");
  Version version;
  if (!ParseVersion(o.version, &version)) {
    return Refuse("\"" + o.version + "\" is not a version (major.minor.patch, with an optional "
                  "-prerelease and +build)");
  }
  if (!IsChannelName(o.channel)) {
    return Refuse("\"" + o.channel + "\" is not a channel name (letters, digits, '.', '_', '-')");
  }
  std::string date = o.date.empty() ? Today() : o.date;
  if (!IsDate(date)) return Refuse("\"" + date + "\" is not a date (YYYY-MM-DD)");
  struct stat st;
  if (stat(o.release_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Refuse(o.release_dir + ": not a directory");
  }
  // A secret key is refused before anything is written.
  if (!o.secret_key.empty()) return Refuse("signing is not available in this build");
  if (!MakeDirs(o.feed_dir)) return Refuse(o.feed_dir + ": cannot make the feed directory: " + strerror(errno));

  Feed feed;
  std::string error;
  if (!ReadFeedFile(o.feed_dir + "/" + kFeedName, &feed, &error)) return Refuse(error);
  FeedChannel* channel = nullptr;
  // If channel names repeat, the last match is used.
  for (FeedChannel& c : feed.channels) {
    if (c.name == o.channel) channel = &c;
  }
  if (!channel) {
    feed.channels.push_back(FeedChannel());
    channel = &feed.channels.back();
    channel->name = o.channel;
  }
  // Earlier releases, newest first by precedence.
  std::vector<const FeedRelease*> earlier;
  // Any release of equal or higher precedence refuses the run; under semantic versioning
  // 1.4.0-rc.1 is refused when 1.4.0 is already listed.
  for (const FeedRelease& r : channel->releases) {
    Version v;
    ParseVersion(r.version, &v);
    if (CompareVersions(v, version) >= 0) {
      return Refuse("version " + o.version + " is not newer than " + r.version + ", already in channel \"" +
                    o.channel + "\"");
    }
    earlier.push_back(&r);
  }
  // Newest first, equal precedence keeping feed order; with five earlier releases and --deltas 3
  // only the three newest remain.
  std::stable_sort(earlier.begin(), earlier.end(), [](const FeedRelease* a, const FeedRelease* b) {
    Version va, vb;
    ParseVersion(a->version, &va);
    ParseVersion(b->version, &vb);
    return CompareVersions(va, vb) > 0;
  });
  if (earlier.size() > o.deltas) earlier.resize(o.deltas);

  Written written;
  std::string relDir = o.channel + "/" + o.version;
  std::string channelDir = o.feed_dir + "/" + o.channel;
  std::string releaseDir = o.feed_dir + "/" + relDir;
  // Only directories that did not exist yet are recorded, so rolling back never removes one that
  // was already there.
  if (stat(channelDir.c_str(), &st) != 0) written.Dir(channelDir);
  if (stat(releaseDir.c_str(), &st) != 0) written.Dir(releaseDir);
  if (!MakeDirs(releaseDir)) return Refuse(releaseDir + ": cannot make: " + strerror(errno));

  FeedRelease release;
  release.version = o.version;
  release.date = date;
  release.notes = o.notes;
  release.package.file = relDir + "/complete.qar";
  std::string complete = o.feed_dir + "/" + release.package.file;
  // Recorded before it is written, so a partial package is removed if the run fails.
  written.File(complete);
  if (!WritePackage(o, "", complete, &error)) return Refuse(error);
  if (!Digest(complete, &release.package.size, &release.package.sha256, &error)) return Refuse(error);
  if (!o.quiet) {
    printf("qup-publish: %s: complete package, %llu bytes\n", release.package.file.c_str(),
           static_cast<unsigned long long>(release.package.size));
  }

  ScratchTrees scratch;
  // A scratch directory is needed only when deltas are to be made.
  if (!earlier.empty() && scratch.path().empty()) return Refuse(std::string("cannot make a scratch directory: ") + strerror(errno));
  for (const FeedRelease* old : earlier) {
    std::string tree = scratch.path() + "/" + old->version;
    if (!MakeDirs(tree) || !RebuildTree(o.feed_dir, *old, tree, &error)) {
      return Refuse("cannot rebuild release " + old->version + ": " + error);
    }
    if (SameFiles(tree, o.release_dir)) {
      if (!o.quiet) {
        printf("qup-publish: no delta from %s: it holds the same files (its users get the complete "
               "package)\n",
               old->version.c_str());
      }
      RemoveWholeTree(tree);
      continue;
    }
    FeedDelta delta;
    delta.from = old->version;
    // E.g. "stable/2.0.0/from-1.4.0.qar", relative to the feed directory as the feed lists it.
    delta.file = relDir + "/from-" + old->version + ".qar";
    std::string path = o.feed_dir + "/" + delta.file;
    written.File(path);
    if (!WritePackage(o, tree, path, &error)) return Refuse(error);
    if (!Digest(path, &delta.size, &delta.sha256, &error)) return Refuse(error);
    release.deltas.push_back(delta);
    RemoveWholeTree(tree);
    if (!o.quiet) {
      printf("qup-publish: %s: delta from %s, %llu bytes\n", delta.file.c_str(), old->version.c_str(),
             static_cast<unsigned long long>(delta.size));
    }
  }

  // The new release goes to the front of the channel's list.
  channel->releases.insert(channel->releases.begin(), release);
  if (!WriteFeedFile(o.feed_dir, feed, &error)) return Refuse(error);
  // Only after the feed has been renamed into place are the written packages kept.
  written.Keep();
  if (!o.quiet) {
    printf("qup-publish: %s/%s published in channel \"%s\" with %zu delta%s\n", o.feed_dir.c_str(),
           kFeedName, o.channel.c_str(), release.deltas.size(), release.deltas.size() == 1 ? "" : "s");
  }
  return 0;
}
