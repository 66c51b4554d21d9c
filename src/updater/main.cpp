// The updater's entry point: command line, wait for the caller, the update
// run on a worker thread while the main thread shows the progress window,
// then the relaunch of the application.
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "common/errors.h"
#include "progress/progressui.h"
#include "updater/log.h"
#include "updater/updater.h"
#include "updater/waitproc.h"

int main(int argc, char** argv) {
  InitProgressUI(&argc, &argv);

  static const char kUsage[] =
      "Usage: updater <dir-path> [parent-pid [working-dir callback args...]]\n";
  if (argc < 2) {
    fputs(kUsage, stderr);
    return 1;
  }
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    fputs(kUsage, stdout);
    fputs(
        "\n"
        "Applies the update package <dir-path>/update.qar to the installation in the\n"
        "current directory. With parent-pid, first waits (up to 10 seconds) for that\n"
        "process to end; with working-dir and a callback, starts the callback with its\n"
        "arguments in working-dir afterwards. The outcome is written to\n"
        "<dir-path>/update.status (\"succeeded\" or \"failed: <code>\") and the steps to\n"
        "<dir-path>/update.log. The exit status is 0 whatever the outcome.\n",
        stdout);
    return 0;
  }

  if (argc >= 3) WaitForProcess(atoi(argv[2]), kCallerWaitTimeoutMs);

  gSourcePath = argv[1];
  RunLocks locks;
  UpdateRun run;
  run.start_code = LockRun(kLockWaitTimeoutMs, &locks);
  if (run.start_code == kErrBusy && locks.update_fd < 0) {
    // The log and the status in that directory are the other updater's.
    fprintf(stderr, "updater: another updater is using %s; nothing was done\n", gSourcePath);
    return 0;
  }
  // A directory that cannot be opened holds no log or status to protect; the
  // run fails on it as it always did.
  if (run.start_code == kErrRead) run.start_code = 0;
  InstallStopHandlers();
  run.already_applied = CheckAlreadyApplied(&run);
  LogInit(run.already_applied);

  pthread_t worker;
  int err = pthread_create(&worker, nullptr, UpdateThreadFunc, &run);
  if (err == 0) {
    ShowProgressUI();
    pthread_join(worker, nullptr);
  } else {
    // The application has already gone away expecting its update: without a
    // second thread there is no window, but the update still runs and leaves
    // its status like any other run.
    LogPrintf("pthread_create failed: %d; updating without a window\n", err);
    UpdateThreadFunc(&run);
  }

  // A run stopped by a signal was asked to end, not to start the
  // application again.
  if (argc > 4 && run.outcome != kErrInterrupted) {
    // putenv keeps the pointer: the strings must live as long as the process.
    static char kNoRestart[] = "NO_EM_RESTART=";
    static char kLaunched[] = "QUP_LAUNCHED_CHILD=1";
    putenv(kNoRestart);
    putenv(kLaunched);
    if (chdir(argv[3]) != 0) {
      // The application is started even so, from where the updater stands.
    }
    // The log stays open (close-on-exec) until the exec has worked, so that a
    // failed one can still be told; it is complete in its file before that.
    LogFlush();
    execv(argv[4], argv + 4);
    // Nobody else will learn that the application did not come back: say so
    // on standard error and at the end of the log.
    int exec_errno = errno;
    fprintf(stderr, "updater: cannot start %s: %s\n", argv[4], strerror(exec_errno));
    LogPrintf("execv failed: %d (%s)\n", exec_errno, argv[4]);
  }
  LogFinish();
  return 0;
}
