#include "updater/fileops.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "archive/archivereader.h"
#include "common/beneath.h"
#include "common/errors.h"
#include "updater/journal.h"
#include "updater/log.h"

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

// How a path was before the run changed anything.
struct PlannedPath {
  bool existed = false;
  // Only a regular file or a symbolic link gets a backup before the run;
  // anything else (a directory where the package puts a file) fails the
  // action that meets it, as its own backup copy cannot be made.
  bool regular = false;
  // A directory stood there: the run may put a file or link there only once
  // an earlier line removed it.
  bool directory = false;
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// The changes of the current run. Backups are only ever put back from
// `backups`: a file under a backup name that this process did not write (left
// by an earlier run, or one that could not be overwritten) holds nothing of
// the installation's current state.
struct ChangeSet {
  bool active = false;     // between changes_begin and changes_end
  bool ready = false;      // every backup made and durable: files may change
  bool committed = false;  // the commit mark is durable
  std::string journal_path;
  JournalWriter journal;
  std::unordered_map<std::string, PlannedPath> planned;
  // kJournalFile, kJournalDir and kJournalRemovedDir, in order
  std::vector<JournalRecord> records;
  std::unordered_set<std::string> backups;  // backup names made and not settled
};

ChangeSet sChanges;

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

// The status of the entry at path itself (a link is not followed), resolved
// beneath the installation: 0, or -1 with errno (EXDEV when it leads out;
// nothing is logged).
int StatAt(const char* path, struct stat* st) {
  BeneathParent parent;
  if (beneath_open_parent(AT_FDCWD, path, false, &parent) != 0) return -1;
  return fstatat(parent.fd(), parent.name(), st, AT_SYMLINK_NOFOLLOW);
}

// Nothing, not even a link, is at path. A path that leads outside the
// installation is not missing: whatever meets it fails there, logged.
bool Missing(const char* path) {
  struct stat st;
  return StatAt(path, &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// A directory is at path, or a link inside the installation that leads to one.
bool IsDirectory(const char* path) {
  int fd = beneath_open(AT_FDCWD, path, O_PATH | O_DIRECTORY);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Removes the entry name in dirfd and, when it is a directory, everything in
// it; links are removed, never followed. 0, or -1 with errno.
int RemoveTreeAt(int parent, const char* name) {
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOTDIR || errno == ELOOP ? unlinkat(parent, name, 0) : -1;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return -1;
  }
  std::vector<std::string> names;
  while (struct dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  int rv = 0;
  for (const std::string& n : names) {
    if (RemoveTreeAt(dirfd(dir), n.c_str()) != 0 && errno != ENOENT) rv = -1;
  }
  closedir(dir);
  if (rv != 0) return rv;
  return unlinkat(parent, name, AT_REMOVEDIR);
}

// The owner-write bit on the entry itself; a link has no bits of its own. A
// file with more than one name is left alone: the other name is a backup
// (whose bits must be the file's old ones) or another file of the
// installation, and bits live in the inode that they share.
void AddOwnerWrite(const BeneathParent& parent) {
  struct stat st;
  if (fstatat(parent.fd(), parent.name(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISLNK(st.st_mode) || (st.st_mode & S_IWUSR) || st.st_nlink > 1) return;
  fchmodat(parent.fd(), parent.name(), (st.st_mode & 07777) | S_IWUSR, AT_SYMLINK_NOFOLLOW);
}

// Whether the entry is a file that shares its inode with another name:
// writing it in place would write the other name too.
bool SharesInode(const BeneathParent& parent) {
  struct stat st;
  return fstatat(parent.fd(), parent.name(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         !S_ISDIR(st.st_mode) && st.st_nlink > 1;
}

int RemoveAt(const BeneathParent& parent) {
  AddOwnerWrite(parent);
  int rv = unlinkat(parent.fd(), parent.name(), 0);
  if (rv != 0 && errno == EISDIR) rv = unlinkat(parent.fd(), parent.name(), AT_REMOVEDIR);
  return rv;
}

// Gives the entry an owner, group and permission bits. The owner goes first:
// changing it clears set-id bits. An owner the process has no right to give
// stays as it is; a link has no bits of its own. 0, or kErrWrite (logged)
// when the bits cannot be set.
int SetAttributes(const BeneathParent& parent, uid_t uid, gid_t gid, mode_t mode) {
  struct stat st;
  if (fstatat(parent.fd(), parent.name(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    LogPrintf("stat failed: %d (%s)\n", errno, parent.name());
    return kErrWrite;
  }
  if ((st.st_uid != uid || st.st_gid != gid) &&
      fchownat(parent.fd(), parent.name(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0 && errno != EPERM) {
    LogPrintf("chown failed: %d (%s)\n", errno, parent.name());
  }
  if (S_ISLNK(st.st_mode)) return 0;
  if (fchmodat(parent.fd(), parent.name(), mode & 07777, AT_SYMLINK_NOFOLLOW) != 0) {
    LogPrintf("chmod failed: %d (%s)\n", errno, parent.name());
    return kErrWrite;
  }
  return 0;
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

  // A destination that is a link, or a file with another name (a backup
  // left by a run cut off shares its file's inode), is replaced, never
  // written through.
  struct stat dest_st;
  bool replace_dest =
      fstatat(out_dir.fd(), out_dir.name(), &dest_st, AT_SYMLINK_NOFOLLOW) == 0 &&
      (S_ISLNK(dest_st.st_mode) || (S_ISREG(dest_st.st_mode) && dest_st.st_nlink > 1));
  if (S_ISLNK(st.st_mode) || replace_dest) {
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

// Where a file system cannot give a file a second name (none, or too many
// names already, or not this process's file to link), the backup is a copy.
bool LinkUnsupported(int err) {
  return err == EXDEV || err == EPERM || err == EMLINK || err == ENOTSUP || err == EOPNOTSUPP;
}

// The backup as a second name of the file's inode: the old contents, bits,
// owner and group by construction, and no bytes written. A link at path is
// linked itself, not followed. Whatever is under the backup name already is
// replaced, as a copy would overwrite it; a directory there fails. 0, a code
// (logged), or 1 when the file system cannot link and a copy must do.
int LinkBackup(const char* path, const char* name) {
  // The backup lies beside the file: one directory for both names.
  BeneathParent dir;
  if (!OpenParent(path, false, &dir)) {
    LogPrintf("copy_file: failed to open or stat: %d,%s,%d\n", -1, path, errno);
    return kErrRead;
  }
  const std::string backup = std::string(dir.name()) + ".qup-backup";
  for (int attempt = 0;; ++attempt) {
    if (linkat(dir.fd(), dir.name(), dir.fd(), backup.c_str(), 0) == 0) return 0;
    int err = errno;
    if (err == EEXIST && attempt == 0) {
      // Replaced only where a copy could overwrite it: a link, or a file
      // this process owns (and so may make writable) or may write.
      struct stat st;
      if (fstatat(dir.fd(), backup.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        int refused = S_ISDIR(st.st_mode) ? EISDIR : 0;
        if (!refused && !S_ISLNK(st.st_mode) && st.st_uid != geteuid() &&
            faccessat(dir.fd(), backup.c_str(), W_OK, AT_EACCESS) != 0) {
          refused = errno;
        }
        if (refused) {
          LogPrintf("copy_file: failed to open: %s,%d\n", name, refused);
          return kErrWrite;
        }
      }
      if (unlinkat(dir.fd(), backup.c_str(), 0) == 0 || errno == ENOENT) continue;
      err = errno;
    }
    if (LinkUnsupported(err)) return 1;
    if (err == ENOENT) {
      LogPrintf("copy_file: failed to open or stat: %d,%s,%d\n", -1, path, err);
      return kErrRead;
    }
    LogPrintf("link failed: %d (%s)\n", err, name);
    return kErrWrite;
  }
}

// Makes one backup: the file's contents under the backup name, with its exact
// permission bits, owner and group (where the process may give them); a link
// is backed up as a link to the same target. A hard link to the file where
// the file system allows one, else a copy. An incomplete copy is removed
// before the failure returns.
//
// A backup that shares the file's inode stays whole only while nothing
// writes, truncates or chmods that inode: every change to a file removes it
// first and writes a new one (ensure_remove, then the extraction or
// ensure_open), and nothing changes the bits of a file that has a second
// name (AddOwnerWrite).
int MakeBackup(const char* path, char (&name)[4096]) {
  int linked = LinkBackup(path, name);
  if (linked == 0) sChanges.backups.insert(name);
  if (linked != 1) return linked;
  struct stat st;
  bool opened = false;
  int rv = CopyFile(path, name, &st, &opened);
  // The file-creation mask, or an older file under the backup name, must not
  // change the bits that come back with the backup.
  BeneathParent parent;
  if (rv == 0 && (!OpenParent(name, false, &parent) ||
                  SetAttributes(parent, st.st_uid, st.st_gid, st.st_mode) != 0)) {
    rv = kErrWrite;
  }
  if (rv != 0) {
    if (opened) ensure_remove(name);
    return rv;
  }
  sChanges.backups.insert(name);
  return 0;
}

// Puts a backup in place of its file in one step (a rename cannot leave
// half a file, and moves a link as the link), then gives it the owner and
// bits the file had.
int PutBack(const char* path, const char* name, const PlannedPath& was) {
  BeneathParent from, to;
  if (!OpenParent(name, false, &from) || !OpenParent(path, false, &to)) {
    LogPrintf("rename failed: %d,%d (%s)\n", -1, errno, name);
    return kErrWrite;
  }
  // A backup that is still a second name of the file (the file was not
  // changed yet) would survive a rename onto it, which does nothing between
  // two names of one inode: only the backup's name goes.
  struct stat a, b;
  bool same = fstatat(from.fd(), from.name(), &a, AT_SYMLINK_NOFOLLOW) == 0 &&
              fstatat(to.fd(), to.name(), &b, AT_SYMLINK_NOFOLLOW) == 0 && a.st_dev == b.st_dev &&
              a.st_ino == b.st_ino;
  if (same ? unlinkat(from.fd(), from.name(), 0) != 0
           : renameat(from.fd(), from.name(), to.fd(), to.name()) != 0) {
    LogPrintf("rename failed: %d,%d (%s)\n", -1, errno, name);
    return kErrWrite;
  }
  sChanges.backups.erase(name);
  return SetAttributes(to, was.uid, was.gid, was.mode);
}

// One flush for everything written to the installation so far: data of new
// files and backups, and every name created, renamed or removed.
int SyncInstallation() {
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || syncfs(fd) != 0) {
    LogPrintf("syncfs failed: %d\n", errno);
    if (fd >= 0) close(fd);
    return kErrWrite;
  }
  close(fd);
  return 0;
}

// Removes a file of the update directory and makes the removal durable
// before its directory is used again: the journal goes last, once what it
// protects is settled.
void RemoveDurably(const char* path) {
  if (unlink(path) != 0 && errno != ENOENT) {
    LogPrintf("remove failed: %d,%d (%s)\n", -1, errno, path);
    return;
  }
  std::string dir = path;
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

// Removes the entry at a path of the installation, the link itself where
// there is one: 0, or -1 with errno.
int UnlinkBeneath(const char* path, int flags) {
  BeneathParent parent;
  if (!OpenParent(path, false, &parent)) return -1;
  return unlinkat(parent.fd(), parent.name(), flags);
}

// Whether path names a temporary patch file ("<index>.patch") beside the
// journal. Whoever can write the update directory can write a journal too:
// recovery removes no other file in the name of temporaries.
bool IsRunTemporary(const char* journal_path, const std::string& path) {
  const char* slash = strrchr(journal_path, '/');
  size_t dir = slash ? static_cast<size_t>(slash - journal_path) + 1 : 0;
  if (path.size() <= dir || path.compare(0, dir, journal_path, dir) != 0) return false;
  std::string name = path.substr(dir);
  static const char kSuffix[] = ".patch";
  const size_t suffix = sizeof kSuffix - 1;
  if (name.size() <= suffix || name.compare(name.size() - suffix, suffix, kSuffix) != 0) {
    return false;
  }
  size_t digits = name.size() - suffix;
  for (size_t i = 0; i < digits; ++i) {
    if ((name[i] < '0' || name[i] > '9') && !(i == 0 && name[i] == '-' && digits > 1)) return false;
  }
  return true;
}

// Throws a backup away: a file or link, or a directory that went aside with
// everything in it. One that is gone already (it lay in a directory that went
// aside, or an earlier attempt removed it) is fine. 0 or kErrWrite (logged).
int DiscardBackup(const char* name) {
  struct stat st;
  if (StatAt(name, &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      LogPrintf("remove failed: %d,%d (%s)\n", -1, errno, name);
      return kErrWrite;
    }
  } else if (!S_ISDIR(st.st_mode)) {
    if (ensure_remove(name) != 0) return kErrWrite;
  } else {
    BeneathParent parent;
    if (!OpenParent(name, false, &parent) || RemoveTreeAt(parent.fd(), parent.name()) != 0) {
      LogPrintf("remove failed: %d,%d (%s)\n", -1, errno, name);
      return kErrWrite;
    }
  }
  // One that stays is still the run's, and its journal stays with it.
  sChanges.backups.erase(name);
  return 0;
}

// Brings back a directory that the run removed: the one that went aside, or
// an empty one with its old owner and bits when even that is gone.
int RestoreDirectory(const JournalRecord& r, const char* prefix) {
  const char* path = r.path.c_str();
  char name[4096];
  if (!BackupName(path, name)) return kErrWrite;
  BeneathParent to;
  if (!Missing(name)) {
    BeneathParent from;
    // Over nothing, or over an empty directory made since; never over
    // anything else.
    if (!OpenParent(name, false, &from) || !OpenParent(path, false, &to) ||
        renameat(from.fd(), from.name(), to.fd(), to.name()) != 0) {
      LogPrintf("rename failed: %d,%d (%s)\n", -1, errno, name);
      return kErrWrite;
    }
    sChanges.backups.erase(name);
  } else if (Missing(path)) {
    if (!OpenParent(path, true, &to) || mkdirat(to.fd(), to.name(), 0700) != 0) {
      LogPrintf("mkdir failed: %d (%s)\n", errno, path);
      return kErrWrite;
    }
  } else {
    return 0;  // put back already by an earlier attempt
  }
  LogPrintf("%srestored directory %s\n", prefix, path);
  return SetAttributes(to, r.uid, r.gid, r.mode);
}

PlannedPath FromRecord(const JournalRecord& r) {
  PlannedPath p;
  p.existed = r.existed;
  p.mode = r.mode;
  p.uid = r.uid;
  p.gid = r.gid;
  return p;
}

// Undoes the changes recorded, last first: backups put back, files that did
// not exist removed, directories that did not exist removed when empty. Safe
// to repeat: what is already undone is passed over.
int UndoRecords(const std::vector<JournalRecord>& records, const char* prefix) {
  int first = 0;
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const JournalRecord& r = *it;
    const char* path = r.path.c_str();
    if (r.type == kJournalDir) {
      if (!Missing(path) && UnlinkBeneath(path, AT_REMOVEDIR) == 0) {
        LogPrintf("%sremoved directory %s\n", prefix, path);
      }
      continue;
    }
    if (r.type == kJournalRemovedDir) {
      if (int rv = RestoreDirectory(r, prefix)) {
        if (!first) first = rv;
      }
      continue;
    }
    if (!r.existed) {
      // What the run puts at a path is a file or a link; a directory there
      // is the installation's, or one that the run made and its own record
      // takes away.
      struct stat st;
      if (StatAt(path, &st) != 0 || S_ISDIR(st.st_mode)) continue;
      if (UnlinkBeneath(path, 0) == 0) {
        LogPrintf("%sremoved %s\n", prefix, path);
      } else {
        LogPrintf("remove failed: %d,%d (%s)\n", -1, errno, path);
        if (!first) first = kErrWrite;
      }
      continue;
    }
    char name[4096];
    if (!BackupName(path, name)) {
      if (!first) first = kErrWrite;
      continue;
    }
    int rv = 0;
    if (!Missing(name)) {
      rv = PutBack(path, name, FromRecord(r));
      if (rv == 0) LogPrintf("%srestored %s\n", prefix, path);
    } else if (!Missing(path)) {
      // Put back already by an earlier attempt that was cut off before its
      // owner and bits were set.
      BeneathParent parent;
      rv = OpenParent(path, false, &parent) ? SetAttributes(parent, r.uid, r.gid, r.mode)
                                            : kErrWrite;
    } else {
      LogPrintf("%s%s and its backup are both missing\n", prefix, path);
      rv = kErrRead;
    }
    if (rv && !first) first = rv;
  }
  return first;
}

void ResetChanges() {
  sChanges.journal.Close();
  sChanges.active = sChanges.ready = sChanges.committed = false;
  sChanges.journal_path.clear();
  sChanges.planned.clear();
  sChanges.records.clear();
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
  // A file with a second name (its backup) is never written in place: the
  // name gets a new file, and the other name keeps the old contents.
  if ((flags & O_ACCMODE) != O_RDONLY && (flags & O_CREAT) && SharesInode(parent) &&
      unlinkat(parent.fd(), parent.name(), 0) != 0) {
    return -1;
  }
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
  // The extraction truncates what is at the name: never a file that shares
  // its inode with a backup.
  if (SharesInode(parent) && unlinkat(parent.fd(), parent.name(), 0) != 0) return kErrWrite;
  return reader->ExtractFileAt(item, parent.fd(), parent.name());
}

int backup_create(const char* path) {
  char name[4096];
  if (!BackupName(path, name)) return kErrWrite;
  // Within a run the backup was made before the first change, or the file
  // did not exist; a second action on a path keeps the first backup, which
  // holds the contents from before the update.
  auto planned = sChanges.planned.find(path);
  if (sChanges.backups.count(name) ||
      (planned != sChanges.planned.end() &&
       (!planned->second.existed || planned->second.regular))) {
    return 0;
  }
  return MakeBackup(path, name);
}

int open_original(const char* path) {
  char name[4096];
  if (BackupName(path, name) && sChanges.backups.count(name)) return open_for_reading(name);
  return open_for_reading(path);
}

int backup_restore(char* path) {
  char name[4096];
  if (!BackupName(path, name)) return kErrWrite;
  auto planned = sChanges.planned.find(path);
  // Once files change, changes_end undoes every change of the run, the last
  // first: a file is put back only after what the run made above it (a
  // directory in its place, a link) is gone again.
  if (planned != sChanges.planned.end() && sChanges.ready) return 0;
  if (planned != sChanges.planned.end() && !planned->second.existed) {
    // A file that the run created: the installation had none.
    if (!sChanges.ready || Missing(path)) return 0;
    if (UnlinkBeneath(path, 0) != 0) {
      LogPrintf("remove failed: %d,%d (%s)\n", -1, errno, path);
      return kErrWrite;
    }
    LogPrintf("removed %s\n", path);
    return 0;
  }
  if (!sChanges.backups.count(name)) {
    // A run that stopped before its backups were all made changed nothing.
    if (planned != sChanges.planned.end() && !sChanges.ready && Missing(name)) return 0;
    if (!Missing(name)) {
      LogPrintf("backup not made by this run, left alone: %s\n", name);
    } else {
      LogPrintf("copy_file: failed to open or stat: %d,%s,%d\n", -1, name, ENOENT);
    }
    return kErrRead;
  }
  if (planned != sChanges.planned.end() && !sChanges.ready) {
    // No file was changed yet: the backup is only thrown away.
    sChanges.backups.erase(name);
    return ensure_remove(name) != 0 ? kErrWrite : 0;
  }
  PlannedPath was;
  if (planned != sChanges.planned.end()) {
    was = planned->second;
  } else {
    struct stat st;
    if (StatAt(name, &st) != 0) {
      LogPrintf("copy_file: failed to open or stat: %d,%s,%d\n", -1, name, errno);
      return kErrRead;
    }
    was.existed = true;
    was.mode = st.st_mode;
    was.uid = st.st_uid;
    was.gid = st.st_gid;
  }
  return PutBack(path, name, was);
}

int backup_discard(const char* path) {
  char name[4096];
  if (!BackupName(path, name)) return kErrWrite;
  struct stat st;
  if (StatAt(name, &st) == 0 && S_ISDIR(st.st_mode)) return DiscardBackup(name);
  // A backup that stays is still the run's: changes_end tries once more and
  // keeps the journal that names it if it cannot go.
  if (ensure_remove(name) != 0) return kErrWrite;
  sChanges.backups.erase(name);
  return 0;
}

int backup_finish(char* path, int status) {
  return status != 0 ? backup_restore(path) : backup_discard(path);
}

int changes_begin(const char* journal_path, const char* package, const PlannedChange* changes,
                  size_t count, const char* const* temporaries, size_t temporary_count,
                  const volatile sig_atomic_t* stop) {
  ResetChanges();
  sChanges.active = true;
  sChanges.journal_path = journal_path;

  // Which directories on the way to a path (and the path itself, for a
  // directory to make) are no directories now: the run may make them, and
  // its undo takes them away again when they are left empty.
  std::unordered_set<std::string> missing_dirs;
  auto note_missing_dirs = [&](const std::string& text, bool whole) {
    bool above_missing = false;
    for (size_t slash = text.find('/');; slash = text.find('/', slash + 1)) {
      size_t cut = slash == std::string::npos ? (whole ? text.size() : slash) : slash;
      if (cut == std::string::npos) break;
      if (cut > 0 && text[cut - 1] != '/') {
        std::string dir = text.substr(0, cut);
        // A link to a directory that an earlier line replaces or removes
        // is no directory the run can count on.
        auto planned = sChanges.planned.find(dir);
        if (above_missing || (planned != sChanges.planned.end() && !planned->second.directory) ||
            !IsDirectory(dir.c_str())) {
          above_missing = true;
          if (missing_dirs.insert(dir).second) {
            JournalRecord d;
            d.type = kJournalDir;
            d.path = dir;
            sChanges.records.push_back(d);
          }
        }
      }
      if (slash == std::string::npos) break;
    }
  };
  std::unordered_set<std::string> removed_dirs;

  for (size_t i = 0; i < count; ++i) {
    const char* path = changes[i].path;
    struct stat st;
    int found = StatAt(path, &st);
    if (found != 0 && errno == EXDEV) {
      LogPrintf("path leads outside the installation: %s\n", path);
      return kErrWrite;
    }
    if (found != 0 && errno != ENOENT && errno != ENOTDIR) {
      LogPrintf("stat failed: %d (%s)\n", errno, path);
      return kErrRead;
    }
    if (changes[i].kind == kChangeMakeDirectory) {
      note_missing_dirs(path, true);
      continue;
    }
    if (changes[i].kind == kChangeRemoveDirectory) {
      if (found != 0 || !S_ISDIR(st.st_mode) || !removed_dirs.insert(path).second) continue;
      JournalRecord e;
      e.type = kJournalRemovedDir;
      e.existed = true;
      e.mode = st.st_mode & 07777;
      e.uid = st.st_uid;
      e.gid = st.st_gid;
      e.path = path;
      sChanges.records.push_back(e);
      continue;
    }
    if (sChanges.planned.count(path)) continue;
    PlannedPath was;
    if (found == 0) {
      char name[4096];
      if (!BackupName(path, name)) return kErrWrite;
      was.existed = true;
      was.regular = S_ISREG(st.st_mode) || S_ISLNK(st.st_mode);
      was.directory = S_ISDIR(st.st_mode);
      was.mode = st.st_mode & 07777;
      was.uid = st.st_uid;
      was.gid = st.st_gid;
    } else {
      note_missing_dirs(path, false);
    }
    sChanges.planned[path] = was;
    JournalRecord f;
    f.type = kJournalFile;
    // A directory at the path is no file to back up: the journal undoes a
    // file put there as one that did not exist, and the line that removed
    // the directory brings it back.
    f.existed = was.existed && !was.directory;
    f.mode = was.mode;
    f.uid = was.uid;
    f.gid = was.gid;
    f.path = path;
    sChanges.records.push_back(f);
  }

  // The order is the design: the journal is on disk before any backup
  // exists, the backups are on disk before the mark that lets files change,
  // and a journal without that mark means no file was touched.
  if (int rv = sChanges.journal.Create(journal_path)) return rv;
  JournalRecord p;
  p.type = kJournalPackage;
  p.package = package;
  sChanges.journal.Add(p);
  for (const JournalRecord& r : sChanges.records) sChanges.journal.Add(r);
  for (size_t i = 0; i < temporary_count; ++i) {
    JournalRecord t;
    t.type = kJournalTemporary;
    t.path = temporaries[i];
    sChanges.journal.Add(t);
  }
  if (int rv = sChanges.journal.Sync()) return rv;
  for (const JournalRecord& r : sChanges.records) {
    if (r.type != kJournalFile || !r.existed || !sChanges.planned[r.path].regular) continue;
    if (stop && *stop) return kErrInterrupted;
    char name[4096];
    BackupName(r.path.c_str(), name);
    if (int rv = MakeBackup(r.path.c_str(), name)) return rv;
  }
  if (int rv = SyncInstallation()) return rv;
  JournalRecord ready;
  ready.type = kJournalReady;
  sChanges.journal.Add(ready);
  if (int rv = sChanges.journal.Sync()) return rv;
  sChanges.ready = true;
  return 0;
}

int changes_commit() {
  if (!sChanges.active) return 0;
  if (int rv = SyncInstallation()) return rv;
  JournalRecord commit;
  commit.type = kJournalCommit;
  sChanges.journal.Add(commit);
  if (int rv = sChanges.journal.Sync()) return rv;
  sChanges.committed = true;
  return 0;
}

int changes_end(int status) {
  if (!sChanges.active) return 0;
  int rv = 0;
  if (status != 0 && sChanges.ready && !sChanges.committed) {
    // One more pass when something could not be put back: a step that failed
    // once (a rename, a full disk) may well work the second time, and what
    // is undone already is passed over.
    rv = UndoRecords(sChanges.records, "");
    if (rv != 0) rv = UndoRecords(sChanges.records, "");
  } else {
    // Success, or nothing changed: backups still there are only thrown away.
    // One that cannot go keeps the journal, whose recovery removes it.
    std::vector<std::string> left(sChanges.backups.begin(), sChanges.backups.end());
    for (const std::string& name : left) {
      if (DiscardBackup(name.c_str()) != 0 && !rv) rv = kErrWrite;
    }
    if (rv) LogPrintf("a backup could not be removed; the journal stays for the next run\n");
  }
  // The journal goes only once what it undoes is settled on disk; a journal
  // that came back after a crash would otherwise repeat or undo it.
  if (rv == 0 && sChanges.journal.IsOpen()) rv = SyncInstallation();
  ResetChanges();
  return rv;
}

void changes_forget(const char* journal_path) {
  if (!Missing(journal_path)) RemoveDurably(journal_path);
}

int recover_changes(const char* journal_path, Recovery* recovery) {
  *recovery = Recovery();
  JournalContents contents;
  int rv = ReadJournal(journal_path, &contents);
  if (rv == kErrRead && errno == ENOENT) return 0;
  if (rv == kErrRead) {
    LogPrintf("recovery: cannot read %s: %d\n", journal_path, errno);
    return rv;
  }
  if (rv == kErrBadData) {
    LogPrintf("recovery: %s has version %u, which this updater does not know; left alone\n",
              journal_path, contents.version);
    return rv;
  }
  LogPrintf("recovery: found the journal of an interrupted run\n");
  if (contents.torn) LogPrintf("recovery: a cut or damaged last record is ignored\n");
  bool ready = false, committed = false;
  std::vector<JournalRecord> changes;
  for (const JournalRecord& r : contents.records) {
    if (r.type == kJournalReady) ready = true;
    if (r.type == kJournalCommit) committed = true;
    if (r.type == kJournalFile || r.type == kJournalDir || r.type == kJournalRemovedDir) {
      changes.push_back(r);
    }
    if (r.type == kJournalPackage) recovery->package = r.package;
  }
  int first = 0;
  for (const JournalRecord& r : contents.records) {
    if (r.type != kJournalTemporary) continue;
    if (!IsRunTemporary(journal_path, r.path)) {
      LogPrintf("recovery: not a file of the run, left alone: %s\n", r.path.c_str());
      continue;
    }
    if (unlink(r.path.c_str()) == 0) LogPrintf("recovery: removed %s\n", r.path.c_str());
  }
  if (committed || !ready) {
    LogPrintf(committed ? "recovery: the run had committed; completing it\n"
                        : "recovery: the run had changed nothing; removing its backups\n");
    for (const JournalRecord& r : changes) {
      char name[4096];
      if (r.type == kJournalRemovedDir && committed && BackupName(r.path.c_str(), name) &&
          !Missing(name)) {
        // A directory that went aside, with the backups in it.
        if (DiscardBackup(name) == 0) {
          LogPrintf("recovery: removed %s\n", name);
        } else {
          recovery->settled = false;
        }
        continue;
      }
      if (r.type != kJournalFile || !r.existed || !BackupName(r.path.c_str(), name)) continue;
      if (Missing(name)) continue;
      if (UnlinkBeneath(name, 0) == 0) {
        LogPrintf("recovery: removed %s\n", name);
      } else {
        LogPrintf("remove failed: %d,%d (%s)\n", -1, errno, name);
        // After a commit the new release stands all the same: only the
        // clean-up is left to the next start.
        if (committed) {
          recovery->settled = false;
        } else if (!first) {
          first = kErrWrite;
        }
      }
    }
    recovery->result = committed ? kRecoveryCompleted : kRecoveryRolledBack;
  } else {
    LogPrintf("recovery: undoing the interrupted run\n");
    first = UndoRecords(changes, "recovery: ");
    recovery->result = kRecoveryRolledBack;
  }
  if (first == 0) first = SyncInstallation();
  if (first != 0) {
    LogPrintf("recovery: incomplete; the journal stays for the next run\n");
    return first;
  }
  if (!recovery->settled) {
    LogPrintf("recovery: a backup could not be removed; the journal stays for the next run\n");
    return 0;
  }
  if (!committed) RemoveDurably(journal_path);
  LogPrintf("recovery: done\n");
  return 0;
}

int link_create(const char* target, const char* path) {
  BeneathParent parent;
  if (!OpenParent(path, true, &parent) || symlinkat(target, parent.fd(), parent.name()) != 0) {
    LogPrintf("symlink failed: %d (%s)\n", errno, path);
    return kErrWrite;
  }
  return 0;
}

int directory_make(const char* path) {
  BeneathParent parent;
  if (!OpenParent(path, true, &parent)) {
    LogPrintf("mkdir failed: %d (%s)\n", errno, path);
    return kErrWrite;
  }
  if (mkdirat(parent.fd(), parent.name(), 0755) == 0) return 0;
  int err = errno;
  struct stat st;
  if (err == EEXIST && fstatat(parent.fd(), parent.name(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode)) {
    return 0;
  }
  LogPrintf("mkdir failed: %d (%s)\n", err == EEXIST ? ENOTDIR : err, path);
  return kErrWrite;
}

int directory_remove(const char* path, bool* removed) {
  *removed = false;
  char name[4096];
  if (!BackupName(path, name)) return kErrWrite;
  BeneathParent parent;
  if (!OpenParent(path, false, &parent)) return kErrWrite;
  int fd = openat(parent.fd(), parent.name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
      LogPrintf("open failed: %d (%s)\n", errno, path);
      return kErrRead;
    }
    LogPrintf("directory cannot be removed because it does not exist; skipping\n");
    return 0;
  }
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    LogPrintf("open failed: %d (%s)\n", errno, path);
    return kErrRead;
  }
  // Only the backups of what the run removed from it may be left inside.
  std::string other;
  while (struct dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (sChanges.backups.count(std::string(path) + "/" + e->d_name)) continue;
    other = e->d_name;
    break;
  }
  closedir(dir);
  if (!other.empty()) {
    LogPrintf("directory not empty, left in place: %s (holds %s)\n", path, other.c_str());
    return 0;
  }
  // Never over an entry that is there already: it is no backup of this run.
  std::string aside = std::string(parent.name()) + ".qup-backup";
  if (renameat2(parent.fd(), parent.name(), parent.fd(), aside.c_str(), RENAME_NOREPLACE) != 0) {
    LogPrintf("rename failed: %d,%d (%s)\n", -1, errno, path);
    return kErrWrite;
  }
  sChanges.backups.insert(name);
  *removed = true;
  return 0;
}

int directory_finish(const char* path, int status) {
  if (status != 0) return 0;
  char name[4096];
  if (!BackupName(path, name)) return kErrWrite;
  return DiscardBackup(name);
}
