// The update driver through the real binary: command line, outcomes with
// their log and status texts, the manifest grammar, the relaunch and the wait.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "update_fixture.h"

namespace qup_test {
namespace {

const char kUsage[] = "Usage: updater <dir-path> [parent-pid [working-dir callback args...]]\n";

TEST(UpdaterCommandLine, NoArgumentPrintsUsageAndExitsOne) {
  ScratchDir scratch;
  RunOptions options;
  options.cwd = scratch.path();
  options.unset_env = {"DISPLAY"};
  RunResult r = RunProgram({QUP_UPDATER_PATH}, options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, kUsage);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(ListDir(scratch.path()).empty());
}

TEST(UpdaterCommandLine, ToolkitOptionsAreTakenOutFirst) {
  // A display option alone is not an update directory.
  RunOptions options;
  options.unset_env = {"DISPLAY"};
  RunResult r = RunProgram({QUP_UPDATER_PATH, "--display=:999"}, options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, kUsage);
}

TEST(UpdaterCommandLine, HelpPrintsUsageAndExitsZero) {
  ScratchDir scratch;
  RunOptions options;
  options.cwd = scratch.path();
  options.unset_env = {"DISPLAY"};
  RunResult r = RunProgram({QUP_UPDATER_PATH, "--help"}, options);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.rfind(kUsage, 0), 0u) << r.out;
  EXPECT_NE(r.out.find("update.status"), std::string::npos);
  EXPECT_TRUE(ListDir(scratch.path()).empty());
}

using DriverTest = UpdateTest;

TEST_F(DriverTest, MissingArchiveFailsWithReadError) {
  RunResult r = RunUpdater();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(Status(), "failed: 6\n");
  EXPECT_EQ(Log(), "failed: 6\ncalling QuitProgressUI\n");
}

TEST_F(DriverTest, ArchiveWithoutManifestLeavesEmptyCopy) {
  WriteArchive(Update("update.qar"), {{"other", "x", 0644}});
  RunUpdater();
  EXPECT_EQ(Status(), "failed: 6\n");
  bool ok = false;
  EXPECT_EQ(ReadFile(Update("update.manifest"), &ok), "");
  EXPECT_TRUE(ok);
}

TEST_F(DriverTest, SuccessWritesTenByteStatus) {
  Package("add \"a.txt\"\n", {{"a.txt", "hello", 0644}});
  RunResult r = RunUpdater();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_EQ(ReadFile(Install("a.txt")), "hello");
  EXPECT_EQ(ReadFile(Update("update.manifest")), "add \"a.txt\"\n");
  EXPECT_EQ(Log(),
            "PREPARE ADD a.txt\n"
            "EXECUTE ADD a.txt\n"
            "FINISH ADD a.txt\n"
            "remove failed: -1,2 (a.txt.qup-backup)\n"
            "succeeded\n"
            "calling QuitProgressUI\n");
}

// A directory stands where the status file goes. The run still ends as
// usual: the outcome in the log, the quit request made (without it main would
// never get past the window to the relaunch), and the directory left as it
// was, with no status written under another name.
TEST_F(DriverTest, StatusFileThatCannotBeCreated) {
  Package("remove \"gone\"\n");
  ASSERT_EQ(mkdir(Update("update.status").c_str(), 0755), 0);
  const std::string marker = mScratch / "relaunched";
  RunResult r = RunUpdater({"0", InstallDir(), "/bin/sh", "-c", "touch " + marker});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string log = Log();
  const std::string end = "succeeded\ncalling QuitProgressUI\n";
  EXPECT_TRUE(log.size() >= end.size() &&
              log.compare(log.size() - end.size(), end.size(), end) == 0)
      << log;
  EXPECT_TRUE(Exists(marker));
  struct stat st;
  ASSERT_EQ(stat(Update("update.status").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(ListDir(Update("update.status")), std::vector<std::string>());
  for (const std::string& name : ListDir(UpdateDir())) {
    EXPECT_TRUE(name == "update.status" || name.find("status") == std::string::npos) << name;
  }
}

// Manifests whose outcome is decided by the grammar alone. "remove" of a
// missing file always succeeds, which makes it a harmless line.
TEST_F(DriverTest, ManifestGrammar) {
  struct Case {
    std::string manifest;
    std::string status;
    std::string log_has;
  } cases[] = {
      {"", "failed: 8\n", "empty action list\nfailed: 8\n"},
      {"# only a comment\n\n\r\n# another\n", "failed: 8\n", "empty action list\n"},
      {"remove \"x\"\r\nremove \"y\"\r\n", "succeeded\n", "PREPARE REMOVE y\n"},
      {"remove \"x\"\n\n\n\nremove \"y\"", "succeeded\n", "EXECUTE REMOVE y\n"},
      {"remove \"x\"\rremove \"y\"", "succeeded\n", "FINISH REMOVE y\n"},
      {" \t \nremove \"x\"\n", "failed: 5\n", "failed: 5\n"},
      {" # not a comment\n", "failed: 5\n", "failed: 5\n"},
      {"ADD \"x\"\n", "failed: 5\n", "failed: 5\n"},
      {"rename \"x\"\n", "failed: 5\n", "failed: 5\n"},
      {"remove\n", "failed: 5\n", "failed: 5\n"},
      {"remove \n", "failed: 5\n", "failed: 5\n"},
      {"remove \"x\"\nbogus\n", "failed: 5\n", "failed: 5\n"},
      {std::string("remove \"x\"\n\0bogus\n", 18), "succeeded\n", "PREPARE REMOVE x\n"},
      // Two blanks: the second blank is the file name.
      {"remove  \"x\"\n", "succeeded\n", "PREPARE REMOVE  \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("manifest: " + c.manifest);
    Package(c.manifest);
    RunUpdater();
    EXPECT_EQ(Status(), c.status);
    std::string log = Log();
    EXPECT_NE(log.find(c.log_has), std::string::npos) << log;
    EXPECT_EQ(log.find("FINISH") != std::string::npos, c.status == "succeeded\n") << log;
  }
}

TEST_F(DriverTest, FailedExecuteStopsAndFinishesEveryAction) {
  WriteFile(Install("keep"), "old");
  Package(
      "remove \"r1\"\n"
      "add \"a1\"\n"
      "add \"missing-item\"\n"
      "add \"a2\"\n"
      "remove \"keep\"\n",
      {{"a1", "1", 0644}, {"a2", "2", 0644}});
  RunUpdater();
  EXPECT_EQ(Status(), "failed: 6\n");
  std::string log = Log();
  EXPECT_NE(log.find("EXECUTE ADD missing-item\n### execution failed\n"), std::string::npos);
  EXPECT_EQ(log.find("EXECUTE ADD a2"), std::string::npos);
  EXPECT_EQ(log.find("EXECUTE REMOVE keep"), std::string::npos);
  for (const char* line : {"FINISH REMOVE r1\n", "FINISH ADD a1\n", "FINISH ADD missing-item\n",
                           "FINISH ADD a2\n", "FINISH REMOVE keep\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(ReadFile(Install("keep")), "old");
  EXPECT_FALSE(Exists(Install("a2")));
}

TEST_F(DriverTest, DamagedArchiveIsAReadError) {
  WriteFile(Update("update.qar"), "QAR1\0\0\0\x08\0\0\0\0");
  RunUpdater();
  EXPECT_EQ(Status(), "failed: 6\n");
}

// Every cut of a valid package fails with a code, before anything changes.
TEST_F(DriverTest, TruncatedArchiveFailsCleanly) {
  Package("add \"f\"\nremove \"keep\"\n", {{"f", std::string(30000, 'n'), 0644}});
  std::string whole = ReadFile(Update("update.qar"));
  WriteFile(Install("keep"), "old");
  WriteFile(Install("f"), "old f");
  for (size_t cut : {size_t{0}, size_t{3}, size_t{7}, size_t{8}, size_t{20}, whole.size() / 2,
                     whole.size() - 40, whole.size() - 1}) {
    SCOPED_TRACE(cut);
    WriteFile(Update("update.qar"), whole.substr(0, cut));
    RunResult r = RunUpdater();
    EXPECT_EQ(r.exit_code, 0);
    std::string status = Status();
    EXPECT_TRUE(status == "failed: 6\n" || status == "failed: 8\n") << status;
    EXPECT_EQ(ReadFile(Install("keep")), "old");
    EXPECT_EQ(ReadFile(Install("f")), "old f");
    EXPECT_NE(Log().find(status), std::string::npos);
  }
}

TEST_F(DriverTest, RelaunchWithEnvironmentDirectoryAndArguments) {
  Package("add \"v2\"\n", {{"v2", "two", 0644}});
  std::string app_dir = mScratch / "appdir";
  WriteFile(app_dir + "/.keep", "");
  // The relaunched program records what it was given, and what the updater
  // left behind at that moment.
  std::string script =
      "pwd > out.cwd; printf '%s|' \"$0\" \"$@\" > out.args;"
      " env > out.env; cat \"" + UpdateDir() + "/update.log\" > out.log;"
      " cat \"" + UpdateDir() + "/update.status\" > out.status";
  RunResult r = RunUpdater({"0", app_dir, "/bin/sh", "-c", script, "first", "second arg"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(ReadFile(app_dir + "/out.cwd"), app_dir + "\n");
  EXPECT_EQ(ReadFile(app_dir + "/out.args"), "first|second arg|");
  std::string env = ReadFile(app_dir + "/out.env");
  EXPECT_NE(env.find("\nNO_EM_RESTART=\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nQUP_LAUNCHED_CHILD=1\n"), std::string::npos) << env;
  EXPECT_EQ(ReadFile(app_dir + "/out.status"), "succeeded\n");
  EXPECT_NE(ReadFile(app_dir + "/out.log").find("succeeded\ncalling QuitProgressUI\n"),
            std::string::npos);
  EXPECT_EQ(ReadFile(Install("v2")), "two");
}

// Four arguments name no program: nothing is executed. A preloaded probe
// records every exec call, so that an attempt shows even when it fails.
TEST_F(DriverTest, FourArgumentsDoNotRelaunch) {
  Package("remove \"x\"\n");
  const std::string probe = mScratch / "exec-probe";
  RunOptions options;
  options.env = {"LD_PRELOAD=" + std::string(QUP_TEST_SHIM_PATH), "QUP_EXEC_PROBE=" + probe};
  const char* asan = getenv("ASAN_OPTIONS");
  options.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                        ":verify_asan_link_order=0");
  RunResult r = RunUpdater({"0", mScratch.path()}, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_FALSE(Exists(probe)) << ReadFile(probe);
  // Five arguments with a program that leaves a marker: the probe sees the
  // relaunch, and the program runs.
  const std::string marker = mScratch / "ran";
  RunUpdater({"0", mScratch.path(), "/bin/sh", "-c", "touch " + marker}, options);
  EXPECT_EQ(ReadFile(probe).rfind("exec /bin/sh\n", 0), 0u) << ReadFile(probe);
  EXPECT_TRUE(Exists(marker));
}

TEST_F(DriverTest, RelaunchHappensEvenWhenTheDirectoryIsMissing) {
  Package("remove \"x\"\n");
  std::string marker = mScratch / "ran";
  RunUpdater({"0", mScratch / "no-such-dir", "/bin/sh", "-c", "touch " + marker});
  EXPECT_TRUE(Exists(marker));
}

// The caller starts the updater and exits: the updater is its child, so
// waitpid cannot wait for it. The update must still begin only after the
// caller has gone. The caller creates "closed" as its last act, and an
// add-if line tests for it at Prepare.
TEST_F(DriverTest, WaitsForTheCallerThatStartedIt) {
  Package("add-if \"closed\" \"after\"\n", {{"after", "x", 0644}});
  std::string script = "\"" + std::string(QUP_UPDATER_PATH) + "\" \"" + UpdateDir() +
                       "\" $$ & sleep 0.6; touch closed; exit 0";
  RunOptions options;
  options.cwd = InstallDir();
  options.unset_env = {"DISPLAY"};
  RunResult r = RunProgram({"/bin/sh", "-c", script}, options);
  ASSERT_FALSE(r.timed_out);
  // The shell's output pipes stay open until the updater has finished too.
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_TRUE(Exists(Install("after")));
}

// A caller that is nobody's child of the updater and is never reaped while
// the updater waits: its exit alone must end the wait.
TEST_F(DriverTest, WaitsForAProcessThatIsNotItsParent) {
  Package("add-if \"closed\" \"after\"\n", {{"after", "x", 0644}});
  pid_t caller = fork();
  if (caller == 0) {
    usleep(600000);
    int fd = creat((InstallDir() + "/closed").c_str(), 0644);
    close(fd);
    _exit(0);
  }
  ASSERT_GT(caller, 0);
  RunUpdater({std::to_string(caller)});
  int status;
  waitpid(caller, &status, 0);
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_TRUE(Exists(Install("after")));
}

TEST_F(DriverTest, NoWaitForZeroTextOrAGoneProcess) {
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  int status;
  waitpid(gone, &status, 0);
  for (const std::string& pid : std::vector<std::string>{"0", "not-a-number", std::to_string(gone)}) {
    Package("remove \"x\"\n");
    int64_t start = NowMs();
    RunUpdater({pid});
    EXPECT_EQ(Status(), "succeeded\n") << pid;
    // Far below the wait's bound of ten seconds.
    EXPECT_LT(NowMs() - start, 5000) << pid;
  }
}

}  // namespace
}  // namespace qup_test
