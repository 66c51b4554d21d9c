// The updater's entry point: command line, wait for the caller, the update
// run on a worker thread while the main thread shows the progress window,
// then the relaunch of the application.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "progress/progressui.h"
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

  if (strlen(argv[1]) > 4095 - kUpdateFileNameRoom) {
    fprintf(stderr,
            "updater: the path of the update directory is too long (%zu characters; at most %zu)\n",
            strlen(argv[1]), 4095 - kUpdateFileNameRoom);
    fputs(kUsage, stderr);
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
