// Paths resolved beneath a directory (the root) by the kernel. A symbolic
// link on the way is followed only while it, and everything it leads to,
// stays beneath the root: `lib64 -> lib` or `a/l -> ../b` work, while an
// absolute path, an absolute link, or a ".." that climbs above the root fails
// with EXDEV. The root is a descriptor of a directory, or AT_FDCWD for the
// current directory.
//
// Where the kernel lacks openat2 (ENOSYS), the same rules are kept by a walk
// that opens one component at a time with O_NOFOLLOW and reads each link
// before it follows it. Neither looks at a resolved path as a string: what is
// beneath is decided on the descriptors themselves, so a link swapped in
// between a test and a use cannot lead out.
//
// Results: a descriptor or 0 for success; -1 with errno for failure: EXDEV
// (leads outside the root), ELOOP (too many links), ENOENT, ENOTDIR,
// ENAMETOOLONG, EINVAL (no last component to act on), or what the kernel
// reported.
#ifndef QUP_COMMON_BENEATH_H_
#define QUP_COMMON_BENEATH_H_

#include <sys/types.h>

#include <string>
#include <vector>

// Opens the file or directory `path` beneath root with flags (O_CLOEXEC is
// added), following links that stay beneath, the last component's too. Meant
// for reading: a file to be written, replaced or removed is reached through
// beneath_open_parent, so that a link at its name is never followed.
int beneath_open(int root, const char* path, int flags);

// The directory that holds the last component of a path, opened beneath the
// root, and that last component. Callers act on the name with *at calls and
// O_NOFOLLOW or AT_SYMLINK_NOFOLLOW: a link there is the link itself.
class BeneathParent {
 public:
  BeneathParent() : mFD(-1), mName(nullptr) {}
  ~BeneathParent() { Reset(-1, nullptr); }
  BeneathParent(const BeneathParent&) = delete;
  BeneathParent& operator=(const BeneathParent&) = delete;

  // The directory (O_RDONLY | O_DIRECTORY, so it can be synced), or -1.
  int fd() const { return mFD; }
  // The last component; it points into the path that was resolved.
  const char* name() const { return mName; }
  // Takes ownership of fd, closing the one held before.
  void Reset(int fd, const char* name);

 private:
  int mFD;
  const char* mName;
};

// Opens the directory holding the last component of `path` beneath root into
// *parent. The last component must be a name: a path that is empty or ends in
// "/", "." or ".." gives EINVAL. With create, missing directories on the way
// are made with mode 0755 (less the file-creation mask); each one made is
// appended to *made (when given) as its path relative to the root, outermost
// first, so that a caller can take them away again. A missing directory is
// made only by its own name: never through a dangling link. 0 or -1.
int beneath_open_parent(int root, const char* path, bool create, BeneathParent* parent,
                        std::vector<std::string>* made = nullptr);

// Whether the directory `dir` (device and inode) is the root, or lies beneath
// it on the way to path: the directories that `path` passes through, as far
// as they exist, resolved beneath the root. A path that leads outside the
// root passes through nothing beneath it: false.
bool beneath_passes_through(int root, const char* path, dev_t dir_dev, ino_t dir_ino);

// Makes every later call use the walk even where openat2 exists, so that the
// tests can run the same cases through both.
void beneath_force_walk(bool on);

#endif  // QUP_COMMON_BENEATH_H_
