#include "updater/updater.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "common/tokenize.h"
#include "progress/progressui.h"
#include "updater/actions.h"
#include "updater/fileops.h"
#include "updater/log.h"

namespace {

Action* NewAction(const char* keyword) {
  if (strcmp(keyword, "add") == 0) return new AddFile();
  if (strcmp(keyword, "add-if") == 0) return new AddIfFile();
  if (strcmp(keyword, "remove") == 0) return new RemoveFile();
  if (strcmp(keyword, "patch") == 0) return new PatchFile();
  if (strcmp(keyword, "patch-if") == 0) return new PatchIfFile();
  return nullptr;
}

// Extracts the manifest into memory and leaves a copy of it in the update
// directory. The run parses the bytes it extracted, never the copy, which
// another process could rewrite meanwhile.
int ExtractManifest(char** text) {
  char path[4096];
  snprintf(path, sizeof path, "%s/update.manifest", gSourcePath);
  FILE* copy = fopen(path, "wbe");
  if (!copy) {
    LogPrintf("open failed: %d (%s)\n", errno, path);
    return kErrRead;
  }
  char* block = nullptr;
  size_t size = 0;
  FILE* memory = open_memstream(&block, &size);
  if (!memory) {
    fclose(copy);
    return kErrNoMemory;
  }
  int rv = gArchiveReader.ExtractFileToStream("update.manifest", memory);
  // The stream's buffer is complete, with a NUL behind it, once closed.
  if (fclose(memory) != 0 && rv == 0) rv = kErrNoMemory;
  if (rv == 0 && size > 0 && fwrite(block, 1, size, copy) != size) {
    LogPrintf("write failed: %d (%s)\n", errno, path);
    rv = kErrWrite;
  }
  // A copy whose last bytes were lost would show another update than ran.
  if (fclose(copy) != 0 && rv == 0) {
    LogPrintf("close failed: %d (%s)\n", errno, path);
    rv = kErrWrite;
  }
  if (rv != 0) {
    free(block);
    return rv;
  }
  *text = block;
  return 0;
}

void UpdatePath(const char* name, char (&path)[4096]) {
  snprintf(path, sizeof path, "%s/%s", gSourcePath, name);
}

bool Exists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

// Writes a small file of the update directory under a temporary name,
// flushes it and renames it, so that it is never empty, cut or stale: it is
// whole or absent.
int ReplaceFile(const char* name, const char* text) {
  char path[4096], temp[4096];
  UpdatePath(name, path);
  UpdatePath((std::string(name) + ".tmp").c_str(), temp);
  int fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return kErrWrite;
  size_t length = strlen(text);
  ssize_t put = write(fd, text, length);
  int synced = fdatasync(fd);
  if (close(fd) != 0 || synced != 0 || put != static_cast<ssize_t>(length) ||
      rename(temp, path) != 0) {
    remove(temp);
    return kErrWrite;
  }
  int dir = open(gSourcePath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return 0;
}

int WriteStatus(int outcome) {
  char text[32];
  if (outcome == 0) {
    snprintf(text, sizeof text, "succeeded\n");
  } else {
    snprintf(text, sizeof text, "failed: %d\n", outcome);
  }
  return ReplaceFile("update.status", text);
}

// Reads a small file of the update directory whole: false when it cannot.
bool ReadSmallFile(const char* name, std::string* text) {
  char path[4096];
  UpdatePath(name, path);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[256];
  ssize_t got = read(fd, buf, sizeof buf);
  close(fd);
  if (got < 0) return false;
  text->assign(buf, static_cast<size_t>(got));
  return true;
}

volatile sig_atomic_t sStopSignal = 0;

void OnStopSignal(int signo) { sStopSignal = signo; }

// The passes over the manifest's actions, with the changes journaled.
int ApplyPackage(const std::string& package, bool* keep_journal) {
  char* text = nullptr;
  int outcome = ExtractManifest(&text);
  if (outcome != 0) return outcome;
  bool changing = false;
  {
    ActionList list;
    list.mStop = &sStopSignal;
    outcome = ParseManifest(text, &list);
    if (outcome == 0) outcome = list.Prepare();
    LogFlush();
    if (outcome == 0) {
      std::vector<const char*> paths;
      for (Action* a = list.mFirst; a; a = a->mNext) {
        if (const char* p = a->ChangedPath()) paths.push_back(p);
      }
      // The temporary patch files that Prepare made, "0.patch" onwards.
      std::vector<std::string> temporaries;
      for (int i = 0; i < PatchFile::sPatchIndex; ++i) {
        char name[4096];
        snprintf(name, sizeof name, "%s/%d.patch", gSourcePath, i);
        temporaries.push_back(name);
      }
      std::vector<const char*> temporary_names;
      for (const std::string& t : temporaries) temporary_names.push_back(t.c_str());
      char journal[4096];
      UpdatePath("update.journal", journal);
      changing = true;
      outcome = changes_begin(journal, package.c_str(), paths.data(), paths.size(),
                              temporary_names.data(), temporary_names.size(), &sStopSignal);
      if (outcome == kErrInterrupted) list.Stopped();  // logs which signal
      if (outcome == 0) outcome = list.Execute();
      LogFlush();
      // Past the last action a stop request still undoes the run: it asked
      // not to be left with an update that it may not have wanted.
      if (outcome == 0 && list.Stopped()) outcome = kErrInterrupted;
      if (outcome == 0) outcome = changes_commit();
      list.Finish(outcome);
    }
    // The list goes (and with it the temporary patch files) while the
    // journal that names them is still there.
  }
  // After the commit mark the new release stands whatever the clean-up
  // meets; a journal that still has work in it stays for the next start.
  if (changing && changes_end(outcome) != 0) *keep_journal = true;
  LogFlush();
  // The actions point into the text: it goes after the list.
  free(text);
  return outcome;
}

}  // namespace

int ParseManifest(char* text, ActionList* list) {
  char* cursor = text;
  while (char* line = mstrtok(kNL, &cursor)) {
    if (line[0] == '#') continue;
    char* keyword = mstrtok(kWhitespace, &line);
    if (!keyword) return kErrSyntax;
    Action* action = NewAction(keyword);
    if (!action) return kErrSyntax;
    if (int rv = action->Parse(line)) {
      delete action;
      return rv;
    }
    list->Append(action);
  }
  return 0;
}

void InstallStopHandlers() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = OnStopSignal;
  // Calls under way finish: the run stops at the next action boundary.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) sigaction(signo, &action, nullptr);
}

bool StopRequested() { return sStopSignal != 0; }

int PackageIdentity(const char* path, std::string* identity) {
  if (sodium_init() < 0) {
    LogPrintf("sodium_init failed\n");
    return kErrRead;
  }
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    LogPrintf("open failed: %d (%s)\n", errno, path);
    return kErrRead;
  }
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES);
  unsigned char buf[65536];
  for (;;) {
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      LogPrintf("read failed: %d (%s)\n", errno, path);
      close(fd);
      return kErrRead;
    }
    if (got == 0) break;
    crypto_generichash_update(&state, buf, static_cast<unsigned long long>(got));
  }
  close(fd);
  unsigned char hash[crypto_generichash_BYTES];
  crypto_generichash_final(&state, hash, sizeof hash);
  char hex[2 * sizeof hash + 1];
  sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
  *identity = hex;
  return 0;
}

bool CheckAlreadyApplied(UpdateRun* run) {
  if (run->start_code != 0) return false;
  char path[4096];
  UpdatePath("update.journal", path);
  if (Exists(path)) return false;
  std::string applied;
  if (!ReadSmallFile("update.applied", &applied) || applied.empty() || applied.back() != '\n') {
    return false;
  }
  applied.pop_back();
  UpdatePath("update.qar", path);
  if (PackageIdentity(path, &run->package) != 0) {
    run->package.clear();
    return false;
  }
  return applied == run->package;
}

namespace {

// After the recovery of a run that had committed: whether the package in the
// update directory is still to be applied. It is not when there is none, or
// when it is the package that run applied; then the run's success is what
// this one records. Another package is applied as usual, but not over a run
// whose clean-up is unfinished (kErrWrite).
int AfterCompletedRun(const Recovery& recovery, UpdateRun* run, bool* done) {
  char path[4096];
  UpdatePath("update.qar", path);
  *done = true;
  if (!Exists(path)) return 0;
  if (run->package.empty()) {
    if (int rv = PackageIdentity(path, &run->package)) return rv;
  }
  if (run->package == recovery.package) return 0;
  *done = false;
  LogPrintf("recovery: update.qar is not the package of the interrupted run\n");
  if (!recovery.settled) {
    LogPrintf("update.qar is not applied while the interrupted run is not cleaned up\n");
    return kErrWrite;
  }
  return 0;
}

}  // namespace

int RunUpdate(UpdateRun* run) {
  char path[4096];
  if (run->already_applied) {
    // A second start on a package that is in place already (two updaters on
    // one update directory, or one started again): the earlier run's status
    // and log stand, this run only adds to the log.
    LogPrintf("update.qar was applied by an earlier run; nothing to do\n");
    std::string status;
    if (!ReadSmallFile("update.status", &status) || status != "succeeded\n") WriteStatus(0);
    LogPrintf("succeeded\n");
    LogFlush();
    return 0;
  }
  // A status from an earlier run must not stand for this one, whatever
  // becomes of it; nor the record of the package that run applied.
  for (const char* name :
       {"update.status", "update.status.tmp", "update.applied", "update.applied.tmp"}) {
    UpdatePath(name, path);
    unlink(path);
  }

  int outcome = run->start_code;
  if (outcome == kErrBusy) {
    LogPrintf("another updater is working on this installation; nothing was done\n");
  }
  bool completed = false;
  bool keep_journal = false;
  if (outcome == 0) {
    // Recovery first: the installation may be half changed by a run that was
    // cut off, and nothing else may happen before it is whole again.
    UpdatePath("update.journal", path);
    Recovery recovery;
    outcome = recover_changes(path, &recovery);
    if (outcome != 0 || !recovery.settled) keep_journal = true;
    if (outcome == 0 && recovery.result == kRecoveryCompleted) {
      outcome = AfterCompletedRun(recovery, run, &completed);
    }
  }
  if (outcome == 0 && !completed) {
    ActionList none;
    none.mStop = &sStopSignal;
    if (none.Stopped()) outcome = kErrInterrupted;
  }
  if (outcome == 0 && !completed) {
    UpdatePath("update.qar", path);
    outcome = gArchiveReader.Open(path);
    if (outcome == 0 && run->package.empty()) outcome = PackageIdentity(path, &run->package);
    if (outcome == 0) outcome = ApplyPackage(run->package, &keep_journal);
    gArchiveReader.Close();
  }
  if (outcome == 0) {
    LogPrintf("succeeded\n");
  } else {
    LogPrintf("failed: %d\n", outcome);
  }
  LogFlush();
  // Which package stands, beside the status that says so, so that a second
  // start on it does not apply it once more. Written before the journal
  // goes: a run cut off before that is completed and recorded again by the
  // next start. A success whose status or record cannot be written keeps its
  // journal, which has committed, for the same reason: the next start
  // completes the run once more and records it, rather than applying the
  // package again over its own result.
  const bool recorded = WriteStatus(outcome) == 0;
  bool remembered = true;
  if (recorded && outcome == 0 && !run->package.empty()) {
    remembered = ReplaceFile("update.applied", (run->package + "\n").c_str()) == 0;
  }
  if (outcome == 0 && !(recorded && remembered)) keep_journal = true;
  // The journal goes only now: a run cut off before its status was written
  // is settled again, and recorded, by the next start. A journal that could
  // not be settled stays for the next start.
  if (outcome != kErrBusy && !keep_journal) {
    UpdatePath("update.journal", path);
    changes_forget(path);
  }
  return outcome;
}

void* UpdateThreadFunc(void* arg) {
  UpdateRun* run = static_cast<UpdateRun*>(arg);
  UpdateRun none;
  if (!run) run = &none;
  run->outcome = RunUpdate(run);
  LogPrintf("calling QuitProgressUI\n");
  LogFlush();
  QuitProgressUI();
  return nullptr;
}

namespace {

// Waits for an exclusive lock on the directory, up to the deadline.
int LockDirectory(const char* dir, int64_t deadline_ms, int* fd_out) {
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return kErrRead;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      *fd_out = fd;
      return 0;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec * 1000LL + now.tv_nsec / 1000000 >= deadline_ms) break;
    usleep(50000);
  }
  close(fd);
  return kErrBusy;
}

}  // namespace

int LockRun(int timeout_ms, RunLocks* locks) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t deadline = now.tv_sec * 1000LL + now.tv_nsec / 1000000 + timeout_ms;
  // The update directory first, so that a second updater on it writes
  // nothing there; then the installation, which two update directories may
  // share. One lock when both are the same directory: a second flock of it
  // through another descriptor would wait for ourselves.
  int rv = LockDirectory(gSourcePath, deadline, &locks->update_fd);
  if (rv != 0) return rv;
  struct stat update_st, install_st;
  if (fstat(locks->update_fd, &update_st) == 0 && stat(".", &install_st) == 0 &&
      update_st.st_dev == install_st.st_dev && update_st.st_ino == install_st.st_ino) {
    return 0;
  }
  return LockDirectory(".", deadline, &locks->install_fd);
}
