#include "updater/fileops.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/errors.h"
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

// copy_file, telling the caller the source's mode and whether the destination
// was opened (and so may hold a partial copy).
int CopyFile(const char* source, char* destination, mode_t* source_mode, bool* dest_opened) {
  *dest_opened = false;
  if (int rv = ensure_parent_dir(destination)) return rv;

  ScopedFD in(open(source, O_RDONLY));
  struct stat st;
  if (in.get() < 0 || fstat(in.get(), &st) != 0) {
    LogPrintf("copy_file: failed to open or stat: %d,%s,%d\n", in.get(), source, errno);
    return kErrRead;
  }
  *source_mode = st.st_mode;

  ScopedFD out(ensure_open(destination, O_WRONLY | O_CREAT | O_TRUNC, st.st_mode));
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
  struct stat st;
  if (stat(path, &st) != 0) return;
  if (st.st_mode & S_IWUSR) return;
  chmod(path, (st.st_mode & 07777) | S_IWUSR);
}

int ensure_remove(const char* path) {
  ensure_write_permissions(path);
  int rv = remove(path);
  if (rv != 0) LogPrintf("remove failed: %d,%d (%s)\n", rv, errno, path);
  return rv;
}

int ensure_open(const char* path, int flags, int mode) {
  ensure_write_permissions(path);
  return open(path, flags, mode);
}

int ensure_parent_dir(char* path) {
  char* slash = strrchr(path, '/');
  if (!slash) return 0;
  *slash = '\0';
  int rv = ensure_parent_dir(path);
  if (rv == 0 && mkdir(path, 0755) != 0 && errno != EEXIST) rv = kErrWrite;
  *slash = '/';
  return rv;
}

int copy_file(const char* source, char* destination) {
  mode_t mode;
  bool opened;
  return CopyFile(source, destination, &mode, &opened);
}

int backup_create(const char* path) {
  char name[4096];
  if (!BackupName(path, name)) return kErrWrite;
  // A second action on the same path: the first backup holds the contents
  // from before the update, which a second copy would overwrite.
  if (BackupMade(name)) return 0;
  mode_t mode = 0;
  bool opened = false;
  int rv = CopyFile(path, name, &mode, &opened);
  if (rv != 0) {
    // An incomplete backup must never be copied back over the intact file.
    if (opened) ensure_remove(name);
    return rv;
  }
  // The file-creation mask, or an older file under the backup name, must not
  // change the bits that come back with the backup.
  if (chmod(name, mode & 07777) != 0) {
    LogPrintf("chmod failed: %d (%s)\n", errno, name);
    ensure_remove(name);
    return kErrWrite;
  }
  sBackupsMade.push_back(name);
  return 0;
}

int backup_restore(char* path) {
  char name[4096];
  if (!BackupName(path, name)) return kErrWrite;
  if (!BackupMade(name) && access(name, F_OK) == 0) {
    LogPrintf("backup not made by this run, left alone: %s\n", name);
    return kErrRead;
  }
  mode_t mode = 0;
  bool opened = false;
  if (int rv = CopyFile(name, path, &mode, &opened)) return rv;
  // The backup stays while the file lacks its old bits: they are only there.
  if (chmod(path, mode & 07777) != 0) {
    LogPrintf("chmod failed: %d (%s)\n", errno, path);
    return kErrWrite;
  }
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
