// Waiting for the process that started the updater.
#ifndef QUP_UPDATER_WAITPROC_H_
#define QUP_UPDATER_WAITPROC_H_

#include <sys/types.h>

// How long the updater waits for a caller that is not its child.
constexpr int kCallerWaitTimeoutMs = 10000;

// Waits until process pid has ended: first with waitpid, which works only for
// a child; when that fails (the caller is usually the updater's parent), until
// the process exits, even if nobody reaps it, or timeout_ms have passed.
// Returns at once for a pid of 0 or less and for a process that no longer exists.
void WaitForProcess(pid_t pid, int timeout_ms);

#endif  // QUP_UPDATER_WAITPROC_H_
