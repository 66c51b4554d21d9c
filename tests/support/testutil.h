// Scratch directories, files and child processes for the tests.
#ifndef QUP_TESTS_SUPPORT_TESTUTIL_H_
#define QUP_TESTS_SUPPORT_TESTUTIL_H_

#include <stdint.h>
#include <sys/types.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace qup_test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes away.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return mPath; }
  std::string operator/(const std::string& rel) const { return mPath + "/" + rel; }

 private:
  std::string mPath;
};

// Writes data to path (parent directories made) and sets its mode.
void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644);
// The whole file; sets *ok (when given) to whether it could be read.
std::string ReadFile(const std::string& path, bool* ok = nullptr);
bool Exists(const std::string& path);
// Permission bits (07777), or -1 when the path does not exist.
int ModeOf(const std::string& path);
// Names of the entries of a directory, sorted, without "." and "..".
std::vector<std::string> ListDir(const std::string& path);
// Everything under root (root itself not included), by path relative to root:
// kind, permission bits, owner and group, and a file's contents or a link's
// target; links are never followed. Two states compare equal only when nothing
// under root changed.
std::map<std::string, std::string> TreeState(const std::string& root);
// Removes a tree; no error when it is missing.
void RemoveTree(const std::string& path);

struct ArchiveItem {
  std::string name;
  std::string data;
  uint32_t mode = 0644;
};
// Writes a complete archive with the project's writer; fails the test on error.
void WriteArchive(const std::string& path, const std::vector<ArchiveItem>& items);

struct RunOptions {
  std::string cwd;                       // empty: the test's own
  std::vector<std::string> env;          // NAME=value added to (or replacing in) the environment
  std::vector<std::string> unset_env;    // names removed from the environment
  int timeout_ms = 60000;                // the child is killed (SIGKILL) after this
  // Another signal sent at timeout_ms instead; SIGKILL follows only if the
  // child is still there 30 seconds later.
  int timeout_signal = 9;
  uid_t uid = 0;                         // non-zero: drop to this user and group
  gid_t gid = 0;
  std::string stdin_data;                // written to the child's standard input
  // >= 0: the child's RLIMIT_FSIZE in bytes, with SIGXFSZ ignored so that a
  // write past it fails with EFBIG instead of killing the child.
  long long file_size_limit = -1;
  // >= 0: the child's RLIMIT_NOFILE (soft and hard), the most descriptors it
  // may hold open.
  long open_files_limit = -1;
};

struct RunResult {
  int exit_code = -1;  // -1 when the child did not exit normally
  int signal = 0;      // the signal that ended it, if any
  bool timed_out = false;  // also: timeout_signal was sent
  std::string out;
  std::string err;
  long max_rss_kb = 0;  // the child's peak resident memory (getrusage)
};

// Runs argv[0] (a path) with the arguments; captures both output streams.
RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options = RunOptions());

// First statement of a test that needs root (to run a program as another
// user, give files to other owners, mount): without root the test is skipped
// and says why, instead of failing on a permission it was never given.
#define QUP_REQUIRE_ROOT(why) \
  if (geteuid() != 0)         \
  GTEST_SKIP() << "needs root to " << why << " (running as uid " << geteuid() << ")"

// The uid and gid of an unprivileged account ("nobody"), for permission tests.
uid_t NobodyUid();
gid_t NobodyGid();

// Milliseconds on the monotonic clock.
int64_t NowMs();

}  // namespace qup_test

#endif  // QUP_TESTS_SUPPORT_TESTUTIL_H_
