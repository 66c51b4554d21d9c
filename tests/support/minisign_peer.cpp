#include "minisign_peer.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qup_test {

const char* MinisignPath() {
  return QUP_MINISIGN_PATH;
}

void MinisignGenerate(const std::string& dir, const std::string& name, MinisignKeyFiles* out) {
  out->pub = dir + "/" + name + ".pub";
  out->secret = dir + "/" + name + ".key";
  RunResult r = RunProgram({MinisignPath(), "-G", "-W", "-f", "-p", out->pub, "-s", out->secret});
  ASSERT_EQ(r.exit_code, 0) << "minisign -G failed: " << r.out << r.err;
}

void MinisignSign(const MinisignKeyFiles& key, const std::string& file, const std::string& sig,
                  const std::string& trusted_comment, bool legacy) {
  std::vector<std::string> argv = {MinisignPath(), "-S", "-s", key.secret, "-m",
                                   file,           "-x", sig,  "-t",       trusted_comment};
  if (legacy) argv.push_back("-l");
  RunResult r = RunProgram(argv);
  ASSERT_EQ(r.exit_code, 0) << "minisign -S failed: " << r.out << r.err;
}

RunResult RunWithTerminal(const std::vector<std::string>& argv, const std::string& answer,
                          const std::vector<std::string>& env) {
  RunResult result;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) {
    ADD_FAILURE() << "forkpty failed: " << strerror(errno);
    return result;
  }
  if (pid == 0) {
    for (const std::string& e : env) putenv(strdup(e.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  size_t answeredAt = 0;
  const int64_t deadline = NowMs() + 120000;
  for (;;) {
    struct pollfd p = {master, POLLIN, 0};
    const int64_t left = deadline - NowMs();
    if (left <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    const int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[4096];
    const ssize_t got = read(master, buf, sizeof buf);
    if (got <= 0) break;  // EIO: the child closed the terminal
    result.out.append(buf, static_cast<size_t>(got));
    const std::string& o = result.out;
    if (o.size() >= 2 && o.compare(o.size() - 2, 2, ": ") == 0 && o.size() != answeredAt) {
      answeredAt = o.size();
      const std::string line = answer + "\n";
      if (write(master, line.data(), line.size()) < 0) ADD_FAILURE() << "cannot type";
    }
  }
  close(master);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

void MinisignGenerateEncrypted(const std::string& dir, const std::string& name,
                               const std::string& password, MinisignKeyFiles* out) {
  out->pub = dir + "/" + name + ".pub";
  out->secret = dir + "/" + name + ".key";
  RunResult r =
      RunWithTerminal({MinisignPath(), "-G", "-f", "-p", out->pub, "-s", out->secret}, password);
  ASSERT_EQ(r.exit_code, 0) << "minisign -G failed: " << r.out;
}

RunResult MinisignVerify(const std::string& pub, const std::string& file, const std::string& sig) {
  return RunProgram({MinisignPath(), "-V", "-p", pub, "-m", file, "-x", sig});
}

}  // namespace qup_test
