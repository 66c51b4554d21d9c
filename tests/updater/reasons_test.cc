// Failures whose log line tells the reason, not only the code: a call made to
// fail by the preloaded fault shim, or a limit or permission that makes it
// fail for real. Also the driver's answers to a thread or an exec that fails.
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "update_fixture.h"

namespace qup_test {
namespace {

class ReasonTest : public UpdateTest {
 protected:
  // Runs the updater with the shim failing the at-th call of class ops on
  // paths (path endings with "$") with errno err.
  // link_errno: every hard link fails with it, so that backups are copies.
  RunResult RunWithFault(const std::string& ops, const std::string& paths, int err,
                         std::vector<std::string> extra = {}, int link_errno = 0) {
    RunOptions options;
    options.env = {"LD_PRELOAD=" + std::string(QUP_FAULT_SHIM_PATH),
                   "QUP_FAULT_OPS=" + ops,
                   "QUP_FAULT_PATHS=" + paths,
                   "QUP_FAULT_AT=1",
                   "QUP_FAULT_ERRNO=" + std::to_string(err),
                   "QUP_FAULT_REPORT=" + (mScratch / "report")};
    if (link_errno) options.env.push_back("QUP_FAULT_LINK_ERRNO=" + std::to_string(link_errno));
    const char* asan = getenv("ASAN_OPTIONS");
    options.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                          ":verify_asan_link_order=0");
    RunResult r = RunUpdater(extra, options);
    EXPECT_NE(ReadFile(mScratch / "report").find("fault 1 "), std::string::npos)
        << "the fault was not met: " << ReadFile(mScratch / "report");
    return r;
  }
};

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(ReasonTest, FailedCallsAreLoggedWithTheirErrno) {
  struct Case {
    const char* what;
    std::string manifest;
    const char* ops;
    const char* paths;
    int err;
    std::string status;
    std::string line;  // expected in the log; "@" stands for the update directory
    int link_errno = 0;  // hard links fail with it: backups are copies
  } cases[] = {
      {"no descriptor for the file to patch", "patch \"t.p\" \"target\"\n", "open", "target$",
       EMFILE, "failed: 6\n", "open failed: 24 (target)\n"},
      {"no descriptor for the patch file", "patch \"t.p\" \"target\"\n", "open", "0.patch$", EMFILE,
       "failed: 7\n", "open failed: 24 (@/0.patch)\n"},
      {"patch file whose close fails", "patch \"t.p\" \"target\"\n", "close", "0.patch$", EIO,
       "failed: 7\n", "close failed: 5 (@/0.patch)\n"},
      {"manifest copy that cannot be created", "patch \"t.p\" \"target\"\n", "open",
       "update.manifest$", EACCES, "failed: 6\n", "open failed: 13 (@/update.manifest)\n"},
      {"backup copy whose mode cannot be set", "add \"target\"\n", "chmod", "target.qup-backup$",
       EPERM, "failed: 7\n", "chmod failed: 1 (target.qup-backup)\n", EXDEV},
      {"backup link that cannot be made", "add \"target\"\n", "hardlink", "target.qup-backup$", EIO,
       "failed: 7\n", "link failed: 5 (target.qup-backup)\n"},
      {"backup link to a file that is gone", "add \"target\"\n", "hardlink", "target.qup-backup$",
       ENOENT, "failed: 6\n", "copy_file: failed to open or stat: -1,target,2\n"},
      {"restored file whose mode cannot be set", "add \"target\"\nadd \"missing\"\n", "chmod",
       "target$", EPERM, "failed: 6\n", "chmod failed: 1 (target)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(Install("target"), "old");
    Package(c.manifest, {{"t.p", MakePatch("old", "new"), 0644}, {"target", "new", 0644}});
    RunWithFault(c.ops, c.paths, c.err, {}, c.link_errno);
    EXPECT_EQ(Status(), c.status);
    std::string line = c.line;
    if (line.find('@') != std::string::npos) line.replace(line.find('@'), 1, UpdateDir());
    EXPECT_TRUE(Has(Log(), line)) << Log();
    EXPECT_EQ(ReadFile(Install("target")), "old");
    RemoveTree(mScratch / "report");
  }
}

// A new file or directory that the user may not create: the log names the
// file and EACCES, not only a backup that was never there.
TEST_F(ReasonTest, NewFileWithoutPermissionIsLoggedAsSuch) {
  struct Case {
    const char* path;
    const char* line;
  } cases[] = {
      {"new", "extract failed: 7,13 (new)\n"},
      {"sub/new", "mkdir failed: 13 (sub/new)\n"},
  };
  ASSERT_EQ(chown(UpdateDir().c_str(), NobodyUid(), NobodyGid()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Package(std::string("add \"") + c.path + "\"\n", {{c.path, "x", 0644}});
    RunOptions options;
    options.uid = NobodyUid();
    options.gid = NobodyGid();
    RunUpdater({}, options);
    EXPECT_EQ(Status(), "failed: 7\n");
    EXPECT_TRUE(Has(Log(), std::string("EXECUTE ADD ") + c.path + "\n" + c.line)) << Log();
    EXPECT_EQ(ListDir(InstallDir()), std::vector<std::string>{".keep"});
  }
}

// Without a second thread the update still runs, writes its status and the
// application is started again. A user of its own, allowed one process,
// cannot create threads.
TEST_F(ReasonTest, UpdateRunsWhenNoThreadCanBeStarted) {
  const uid_t kLoneUser = 61234;
  Package("add \"a\"\n", {{"a", "new a", 0644}});
  for (const std::string& dir : {InstallDir(), UpdateDir()}) {
    ASSERT_EQ(chown(dir.c_str(), kLoneUser, kLoneUser), 0);
  }
  std::string marker = mScratch / "relaunched";
  ASSERT_EQ(chmod(mScratch.path().c_str(), 0777), 0);
  RunOptions options;
  options.uid = kLoneUser;
  options.gid = kLoneUser;
  options.cwd = InstallDir();
  options.unset_env = {"DISPLAY"};
  options.timeout_ms = 30000;
  RunResult r = RunProgram({"/usr/bin/prlimit", "--nproc=1", QUP_UPDATER_PATH, UpdateDir(), "0",
                            mScratch.path(), "/bin/sh", "-c", "echo > " + marker},
                           options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Has(Log(), "pthread_create failed: 11; updating without a window\n")) << Log();
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_EQ(ReadFile(Install("a")), "new a");
  EXPECT_TRUE(Exists(marker));
}

TEST_F(ReasonTest, FailedRelaunchIsReported) {
  Package("add \"a\"\n", {{"a", "new a", 0644}});
  std::string app = mScratch / "no-such-app";
  RunResult r = RunUpdater({"0", mScratch.path(), app});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "updater: cannot start " + app + ": No such file or directory\n");
  std::string log = Log();
  EXPECT_TRUE(Has(log, "succeeded\ncalling QuitProgressUI\nexecv failed: 2 (" + app + ")\n"))
      << log;
  EXPECT_EQ(Status(), "succeeded\n");
}

}  // namespace
}  // namespace qup_test
