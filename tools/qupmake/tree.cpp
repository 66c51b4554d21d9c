#include "tools/qupmake/tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

const char kPatchPrefix[] = ".qup/";

namespace {

// The updater formats "<path>.qup-backup" into 4096 bytes; a longer path
// would give a cut backup name.
constexpr size_t kMaxPathLength = 4095 - sizeof(".qup-backup") + 1;

const char kBackupSuffix[] = ".qup-backup";

bool EndsWith(const std::string& s, const char* suffix) {
  size_t n = strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Why a manifest cannot name path, or null when it can.
const char* NameProblem(const std::string& path, bool is_dir) {
  if (path.find('"') != std::string::npos) {
    return "its name holds a double quote, which a manifest argument cannot carry";
  }
  if (path.find_first_of("\r\n") != std::string::npos) {
    return "its name holds a line break, which a manifest line cannot carry";
  }
  if (path.size() > kMaxPathLength) return "its path is too long for the updater's buffers";
  // Patch items are stored under kPatchPrefix; a release path there could clash.
  const std::string prefix = kPatchPrefix;
  if (is_dir && path + "/" == prefix) return "the directory .qup is reserved for patch items";
  if (path.compare(0, prefix.size(), prefix) == 0)
    return "paths under .qup/ are reserved for patch items";
  if (path == "update.manifest" && !is_dir) {
    return "update.manifest at the top is the name of the package's own manifest item";
  }
  // The updater keeps the backup of "x" as "x.qup-backup" and deletes it at
  // the end, which would delete such a release file.
  if (EndsWith(path, kBackupSuffix)) return "names ending in .qup-backup are the updater's backups";
  return nullptr;
}

const char* TypeName(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "a special file";
}

// Owns a descriptor.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Owns a directory stream (and with it its descriptor).
struct DirCloser {
  DIR* dir;
  ~DirCloser() {
    if (dir) closedir(dir);
  }
};

int OpenDir(int at, const std::string& rel) {
  return openat(at, rel.empty() ? "." : rel.c_str(),
                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A root given by the user may be a symbolic link to the release; only what
// lies below it is never followed.
int OpenRoot(const std::string& root) {
  return open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

std::string Join(const std::string& root, const std::string& rel) {
  return rel.empty() ? root : root + "/" + rel;
}

// The names of a directory, without "." and "..". False with errno set when
// the directory cannot be read to its end: a cut listing must never pass for
// a whole one, or the files it misses would look deleted.
bool ListNames(int dirFd, std::vector<std::string>* names) {
  int fd = dup(dirFd);
  if (fd < 0) return false;
  DirCloser d{fdopendir(fd)};
  if (!d.dir) {
    int saved = errno;
    close(fd);
    errno = saved;
    return false;
  }
  for (;;) {
    errno = 0;
    dirent* e = readdir(d.dir);
    if (!e) break;
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    names->push_back(e->d_name);
  }
  return errno == 0;
}

// Paths below the root are opened relative to the root's descriptor, so a
// long root path plus a long release path never has to fit in one buffer.
void Walk(int rootFd, const std::string& root, const std::string& rel, bool checkNames, Tree* tree,
          std::vector<std::string>* problems) {
  Fd dir(OpenDir(rootFd, rel));
  std::vector<std::string> names;
  if (dir.fd < 0 || !ListNames(dir.fd, &names)) {
    problems->push_back(ShowPath(Join(root, rel)) +
                        ": cannot read the directory: " + strerror(errno));
    return;
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string child = rel.empty() ? name : rel + "/" + name;
    std::string full = root + "/" + child;
    struct stat st;
    if (fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      problems->push_back(ShowPath(full) + ": cannot stat: " + strerror(errno));
      continue;
    }
    bool isDir = S_ISDIR(st.st_mode);
    if (!isDir && !S_ISREG(st.st_mode)) {
      problems->push_back(ShowPath(full) + ": " + TypeName(st.st_mode) +
                          "; a release may hold only regular files and directories");
      continue;
    }
    const char* why = checkNames ? NameProblem(child, isDir) : nullptr;
    if (why) {
      problems->push_back(ShowPath(full) + ": " + why);
      continue;
    }
    TreeEntry entry;
    entry.path = child;
    entry.is_dir = isDir;
    entry.mode = st.st_mode & 07777;
    entry.size = isDir ? 0 : static_cast<uint64_t>(st.st_size);
    tree->push_back(entry);
    if (isDir) Walk(rootFd, root, child, checkNames, tree, problems);
  }
}

bool ReadFd(int fd, const std::string& shown, std::string* data, std::string* error) {
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size > 0) data->reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = ShowPath(shown) + ": cannot read: " + strerror(errno);
      return false;
    }
    data->append(buf, static_cast<size_t>(n));
  }
}

bool ReadFileAt(int at, const std::string& rel, const std::string& shown, std::string* data,
                std::string* error) {
  data->clear();
  Fd fd(openat(at, rel.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) {
    *error = ShowPath(shown) + ": cannot open: " + strerror(errno);
    return false;
  }
  return ReadFd(fd.fd, shown, data, error);
}

bool CopyFileAt(int fromAt, const std::string& fromRel, const std::string& fromShown, int toAt,
                const std::string& toRel, const std::string& toShown, uint32_t mode,
                std::string* error) {
  Fd in(openat(fromAt, fromRel.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) {
    *error = ShowPath(fromShown) + ": cannot open: " + strerror(errno);
    return false;
  }
  Fd out(openat(toAt, toRel.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.fd < 0) {
    *error = ShowPath(toShown) + ": cannot create: " + strerror(errno);
    return false;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = read(in.fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = ShowPath(fromShown) + ": cannot read: " + strerror(errno);
      return false;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out.fd, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        *error = ShowPath(toShown) + ": cannot write: " + strerror(errno);
        return false;
      }
      done += w;
    }
  }
  // fchmod rather than the creation mode: the file-creation mask must not
  // change the copy.
  if (fchmod(out.fd, mode) != 0) {
    *error = ShowPath(toShown) + ": cannot set its mode: " + strerror(errno);
    return false;
  }
  int fd = out.fd;
  out.fd = -1;
  if (close(fd) != 0) {
    *error = ShowPath(toShown) + ": cannot write: " + strerror(errno);
    return false;
  }
  return true;
}

// Removes name (below the directory at) and everything under it.
void RemoveAt(int at, const std::string& name) {
  struct stat st;
  if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // A read-only directory (a release may have them) must be opened up
    // before its entries can go.
    fchmodat(at, name.c_str(), 0700, 0);
    Fd dir(OpenDir(at, name));
    std::vector<std::string> names;
    if (dir.fd >= 0 && ListNames(dir.fd, &names)) {
      for (const std::string& n : names) RemoveAt(dir.fd, n);
    }
    unlinkat(at, name.c_str(), AT_REMOVEDIR);
  } else {
    unlinkat(at, name.c_str(), 0);
  }
}

}  // namespace

bool CopyFileExact(const std::string& from, const std::string& to, uint32_t mode,
                   std::string* error) {
  return CopyFileAt(AT_FDCWD, from, from, AT_FDCWD, to, to, mode, error);
}

std::string ShowPath(const std::string& path) {
  std::string out = "\"";
  for (unsigned char c : path) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool ScanTree(const std::string& root, Tree* tree, std::vector<std::string>* problems,
              bool check_names) {
  tree->clear();
  size_t before = problems->size();
  struct stat st;
  if (stat(root.c_str(), &st) != 0) {
    problems->push_back(ShowPath(root) + ": " + strerror(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    problems->push_back(ShowPath(root) + ": not a directory");
    return false;
  }
  Fd rootFd(OpenRoot(root));
  if (rootFd.fd < 0) {
    problems->push_back(ShowPath(root) + ": cannot read the directory: " + strerror(errno));
    return false;
  }
  Walk(rootFd.fd, root, "", check_names, tree, problems);
  // The walk sorts each directory's names, but "a b/x" must still come before
  // "a/x" in byte order of whole paths.
  std::sort(tree->begin(), tree->end(),
            [](const TreeEntry& a, const TreeEntry& b) { return a.path < b.path; });
  return problems->size() == before;
}

bool ReadWholeFile(const std::string& path, std::string* data, std::string* error) {
  return ReadFileAt(AT_FDCWD, path, path, data, error);
}

bool ReadReleaseFile(const std::string& root, const std::string& rel, std::string* data,
                     std::string* error) {
  Fd rootFd(OpenRoot(root));
  if (rootFd.fd < 0) {
    *error = ShowPath(root) + ": cannot open: " + strerror(errno);
    return false;
  }
  return ReadFileAt(rootFd.fd, rel, root + "/" + rel, data, error);
}

bool CopyTree(const std::string& from, const std::string& to, std::string* error) {
  Tree tree;
  std::vector<std::string> problems;
  if (!ScanTree(from, &tree, &problems)) {
    *error = problems.empty() ? ShowPath(from) + ": cannot be read" : problems.front();
    return false;
  }
  if (mkdir(to.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = ShowPath(to) + ": cannot create: " + strerror(errno);
    return false;
  }
  Fd fromFd(OpenRoot(from)), toFd(OpenRoot(to));
  if (fromFd.fd < 0 || toFd.fd < 0) {
    *error = ShowPath(fromFd.fd < 0 ? from : to) + ": cannot open: " + strerror(errno);
    return false;
  }
  for (const TreeEntry& e : tree) {
    std::string shownTo = to + "/" + e.path;
    if (e.is_dir) {
      if (mkdirat(toFd.fd, e.path.c_str(), 0700) != 0) {
        *error = ShowPath(shownTo) + ": cannot create: " + strerror(errno);
        return false;
      }
    } else if (!CopyFileAt(fromFd.fd, e.path, from + "/" + e.path, toFd.fd, e.path, shownTo, e.mode,
                           error)) {
      return false;
    }
  }
  // Directory modes last: a read-only directory must be filled first.
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
    if (it->is_dir && fchmodat(toFd.fd, it->path.c_str(), it->mode, 0) != 0) {
      *error = ShowPath(to + "/" + it->path) + ": cannot set its mode: " + strerror(errno);
      return false;
    }
  }
  return true;
}

void RemoveWholeTree(const std::string& path) {
  if (!path.empty()) RemoveAt(AT_FDCWD, path);
}
long FindEntry(const Tree& tree, const std::string& path) {
  auto it = std::lower_bound(tree.begin(), tree.end(), path,
                             [](const TreeEntry& e, const std::string& p) { return e.path < p; });
  if (it == tree.end() || it->path != path) return -1;
  return static_cast<long>(it - tree.begin());
}

bool HoldsFile(const Tree& tree, const std::string& dir) {
  // The tree is sorted, so everything below dir is one run of entries that
  // starts at the first path not less than "dir/".
  std::string prefix = dir + "/";
  auto it = std::lower_bound(tree.begin(), tree.end(), prefix,
                             [](const TreeEntry& e, const std::string& p) { return e.path < p; });
  for (; it != tree.end() && it->path.compare(0, prefix.size(), prefix) == 0; ++it) {
    if (!it->is_dir) return true;
  }
  return false;
}
