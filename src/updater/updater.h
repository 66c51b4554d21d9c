// The update run: archive, manifest, the three passes over the actions, the
// outcome in the log and the status file. Program-wide state that the
// actions share lives with them (log.h, actions.h).
#ifndef QUP_UPDATER_UPDATER_H_
#define QUP_UPDATER_UPDATER_H_

#include <string>

#include "updater/actionlist.h"

// Cuts the manifest text into lines and appends one action per line. Returns
// 0, or the first code: kErrSyntax for a blank line or an unknown keyword, or
// the code of an action's Parse.
int ParseManifest(char* text, ActionList* list);

// How long a second updater waits for the installation or the update
// directory before it gives up with kErrBusy.
constexpr int kLockWaitTimeoutMs = 10000;

// The exclusive locks of a run (flock on the directories themselves), held
// until the process ends or replaces itself.
struct RunLocks {
  int update_fd = -1;   // >= 0: the update directory is this run's
  int install_fd = -1;  // the installation (the working directory)
};
// Locks the update directory, then the installation, waiting up to
// timeout_ms in all: 0, or kErrBusy (kErrRead when a directory cannot be
// opened). Nothing may be written to the update directory without its lock.
int LockRun(int timeout_ms, RunLocks* locks);

// SIGTERM, SIGINT and SIGHUP no longer end the process: they ask the run to
// stop at the next action boundary, roll back and report kErrInterrupted.
void InstallStopHandlers();
bool StopRequested();

// What main hands the worker, and what it gets back.
struct UpdateRun {
  int start_code = 0;  // non-zero: fail with it at once (kErrBusy)
  // update.qar is the package that an earlier run applied with success, and
  // nothing is left to recover: the run changes nothing and keeps that run's
  // status and log.
  bool already_applied = false;
  std::string package;  // the identity of update.qar, once known
  int outcome = 0;
};

// The identity of a package file: a hash of its bytes (libsodium's
// generichash) in hex. 0, or kErrRead (logged).
int PackageIdentity(const char* path, std::string* identity);

// Whether update.qar is the package named by "update.applied", which a run
// writes after its success, and no journal is left; sets run->package when it
// could tell. Called before the log is opened, which such a run appends to.
bool CheckAlreadyApplied(UpdateRun* run);

// The update run: status removed, recovery of a run that was cut off, then
// archive, manifest, the three passes, log and status file. Returns its
// outcome.
int RunUpdate(UpdateRun* run);

// The worker thread's body: RunUpdate, then the quit request to the progress
// window. arg is an UpdateRun, or null.
void* UpdateThreadFunc(void* arg);

#endif  // QUP_UPDATER_UPDATER_H_
