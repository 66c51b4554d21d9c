#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testutil.h"
#include "updater/waitproc.h"

namespace qup_test {
namespace {

pid_t Spawn(const char* seconds) {
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sleep", "sleep", seconds, static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Our own child is waited for with waitpid, which also reaps it.
TEST(WaitForProcess, ReapsAChild) {
  pid_t pid = Spawn("0.2");
  ASSERT_GT(pid, 0);
  WaitForProcess(pid, 5000);
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
}

// A process that outlives the bound is given up on; it is not harmed.
TEST(WaitForProcess, GivesUpAfterTheBound) {
  pid_t grandchild_holder = fork();
  if (grandchild_holder == 0) {
    // Not our child: waitpid fails, and only the bound ends the wait.
    execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(grandchild_holder, 0);
  // Waiting on our own child would reap it; ask from a child process instead,
  // to which the sleeper is a sibling.
  pid_t waiter = fork();
  if (waiter == 0) {
    WaitForProcess(grandchild_holder, 300);
    _exit(kill(grandchild_holder, 0) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(waiter, &status, 0), waiter);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);  // the sleeper was still alive when the wait ended
  kill(grandchild_holder, SIGKILL);
  waitpid(grandchild_holder, nullptr, 0);
}

// A sibling that exits and stays a zombie (nobody reaps it) ends the wait.
TEST(WaitForProcess, ZombieCountsAsEnded) {
  pid_t sleeper = Spawn("0.3");
  ASSERT_GT(sleeper, 0);
  pid_t waiter = fork();
  if (waiter == 0) {
    int64_t start = NowMs();
    WaitForProcess(sleeper, 20000);
    // Ended by the exit, long before the bound.
    _exit(NowMs() - start < 10000 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(waiter, &status, 0), waiter);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  int sleeper_status = 0;
  // The sleeper has ended (the waiter returned before the 20 s bound) and is
  // still unreaped: WNOHANG finds it at once.
  EXPECT_EQ(waitpid(sleeper, &sleeper_status, WNOHANG), sleeper);
}

}  // namespace
}  // namespace qup_test
