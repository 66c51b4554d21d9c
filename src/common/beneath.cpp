#include "common/beneath.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// The kernel's own limit on links followed in one resolution.
constexpr int kMaxLinks = 40;
// openat2 answers EAGAIN when a rename elsewhere raced with a ".." it was
// resolving; a few retries settle that.
constexpr int kMaxRetries = 16;

bool sForceWalk = false;
bool sNoOpenat2 = false;

int Fail(int err) {
  errno = err;
  return -1;
}

int Openat2(int root, const char* path, int flags) {
  struct open_how how;
  memset(&how, 0, sizeof how);
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int i = 0;; ++i) {
    long fd = syscall(SYS_openat2, root, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EAGAIN || i == kMaxRetries) return -1;
  }
}

// The directories from the root down to where the walk stands; the root
// itself is not owned.
class DirStack {
 public:
  explicit DirStack(int root) { mFDs.push_back(root); }
  ~DirStack() {
    for (size_t i = 1; i < mFDs.size(); ++i) close(mFDs[i]);
  }
  DirStack(const DirStack&) = delete;
  DirStack& operator=(const DirStack&) = delete;

  int top() const { return mFDs.back(); }
  bool AtRoot() const { return mFDs.size() == 1; }
  void Push(int fd) { mFDs.push_back(fd); }
  void Pop() {
    close(mFDs.back());
    mFDs.pop_back();
  }

 private:
  std::vector<int> mFDs;
};

// The walk: each component opened with O_NOFOLLOW from the directory before
// it; a link is read and its target put in front of what remains, so it is
// resolved by the same rules. A ".." steps back down the stack of opened
// directories, which is the physical parent, and never above the root.
int Walk(int root, const char* path, int flags) {
  std::string rest = path;
  if (!rest.empty() && rest[0] == '/') return Fail(EXDEV);
  DirStack dirs(root);
  int links = 0;
  size_t pos = 0;
  while (pos < rest.size()) {
    size_t slash = rest.find('/', pos);
    size_t end = slash == std::string::npos ? rest.size() : slash;
    std::string name = rest.substr(pos, end - pos);
    pos = slash == std::string::npos ? rest.size() : slash + 1;
    bool last = rest.find_first_not_of('/', pos) == std::string::npos;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (dirs.AtRoot()) return Fail(EXDEV);
      dirs.Pop();
      continue;
    }
    int fd = openat(dirs.top(), name.c_str(), (last ? flags : kDirFlags) | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    // O_PATH with O_NOFOLLOW opens a link itself instead of failing on it.
    if (fd >= 0 && last && (flags & O_PATH) && fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
      close(fd);
      fd = -1;
      errno = ELOOP;
    }
    if (fd >= 0) {
      if (last) return fd;
      dirs.Push(fd);
      continue;
    }
    int err = errno;
    if (err != ELOOP && err != ENOTDIR) return -1;
    char target[PATH_MAX];
    ssize_t n = readlinkat(dirs.top(), name.c_str(), target, sizeof target);
    // EINVAL: not a link, so the open's own answer stands.
    if (n < 0) return Fail(errno == EINVAL ? err : errno);
    if (static_cast<size_t>(n) == sizeof target) return Fail(ENAMETOOLONG);
    if (++links > kMaxLinks) return Fail(ELOOP);
    if (n == 0) return Fail(ENOENT);
    if (target[0] == '/') return Fail(EXDEV);
    rest = std::string(target, static_cast<size_t>(n)) + (pos < rest.size() ? "/" : "") +
           rest.substr(pos);
    pos = 0;
  }
  // The path ended on the directory where the walk stands ("", "." or "..").
  return openat(dirs.top(), ".", flags | O_CLOEXEC);
}

int Resolve(int root, const char* path, int flags) {
  if (!sForceWalk && !sNoOpenat2) {
    int fd = Openat2(root, path, flags);
    if (fd >= 0 || errno != ENOSYS) return fd;
    sNoOpenat2 = true;
  }
  return Walk(root, path, flags);
}

bool IsName(const char* s, size_t n) {
  return n != 0 && !(n == 1 && s[0] == '.') && !(n == 2 && s[0] == '.' && s[1] == '.');
}

// Makes the missing directories of dir (a writable copy of the parent path)
// one at a time: each prefix is resolved beneath the root, and a missing one
// is made by name in the directory before it, then opened without following.
int MakeDirs(int root, char* dir, std::vector<std::string>* made) {
  size_t length = strlen(dir);
  int fd = -1;
  for (size_t start = 0; start <= length;) {
    size_t end = start;
    while (end < length && dir[end] != '/') ++end;
    size_t next = end + 1;
    if (end == start || (end - start == 1 && dir[start] == '.')) {
      start = next;
      continue;
    }
    char saved = dir[end];
    dir[end] = '\0';
    int here = Resolve(root, dir, kDirFlags);
    // Only a missing name is made; ".." always exists.
    if (here < 0 && errno == ENOENT && IsName(dir + start, end - start)) {
      const char* name = dir + start;
      int at = fd >= 0 ? fd : root;
      if (mkdirat(at, name, 0755) == 0) {
        if (made) made->push_back(dir);
      } else if (errno != EEXIST) {
        int err = errno;
        dir[end] = saved;
        if (fd >= 0) close(fd);
        return Fail(err);
      }
      here = openat(at, name, kDirFlags | O_NOFOLLOW);
    }
    int err = errno;
    dir[end] = saved;
    if (fd >= 0) close(fd);
    if (here < 0) return Fail(err);
    fd = here;
    start = next;
  }
  // A parent of only "." components: the root itself.
  return fd >= 0 ? fd : Resolve(root, ".", kDirFlags);
}

}  // namespace

void BeneathParent::Reset(int fd, const char* name) {
  if (mFD >= 0) close(mFD);
  mFD = fd;
  mName = name;
}

int beneath_open(int root, const char* path, int flags) {
  return Resolve(root, path, flags);
}

int beneath_open_parent(int root, const char* path, bool create, BeneathParent* parent,
                        std::vector<std::string>* made) {
  size_t length = strlen(path);
  if (length >= PATH_MAX) return Fail(ENAMETOOLONG);
  if (path[0] == '/') return Fail(EXDEV);
  const char* slash = strrchr(path, '/');
  const char* name = slash ? slash + 1 : path;
  if (!IsName(name, strlen(name))) return Fail(EINVAL);
  char dir[PATH_MAX];
  size_t dir_length = slash ? static_cast<size_t>(slash - path) : 0;
  memcpy(dir, path, dir_length);
  dir[dir_length] = '\0';
  int fd = Resolve(root, dir_length ? dir : ".", kDirFlags);
  if (fd < 0 && errno == ENOENT && create) fd = MakeDirs(root, dir, made);
  if (fd < 0) return -1;
  parent->Reset(fd, name);
  return 0;
}

bool beneath_passes_through(int root, const char* path, dev_t dir_dev, ino_t dir_ino) {
  struct stat root_st;
  if (fstatat(root, ".", &root_st, 0) != 0) return false;
  // The deepest directory on the way that exists.
  char dir[PATH_MAX];
  size_t length = strlen(path);
  if (length >= PATH_MAX || path[0] == '/') return false;
  memcpy(dir, path, length + 1);
  int fd = -1;
  for (;;) {
    char* slash = strrchr(dir, '/');
    if (!slash) {
      fd = Resolve(root, ".", kDirFlags);
      break;
    }
    *slash = '\0';
    fd = Resolve(root, dir, kDirFlags);
    if (fd >= 0 || (errno != ENOENT && errno != ENOTDIR)) break;
  }
  if (fd < 0) return false;
  // From there up to the root, by the physical "..".
  for (int depth = 0; depth < PATH_MAX; ++depth) {
    struct stat st;
    if (fstat(fd, &st) != 0) break;
    if (st.st_dev == dir_dev && st.st_ino == dir_ino) {
      close(fd);
      return true;
    }
    if (st.st_dev == root_st.st_dev && st.st_ino == root_st.st_ino) break;
    int up = openat(fd, "..", kDirFlags);
    close(fd);
    fd = up;
    if (fd < 0) return false;
    struct stat up_st;
    // The top of the file system: the root was never met.
    if (fstat(fd, &up_st) == 0 && up_st.st_dev == st.st_dev && up_st.st_ino == st.st_ino) break;
  }
  close(fd);
  return false;
}

void beneath_force_walk(bool on) {
  sForceWalk = on;
}
