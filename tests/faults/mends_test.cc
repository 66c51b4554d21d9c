// One focused case for each place where a failing close or write used to
// count as success.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "testutil.h"
#include "update_fixture.h"

namespace qup_test {
namespace {

class MendTest : public UpdateTest {
 protected:
  // Runs the updater with the shim failing the at-th call of the class ops
  // on paths. link_errno: every hard link fails with it, as on a file system
  // without them, so that backups are copies.
  RunResult RunWithFault(const std::string& ops, const std::string& paths, long at, int err = EIO,
                         int link_errno = 0) {
    RunOptions options;
    options.env = {"LD_PRELOAD=" + std::string(QUP_FAULT_SHIM_PATH),
                   "QUP_FAULT_OPS=" + ops,
                   "QUP_FAULT_PATHS=" + paths,
                   "QUP_FAULT_AT=" + std::to_string(at),
                   "QUP_FAULT_ERRNO=" + std::to_string(err),
                   "QUP_FAULT_REPORT=" + Report()};
    if (link_errno) options.env.push_back("QUP_FAULT_LINK_ERRNO=" + std::to_string(link_errno));
    const char* asan = getenv("ASAN_OPTIONS");
    options.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                          ":verify_asan_link_order=0");
    RunResult r = RunUpdater({}, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The fault was really met.
    EXPECT_NE(ReadFile(Report()).find("fault " + std::to_string(at) + " "), std::string::npos)
        << ReadFile(Report());
    return r;
  }

  std::string Report() const { return mScratch / "report"; }
};

// A status write or close that fails leaves no status file rather than an
// empty or cut one.
TEST_F(MendTest, StatusFileThatCannotBeWrittenIsNotLeftHalfWritten) {
  for (const char* ops : {"write", "close"}) {
    SCOPED_TRACE(ops);
    WriteFile(Update("update.status"), "succeeded\n");
    Package("add \"a.txt\"\n", {{"a.txt", "new contents", 0644}});
    // The status is written under a temporary name first ("update.status.tmp").
    RunWithFault(ops, "update.status", 1);
    EXPECT_FALSE(Exists(Update("update.status"))) << "\"" << Status() << "\"";
    EXPECT_NE(Log().find("succeeded\n"), std::string::npos) << Log();
    EXPECT_EQ(ReadFile(Install("a.txt")), "new contents");
  }
}

// The final flush of an extracted file fails: the add fails, the partial new
// file goes, and the file it replaced comes back from its backup.
TEST_F(MendTest, ExtractedFileWhoseCloseFailsIsNotCountedAsWritten) {
  const std::string big(20000, 'n');
  WriteFile(Install("old.bin"), "old contents", 0640);
  Package("add \"old.bin\"\nadd \"new.bin\"\n",
          {{"new.bin", big, 0644}, {"old.bin", big + "x", 0644}});
  // new.bin: its extraction is its only close; old.bin: a backup that is a
  // hard link closes nothing, a backup copy closes it once as a source before
  // the extraction.
  struct Case {
    const char* path;
    long at;
    int link_errno;
  } cases[] = {{"new.bin$", 1, 0}, {"old.bin$", 1, 0}, {"old.bin$", 2, EXDEV}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.link_errno ? " with backup copies" : ""));
    WriteFile(Install("old.bin"), "old contents", 0640);
    remove(Install("new.bin").c_str());
    RunWithFault("close", c.path, c.at, ENOSPC, c.link_errno);
    EXPECT_EQ(Status(), "failed: 7\n") << Log();
    EXPECT_FALSE(Exists(Install("new.bin")));
    EXPECT_EQ(ReadFile(Install("old.bin")), "old contents");
    EXPECT_EQ(ModeOf(Install("old.bin")), 0640);
    EXPECT_FALSE(Exists(Install("old.bin.qup-backup"))) << Log() << ReadFile(Report());
  }
}

// A backup whose close fails is not complete: the action fails and the file
// stays as it was. A restore that fails keeps the backup, and the run tries
// once more before it ends.
TEST_F(MendTest, CopyWhoseCloseFailsIsNotCountedAsComplete) {
  Package("add \"a.bin\"\nadd \"missing.bin\"\n", {{"a.bin", "new a", 0644}});

  WriteFile(Install("a.bin"), "old a", 0600);
  RunWithFault("close", "a.bin.qup-backup$", 1, EIO, EXDEV);
  EXPECT_EQ(Status(), "failed: 7\n") << Log();
  EXPECT_NE(Log().find("copy_file: failed to write: 5\n"), std::string::npos) << Log();
  EXPECT_EQ(ReadFile(Install("a.bin")), "old a");
  EXPECT_EQ(ModeOf(Install("a.bin")), 0600);
  EXPECT_FALSE(Exists(Install("a.bin.qup-backup")));

  // A backup is put back by renaming it over the file: the first change of
  // names on the backup's name for a copy, the second for a hard link (the
  // link itself is the first).
  for (int link_errno : {EXDEV, 0}) {
    SCOPED_TRACE(link_errno ? "backup copies" : "backup links");
    WriteFile(Install("a.bin"), "old a", 0600);
    RunWithFault("rename", "a.bin.qup-backup", link_errno ? 1 : 2, EIO, link_errno);
    EXPECT_EQ(Status(), "failed: 6\n") << Log();
    EXPECT_NE(Log().find("rename failed: -1,5 (a.bin.qup-backup)\n"), std::string::npos) << Log();
    EXPECT_EQ(ReadFile(Install("a.bin")), "old a");
    EXPECT_EQ(ModeOf(Install("a.bin")), 0600);
    EXPECT_FALSE(Exists(Install("a.bin.qup-backup")));
  }
}

// Closes of the patched file: testing it, the backup copy's source (none for
// a backup that is a hard link), then the new file.
TEST_F(MendTest, PatchedFileWhoseCloseFailsIsNotCountedAsWritten) {
  const std::string old_data = "old p contents";
  const std::string new_data = "new p contents, longer";
  std::string patch = MakePatch(old_data, new_data);
  Package("patch \"p.qbd\" \"p.bin\"\n", {{"p.qbd", patch, 0644}});
  for (int link_errno : {0, EXDEV}) {
    SCOPED_TRACE(link_errno ? "backup copies" : "backup links");
    WriteFile(Install("p.bin"), old_data, 0751);
    RunWithFault("close", "p.bin$", link_errno ? 3 : 2, EIO, link_errno);
    EXPECT_EQ(Status(), "failed: 7\n") << Log();
    EXPECT_EQ(ReadFile(Install("p.bin")), old_data);
    EXPECT_EQ(ModeOf(Install("p.bin")), 0751);
    EXPECT_FALSE(Exists(Install("p.bin.qup-backup")));
  }
}

// The manifest copy loses its tail at its final flush: the run must not go on
// with the lines that were left.
TEST_F(MendTest, ManifestCopyWhoseCloseFailsStopsTheRun) {
  std::string manifest;
  std::vector<ArchiveItem> items;
  for (int i = 0; i < 300; ++i) {
    std::string name = "files/file-number-" + std::to_string(i) + ".txt";
    manifest += "add \"" + name + "\"\n";
    items.push_back({name, "contents " + std::to_string(i), 0644});
  }
  Package(manifest, items);
  RunWithFault("close", "/update.manifest$", 1, ENOSPC);
  EXPECT_EQ(Status(), "failed: 7\n") << Log();
  EXPECT_FALSE(Exists(Install("files")));
}

// A file under the backup name that this run did not write (left by an
// earlier run) is never copied over the file when the run fails.
TEST_F(MendTest, BackupThatThisRunDidNotMakeIsNeverRestored) {
  Package("add \"f.bin\"\n", {{"f.bin", "new f", 0644}});
  WriteFile(Install("f.bin"), "current f", 0644);
  // The backup cannot be made: a copy that cannot open its source, a hard
  // link that fails.
  struct Case {
    const char* ops;
    const char* paths;
    int link_errno;
    const char* status;
  } cases[] = {{"open", "f.bin$", EXDEV, "failed: 6\n"},
               {"hardlink", "f.bin.qup-backup$", 0, "failed: 7\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ops);
    WriteFile(Install("f.bin"), "current f", 0644);
    WriteFile(Install("f.bin.qup-backup"), "stale f", 0644);
    RunWithFault(c.ops, c.paths, 1, EIO, c.link_errno);
    EXPECT_EQ(Status(), c.status) << Log();
    EXPECT_EQ(ReadFile(Install("f.bin")), "current f");
    EXPECT_EQ(ReadFile(Install("f.bin.qup-backup")), "stale f");
    EXPECT_NE(Log().find("backup not made by this run, left alone: f.bin.qup-backup\n"),
              std::string::npos)
        << Log();
  }
}

// Two actions on one file, then a failure: the file gets the contents it had
// before the update, not what the first action wrote.
TEST_F(MendTest, SecondActionOnAFileKeepsTheFirstBackup) {
  const std::string old_data = "old twice";
  const std::string added = "added twice";
  std::string patched = old_data;
  for (char& c : patched) ++c;
  std::string patch = MakePatch(old_data, patched);
  Package("add \"twice\"\npatch \"twice.qbd\" \"twice\"\nadd \"missing\"\n",
          {{"twice", added, 0644}, {"twice.qbd", patch, 0644}});
  WriteFile(Install("twice"), old_data, 0640);
  RunResult r = RunUpdater();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Status(), "failed: 6\n") << Log();
  EXPECT_EQ(ReadFile(Install("twice")), old_data) << Log();
  EXPECT_EQ(ModeOf(Install("twice")), 0640);
  EXPECT_FALSE(Exists(Install("twice.qup-backup")));
}

}  // namespace
}  // namespace qup_test
