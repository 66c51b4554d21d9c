#include "updater/fileops.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/beneath.h"
#include "common/errors.h"
#include "updater/updater.h"

namespace {

// Closes a descriptor on every path out of the scope that opened it.
class ScopedFD {
 public:
  explicit ScopedFD(int fd) : mFD(fd) {}
  ~ScopedFD() {
    if (mFD >= 0) close(mFD);
  }
  ScopedFD(const ScopedFD&) = delete;
  ScopedFD& operator=(const ScopedFD&) = delete;
  int get() const { return mFD; }
  // Closes now; the result of close, which may report a write that failed.
  int Close() {
    int fd = mFD;
    mFD = -1;
    return close(fd);
  }

 private:
  int mFD;
};

// Backup names that this run wrote completely and has not settled yet. Only
// these are ever copied back: a file under a backup name that the run did not
// write (left by an earlier run, or one that could not be overwritten) holds
// nothing of this installation's current state.
std::vector<std::string> sBackupsMade;

bool BackupMade(const char* name) {
  return std::find(sBackupsMade.begin(), sBackupsMade.end(), name) != sBackupsMade.end();
}

void BackupSettled(const char* name) {
  auto it = std::find(sBackupsMade.begin(), sBackupsMade.end(), name);
  if (it != sBackupsMade.end()) sBackupsMade.erase(it);
}

// Formats the backup name. A name that does not fit is never cut: a cut name
// could be another file of the installation.
bool BackupName(const char* path, char (&name)[4096]) {
  int n = snprintf(name, sizeof name, "%s.qup-backup", path);
  if (n < 0 || static_cast<size_t>(n) >= sizeof name) {
    LogPrintf("backup name too long: %s\n", path);
    return false;
  }
  return true;
}

// Opens the directory that holds path beneath the installation (the current
// directory), making missing directories when asked. A path that leads out
// is logged here, once, with the path; every other failure is left in errno
// for the caller's own message.
bool OpenParent(const char* path, bool create, BeneathParent* parent) {
  if (beneath_open_parent(AT_FDCWD, path, create, parent) == 0) return true;
  if (errno == EXDEV) {
    LogPrintf("path leads outside the installation: %s\n", path);
    errno = EXDEV;
  }
  return false;
}

// The owner-write bit on the entry itself; a link has no bits of its own.
void AddOwnerWrite(const BeneathParent& parent) {
  struct stat st;
  if (fstatat(parent.fd(), parent.name(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISLNK(st.st_mode) || (st.st_mode & S_IWUSR)) return;
  fchmodat(parent.fd(), parent.name(), (st.st_mode & 07777) | S_IWUSR, AT_SYMLINK_NOFOLLOW);
}

int RemoveAt(const BeneathParent& parent) {
  AddOwnerWrite(parent);
  int rv = unlinkat(parent.fd(), parent.name(), 0);
  if (rv != 0 && errno == EISDIR) rv = unlinkat(parent.fd(), parent.name(), AT_REMOVEDIR);
  return rv;
}

// Gives the entry the mode, owner and group of a backup (or of the file a
// backup is made of). The owner goes first: changing it clears set-id bits.
// An owner the process has no right to give stays as it is.
void SetAttributes(const BeneathParent& parent, const struct stat& st) {
  if (fchownat(parent.fd(), parent.name(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0 &&
      errno != EPERM) {
    LogPrintf("chown failed: %d (%s)\n", errno, parent.name());
  }
  if (S_ISLNK(st.st_mode)) return;
  fchmodat(parent.fd(), parent.name(), st.st_mode & 07777, AT_SYMLINK_NOFOLLOW);
}

// copy_file, telling the caller the source's status and whether the
// destination was opened (and so may hold a partial copy). Both paths are
// resolved beneath the installation. A link at the source is copied as a
// link; whatever is at the destination's name is replaced, never written
// through when it is a link.
int CopyFile(const char* source, char* destination, struct stat* source_st, bool* dest_opened) {
  *dest_opened = false;
  BeneathParent out_dir;
  if (!OpenParent(destination, true, &out_dir)) return kErrWrite;

  BeneathParent in_dir;
  struct stat st;
  if (!OpenParent(source, false, &in_dir) ||
      fstatat(in_dir.fd(), in_dir.name(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    LogPrintf("copy_file: failed to open or stat: %d,%s,%d\n", -1, source, errno);
    return kErrRead;
  }
  *source_st = st;

  struct stat dest_st;
  bool dest_is_link = fstatat(out_dir.fd(), out_dir.name(), &dest_st, AT_SYMLINK_NOFOLLOW) == 0 &&
                      S_ISLNK(dest_st.st_mode);
  if (S_ISLNK(st.st_mode) || dest_is_link) {
    if (unlinkat(out_dir.fd(), out_dir.name(), 0) != 0 && errno != ENOENT) {
      LogPrintf("copy_file: failed to open: %s,%d\n", destination, errno);
      return kErrWrite;
    }
  }
  if (S_ISLNK(st.st_mode)) {
    char target[PATH_MAX];
    ssize_t n = readlinkat(in_dir.fd(), in_dir.name(), target, sizeof target - 1);
    if (n < 0) {
      LogPrintf("copy_file: failed to read: %d\n", errno);
      return kErrRead;
    }
    target[n] = '\0';
    if (symlinkat(target, out_dir.fd(), out_dir.name()) != 0) {
      LogPrintf("copy_file: failed to open: %s,%d\n", destination, errno);
      return kErrWrite;
    }
    *dest_opened = true;
    return 0;
  }

  ScopedFD in(openat(in_dir.fd(), in_dir.name(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0 || fstat(in.get(), &st) != 0) {
    LogPrintf("copy_file: failed to open or stat: %d,%s,%d\n", in.get(), source, errno);
    return kErrRead;
  }
  *source_st = st;

  AddOwnerWrite(out_dir);
  ScopedFD out(openat(out_dir.fd(), out_dir.name(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, st.st_mode));
  if (out.get() < 0) {
    LogPrintf("copy_file: failed to open: %s,%d\n", destination, errno);
    return kErrWrite;
  }
  *dest_opened = true;

  char buf[8192];
  for (;;) {
    ssize_t got = read(in.get(), buf, sizeof buf);
    // A copy counts only once its close has not reported a lost write.
    if (got == 0) {
      if (out.Close() == 0) return 0;
      LogPrintf("copy_file: failed to write: %d\n", errno);
      return kErrWrite;
    }
    if (got < 0) {
      LogPrintf("copy_file: failed to read: %d\n", errno);
      return kErrRead;
    }
    for (ssize_t done = 0; done < got;) {
      ssize_t put = write(out.get(), buf + done, static_cast<size_t>(got - done));
      if (put < 0) {
        LogPrintf("copy_file: failed to write: %d\n", errno);
        return kErrWrite;
      }
      done += put;
    }
  }
}

}  // namespace

void ensure_write_permissions(const char* path) {
  BeneathParent parent;
  if (beneath_open_parent(AT_FDCWD, path, false, &parent) != 0) return;
  AddOwnerWrite(parent);
}

int ensure_remove(const char* path) {
  BeneathParent parent;
  int rv = OpenParent(path, false, &parent) ? RemoveAt(parent) : -1;
  if (rv != 0) LogPrintf("remove failed: %d,%d (%s)\n", rv, errno, path);
  return rv;
}

int ensure_open(const char* path, int flags, int mode) {
  BeneathParent parent;
  if (!OpenParent(path, false, &parent)) return -1;
  AddOwnerWrite(parent);
  return openat(parent.fd(), parent.name(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

int ensure_parent_dir(char* path) {
  BeneathParent parent;
  return OpenParent(path, true, &parent) ? 0 : kErrWrite;
}

int copy_file(const char* source, char* destination) {
  struct stat st;
  bool opened;
  return CopyFile(source, destination, &st, &opened);
}

int path_exists(const char* path) {
  BeneathParent parent;
  if (!OpenParent(path, false, &parent)) return errno == EXDEV ? -1 : 0;
  struct stat st;
  return fstatat(parent.fd(), parent.name(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 1 : 0;
}

int path_check(const char* path) {
  BeneathParent parent;
  if (OpenParent(path, false, &parent) || errno != EXDEV) return 0;
  return kErrWrite;
}

int open_for_reading(const char* path) {
  // The name itself first, by an ordinary open beside it; only a link there
  // takes the longer way of resolving it inside the installation.
  int fd = -1;
  BeneathParent parent;
  if (beneath_open_parent(AT_FDCWD, path, false, &parent) == 0) {
    fd = openat(parent.fd(), parent.name(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ELOOP) fd = beneath_open(AT_FDCWD, path, O_RDONLY);
  }
  if (fd < 0 && errno == EXDEV) {
    LogPrintf("path leads outside the installation: %s\n", path);
    errno = EXDEV;
  }
  return fd;
}

int extract_file(ArchiveReader* reader, const char* item, const char* path) {
  BeneathParent parent;
  if (!OpenParent(path, false, &parent)) return kErrWrite;
  return reader->ExtractFileAt(item, parent.fd(), parent.name());
}

int backup_create(const char* path) {
  char name[4096];
  if (!BackupName(path, name)) return kErrWrite;
  // A second action on the same path: the first backup holds the contents
  // from before the update, which a second copy would overwrite.
  if (BackupMade(name)) return 0;
  struct stat st;
  bool opened = false;
  int rv = CopyFile(path, name, &st, &opened);
  if (rv != 0) {
    // An incomplete backup must never be copied back over the intact file.
    if (opened) ensure_remove(name);
    return rv;
  }
  // The file-creation mask, or an older file under the backup name, must not
  // change the bits that come back with the backup; the backup also keeps
  // the owner and group to give back, where the process may give them.
  BeneathParent parent;
  if (OpenParent(name, false, &parent)) SetAttributes(parent, st);
  sBackupsMade.push_back(name);
  return 0;
}

int backup_restore(char* path) {
  char name[4096];
  if (!BackupName(path, name)) return kErrWrite;
  if (!BackupMade(name) && path_exists(name) == 1) {
    LogPrintf("backup not made by this run, left alone: %s\n", name);
    return kErrRead;
  }
  struct stat st;
  bool opened = false;
  if (int rv = CopyFile(name, path, &st, &opened)) return rv;
  BeneathParent parent;
  if (OpenParent(path, false, &parent)) SetAttributes(parent, st);
  BackupSettled(name);
  return ensure_remove(name) != 0 ? kErrWrite : 0;
}

int backup_discard(const char* path) {
  char name[4096];
  if (!BackupName(path, name)) return kErrWrite;
  BackupSettled(name);
  return ensure_remove(name) != 0 ? kErrWrite : 0;
}

int backup_finish(char* path, int status) {
  return status != 0 ? backup_restore(path) : backup_discard(path);
}
