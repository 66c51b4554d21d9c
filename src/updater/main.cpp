// The updater's entry point: command line, wait for the caller, the update
// run on a worker thread while the main thread shows the progress window,
// then the relaunch of the application.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "progress/progressui.h"
#include "updater/updater.h"
#include "updater/waitproc.h"

int main(int argc, char** argv) {
  InitProgressUI(&argc, &argv);

  if (argc < 2) {
    fputs("Usage: updater <dir-path> [parent-pid [working-dir callback args...]]\n", stderr);
    return 1;
  }

  if (argc >= 3) WaitForProcess(atoi(argv[2]), kCallerWaitTimeoutMs);

  gSourcePath = argv[1];
  LogInit();

  pthread_t worker;
  if (pthread_create(&worker, nullptr, UpdateThreadFunc, nullptr) == 0) {
    ShowProgressUI();
    pthread_join(worker, nullptr);
  }

  LogFinish();

  if (argc > 4) {
    // putenv keeps the pointer: the strings must live as long as the process.
    static char kNoRestart[] = "NO_EM_RESTART=";
    static char kLaunched[] = "QUP_LAUNCHED_CHILD=1";
    putenv(kNoRestart);
    putenv(kLaunched);
    if (chdir(argv[3]) != 0) {
      // The application is started even so, from where the updater stands.
    }
    execv(argv[4], argv + 4);
  }
  return 0;
}
