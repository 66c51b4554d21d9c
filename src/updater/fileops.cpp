#include "updater/fileops.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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
  // Only a regular file gets a backup before the run; anything else (a
  // directory where the package puts a file) fails the action that meets
  // it, as its own backup copy cannot be made.
  bool regular = false;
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
  std::vector<JournalRecord> records;  // kJournalFile and kJournalDir, in order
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


// Makes one backup: the file's contents under the backup name, with its exact
// permission bits. An incomplete backup is removed before the failure returns.
int MakeBackup(const char* path, char (&name)[4096]) {
  mode_t mode = 0;
  bool opened = false;
  int rv = CopyFile(path, name, &mode, &opened);
  if (rv != 0) {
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
  sChanges.backups.insert(name);
  return 0;
}

// Puts a backup in place of its file in one step (a rename cannot leave
// half a file), then gives it the owner and bits the file had. The owner
// first: changing it clears set-id bits.
int PutBack(const char* path, const char* name, const PlannedPath& was) {
  if (rename(name, path) != 0) {
    LogPrintf("rename failed: %d,%d (%s)\n", -1, errno, name);
    return kErrWrite;
  }
  sChanges.backups.erase(name);
  struct stat st;
  if (stat(path, &st) == 0 && (st.st_uid != was.uid || st.st_gid != was.gid) &&
      chown(path, was.uid, was.gid) != 0) {
    LogPrintf("chown failed: %d (%s)\n", errno, path);
  }
  if (chmod(path, was.mode & 07777) != 0) {
    LogPrintf("chmod failed: %d (%s)\n", errno, path);
    return kErrWrite;
  }
  return 0;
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

// Removes a file and makes the removal durable before its directory is
// used again: the journal goes last, once what it protects is settled.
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

bool Missing(const char* path) {
  struct stat st;
  return lstat(path, &st) != 0 && errno == ENOENT;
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
      if (rmdir(path) == 0) LogPrintf("%sremoved directory %s\n", prefix, path);
      continue;
    }
    if (!r.existed) {
      if (Missing(path)) continue;
      if (unlink(path) == 0) {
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
      struct stat st;
      if (stat(path, &st) == 0 && (st.st_mode & 07777) != (r.mode & 07777)) {
        rv = chmod(path, r.mode & 07777) == 0 ? 0 : kErrWrite;
      }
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
  if (BackupName(path, name) && sChanges.backups.count(name)) {
    return open(name, O_RDONLY | O_CLOEXEC);
  }
  return open(path, O_RDONLY | O_CLOEXEC);
}

int backup_restore(char* path) {
  char name[4096];
  if (!BackupName(path, name)) return kErrWrite;
  auto planned = sChanges.planned.find(path);
  if (planned != sChanges.planned.end() && !planned->second.existed) {
    // A file that the run created: the installation had none.
    if (!sChanges.ready || Missing(path)) return 0;
    if (unlink(path) != 0) {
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
    if (stat(name, &st) != 0) {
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
  // A backup that stays is still the run's: changes_end tries once more and
  // keeps the journal that names it if it cannot go.
  if (ensure_remove(name) != 0) return kErrWrite;
  sChanges.backups.erase(name);
  return 0;
}

int backup_finish(char* path, int status) {
  return status != 0 ? backup_restore(path) : backup_discard(path);
}

int changes_begin(const char* journal_path, const char* package, const char* const* paths,
                  size_t count, const char* const* temporaries, size_t temporary_count,
                  const volatile sig_atomic_t* stop) {
  ResetChanges();
  sChanges.active = true;
  sChanges.journal_path = journal_path;

  // How every path is now, and which directories above new files are
  // missing (the run may make them).
  std::unordered_set<std::string> missing_dirs;
  for (size_t i = 0; i < count; ++i) {
    const char* path = paths[i];
    if (sChanges.planned.count(path)) continue;
    PlannedPath was;
    struct stat st;
    if (stat(path, &st) == 0) {
      char name[4096];
      if (!BackupName(path, name)) return kErrWrite;
      was.existed = true;
      was.regular = S_ISREG(st.st_mode);
      was.mode = st.st_mode & 07777;
      was.uid = st.st_uid;
      was.gid = st.st_gid;
    } else if (errno == ENOENT || errno == ENOTDIR) {
      std::string text = path;
      bool above_missing = false;
      for (size_t slash = text.find('/'); slash != std::string::npos;
           slash = text.find('/', slash + 1)) {
        if (slash == 0 || text[slash - 1] == '/') continue;
        std::string dir = text.substr(0, slash);
        if (!above_missing && !Missing(dir.c_str())) continue;
        above_missing = true;
        if (!missing_dirs.insert(dir).second) continue;
        JournalRecord d;
        d.type = kJournalDir;
        d.path = dir;
        sChanges.records.push_back(d);
      }
    } else {
      LogPrintf("stat failed: %d (%s)\n", errno, path);
      return kErrRead;
    }
    sChanges.planned[path] = was;
    JournalRecord f;
    f.type = kJournalFile;
    f.existed = was.existed;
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
    rv = UndoRecords(sChanges.records, "");
  } else {
    // Success, or nothing changed: backups still there are only thrown away.
    // One that cannot go keeps the journal, whose recovery removes it.
    std::vector<std::string> left(sChanges.backups.begin(), sChanges.backups.end());
    for (const std::string& name : left) {
      if (!Missing(name.c_str()) && ensure_remove(name.c_str()) != 0) {
        if (!rv) rv = kErrWrite;
        continue;
      }
      sChanges.backups.erase(name);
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
    if (r.type == kJournalFile || r.type == kJournalDir) changes.push_back(r);
    if (r.type == kJournalPackage) recovery->package = r.package;
  }
  int first = 0;
  for (const JournalRecord& r : contents.records) {
    if (r.type != kJournalTemporary || Missing(r.path.c_str())) continue;
    if (unlink(r.path.c_str()) == 0) LogPrintf("recovery: removed %s\n", r.path.c_str());
  }
  if (committed || !ready) {
    LogPrintf(committed ? "recovery: the run had committed; completing it\n"
                        : "recovery: the run had changed nothing; removing its backups\n");
    for (const JournalRecord& r : changes) {
      char name[4096];
      if (r.type != kJournalFile || !r.existed || !BackupName(r.path.c_str(), name)) continue;
      if (Missing(name)) continue;
      if (unlink(name) == 0) {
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
