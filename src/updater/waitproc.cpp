#include "updater/waitproc.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// A zombie still answers kill(pid, 0); it has exited all the same.
bool ProcessAlive(pid_t pid) {
  if (kill(pid, 0) != 0 && errno == ESRCH) return false;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = fopen(path, "r");
  if (!f) return true;  // no /proc: trust kill
  char buf[512];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = '\0';
  // The state follows the command name, which is in parentheses and may
  // itself hold ") ".
  const char* close_paren = strrchr(buf, ')');
  return !(close_paren && close_paren[1] == ' ' && (close_paren[2] == 'Z' || close_paren[2] == 'X'));
}

}  // namespace

void WaitForProcess(pid_t pid, int timeout_ms) {
  if (pid <= 0) return;
  int status;
  if (waitpid(pid, &status, 0) >= 0) return;

  long deadline = NowMs() + timeout_ms;
#ifdef SYS_pidfd_open
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    // A pidfd becomes readable when the process exits, reaped or not.
    for (;;) {
      long left = deadline - NowMs();
      if (left <= 0) break;
      pollfd pfd = {pidfd, POLLIN, 0};
      int r = poll(&pfd, 1, static_cast<int>(left));
      if (r > 0 || (r < 0 && errno != EINTR)) break;
    }
    close(pidfd);
    return;
  }
  if (errno == ESRCH) return;
#endif
  while (ProcessAlive(pid) && NowMs() < deadline) usleep(20000);
}
