// File operations and backups in-process, where the real binary cannot reach:
// partial writes, over-long names, the exact log lines.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "testutil.h"
#include "updater/fileops.h"
#include "updater/log.h"

// linkat_switch.c: every hard link fails with this errno while it is not 0.
extern "C" int gLinkatErrno;

namespace qup_test {
namespace {

// Makes every hard link fail with err for the life of the object: the file
// operations see a file system without hard links.
class LinksFail {
 public:
  explicit LinksFail(int err) { gLinkatErrno = err; }
  ~LinksFail() { gLinkatErrno = 0; }
};

bool SameInode(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return lstat(a.c_str(), &sa) == 0 && lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Makes writes past `bytes` fail with EFBIG (instead of a SIGXFSZ) for the
// life of the object.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &mOld);
    mOldHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = mOld;
    small.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &mOld);
    signal(SIGXFSZ, mOldHandler);
  }

 private:
  struct rlimit mOld;
  sighandler_t mOldHandler;
};

// Runs each test inside a scratch directory with the update log captured.
class FileOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(getcwd(mOldCwd, sizeof mOldCwd));
    ASSERT_EQ(chdir(mScratch.path().c_str()), 0);
    mLogPath = mScratch / "log";
    gLogFP = fopen(mLogPath.c_str(), "w");
    ASSERT_TRUE(gLogFP);
  }
  void TearDown() override {
    LogFinish();
    ASSERT_EQ(chdir(mOldCwd), 0);
  }
  std::string LogText() {
    fflush(gLogFP);
    return ReadFile(mLogPath);
  }

  ScratchDir mScratch;
  std::string mLogPath;
  char mOldCwd[4096];
};

TEST_F(FileOpsTest, EnsureRemoveOfReadOnlyAndMissing) {
  WriteFile("ro", "x", 0444);
  EXPECT_EQ(ensure_remove("ro"), 0);
  EXPECT_FALSE(Exists("ro"));
  EXPECT_EQ(ensure_remove("missing"), -1);
  EXPECT_EQ(LogText(), "remove failed: -1,2 (missing)\n");
}

TEST_F(FileOpsTest, EnsureParentDir) {
  char path[] = "a/b/c";
  EXPECT_EQ(ensure_parent_dir(path), 0);
  EXPECT_STREQ(path, "a/b/c");
  EXPECT_EQ(ModeOf("a"), 0755);
  EXPECT_EQ(ModeOf("a/b"), 0755);
  EXPECT_FALSE(Exists("a/b/c"));
  char flat[] = "flat";
  EXPECT_EQ(ensure_parent_dir(flat), 0);
  WriteFile("file", "");
  char under_file[] = "file/x/y";
  EXPECT_EQ(ensure_parent_dir(under_file), kErrWrite);
  EXPECT_STREQ(under_file, "file/x/y");
  EXPECT_EQ(LogText(), "");
}

TEST_F(FileOpsTest, CopyFileSizes) {
  for (size_t size : {0, 1, 8191, 8192, 8193, 100000}) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + 3);
    WriteFile("src", data, 0640);
    char dst[] = "out/dst";
    ASSERT_EQ(copy_file("src", dst), 0) << size;
    EXPECT_EQ(ReadFile("out/dst"), data) << size;
    RemoveTree("out");
  }
}

TEST_F(FileOpsTest, CopyOntoReadOnlyDestinationAndFromMissingSource) {
  WriteFile("src", "new");
  WriteFile("dst", "old", 0444);
  char dst[] = "dst";
  EXPECT_EQ(copy_file("src", dst), 0);
  EXPECT_EQ(ReadFile("dst"), "new");
  EXPECT_EQ(ModeOf("dst"), 0644);
  char made[] = "made/dst";
  EXPECT_EQ(copy_file("missing", made), kErrRead);
  EXPECT_TRUE(Exists("made"));
  EXPECT_EQ(LogText(), "copy_file: failed to open or stat: -1,missing,2\n");
}

TEST_F(FileOpsTest, BackupRoundTripKeepsExactMode) {
  mode_t old_mask = umask(077);
  WriteFile("tool", "binary", 0755);
  char path[] = "tool";
  EXPECT_EQ(backup_create(path), 0);
  EXPECT_EQ(ModeOf("tool.qup-backup"), 0755);
  // The file is replaced by one with other bits, then the backup comes back.
  ASSERT_EQ(remove("tool"), 0);
  WriteFile("tool", "replacement", 0600);
  EXPECT_EQ(backup_finish(path, kErrRead), 0);
  EXPECT_EQ(ReadFile("tool"), "binary");
  EXPECT_EQ(ModeOf("tool"), 0755);
  EXPECT_FALSE(Exists("tool.qup-backup"));
  umask(old_mask);
}

TEST_F(FileOpsTest, BackupRestoreAfterRemovalAndDiscard) {
  WriteFile("d/f", "data", 0640);
  char path[] = "d/f";
  ASSERT_EQ(backup_create(path), 0);
  ASSERT_EQ(remove("d/f"), 0);
  ASSERT_EQ(remove("d"), -1);  // the backup is still there
  EXPECT_EQ(backup_restore(path), 0);
  EXPECT_EQ(ReadFile("d/f"), "data");
  EXPECT_EQ(ModeOf("d/f"), 0640);
  ASSERT_EQ(backup_create(path), 0);
  EXPECT_EQ(backup_finish(path, 0), 0);
  EXPECT_FALSE(Exists("d/f.qup-backup"));
  EXPECT_EQ(ReadFile("d/f"), "data");
}

TEST_F(FileOpsTest, RestoreWithoutBackupLeavesFileAlone) {
  WriteFile("f", "current");
  char path[] = "f";
  EXPECT_EQ(backup_restore(path), kErrRead);
  EXPECT_EQ(ReadFile("f"), "current");
  EXPECT_EQ(backup_discard(path), kErrWrite);
  EXPECT_EQ(LogText(),
            "copy_file: failed to open or stat: -1,f.qup-backup,2\n"
            "remove failed: -1,2 (f.qup-backup)\n");
}

// A backup that cannot be written whole is removed before the failure is
// returned, so that restoring finds none and the intact file stays.
TEST_F(FileOpsTest, IncompleteBackupIsNeverRestored) {
  std::string data(100000, 'd');
  WriteFile("big", data);
  char path[] = "big";
  int rv;
  {
    // Only a copy writes bytes that can run out.
    LinksFail copies(EXDEV);
    FileSizeLimit limit(20000);
    rv = backup_create(path);
  }
  EXPECT_EQ(rv, kErrWrite);
  EXPECT_FALSE(Exists("big.qup-backup"));
  EXPECT_NE(LogText().find("copy_file: failed to write: 27\n"), std::string::npos) << LogText();
  EXPECT_EQ(backup_restore(path), kErrRead);
  EXPECT_EQ(ReadFile("big"), data);
}

// The backup is a second name of the file. Removing the file (which makes a
// lone read-only file writable first) and writing a new one in its place
// leaves the backup's contents and bits as they were, and it comes back.
TEST_F(FileOpsTest, BackupIsAHardLinkThatNothingWritesThrough) {
  for (mode_t mode : {0755, 0444, 0600, 0400}) {
    SCOPED_TRACE(mode);
    WriteFile("f", "old contents", mode);
    char path[] = "f";
    ASSERT_EQ(backup_create(path), 0);
    EXPECT_TRUE(SameInode("f", "f.qup-backup"));
    ASSERT_EQ(ensure_remove("f"), 0);
    EXPECT_EQ(ModeOf("f.qup-backup"), static_cast<int>(mode));
    int fd = ensure_open("f", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "new", 3), 3);
    close(fd);
    EXPECT_EQ(ReadFile("f.qup-backup"), "old contents");
    EXPECT_EQ(ModeOf("f.qup-backup"), static_cast<int>(mode));
    EXPECT_EQ(backup_finish(path, kErrWrite), 0);
    EXPECT_EQ(ReadFile("f"), "old contents");
    EXPECT_EQ(ModeOf("f"), static_cast<int>(mode));
    EXPECT_FALSE(Exists("f.qup-backup"));
    ASSERT_EQ(remove("f"), 0);
  }
  EXPECT_EQ(LogText(), "");
}

// A file with a second name, a backup or another file: opening it to write
// gives the name a new file, and making it writable leaves its bits alone.
TEST_F(FileOpsTest, FileWithASecondNameIsNeverWrittenInPlace) {
  WriteFile("a", "shared", 0444);
  ASSERT_EQ(link("a", "b"), 0);
  ensure_write_permissions("a");
  EXPECT_EQ(ModeOf("b"), 0444);
  int fd = ensure_open("a", O_WRONLY | O_CREAT | O_TRUNC, 0640);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "mine", 4), 4);
  close(fd);
  EXPECT_EQ(ReadFile("a"), "mine");
  EXPECT_EQ(ModeOf("a"), 0640);
  EXPECT_EQ(ReadFile("b"), "shared");
  EXPECT_EQ(ModeOf("b"), 0444);
  // A copy onto a name that shares its inode replaces the name.
  ASSERT_EQ(link("b", "c"), 0);
  char c[] = "c";
  EXPECT_EQ(copy_file("a", c), 0);
  EXPECT_EQ(ReadFile("c"), "mine");
  EXPECT_EQ(ReadFile("b"), "shared");
  EXPECT_EQ(ModeOf("b"), 0444);
}

// The backup of a link is a link with the same text, whichever way it is
// made.
TEST_F(FileOpsTest, BackupOfALinkIsALink) {
  WriteFile("target", "t");
  for (int err : {0, EXDEV}) {
    SCOPED_TRACE(err);
    ASSERT_EQ(symlink("target", "l"), 0);
    char path[] = "l";
    {
      LinksFail fail(err);
      ASSERT_EQ(backup_create(path), 0);
    }
    char text[64] = {};
    ASSERT_GT(readlink("l.qup-backup", text, sizeof text - 1), 0);
    EXPECT_STREQ(text, "target");
    ASSERT_EQ(ensure_remove("l"), 0);
    EXPECT_EQ(backup_finish(path, kErrWrite), 0);
    ASSERT_EQ(readlink("l", text, sizeof text - 1), 6);
    EXPECT_FALSE(Exists("l.qup-backup"));
    ASSERT_EQ(remove("l"), 0);
  }
  EXPECT_EQ(ReadFile("target"), "t");
}

// Where the file system cannot link (no hard links, too many, not this
// process's file), the backup is a copy with the same contents and bits;
// another failure fails the backup, and nothing is left under its name.
TEST_F(FileOpsTest, BackupIsACopyWhereNoLinkCanBeMade) {
  mode_t old_mask = umask(077);
  for (int err : {EXDEV, EPERM, EMLINK, ENOTSUP, EOPNOTSUPP, EIO, ENOSPC}) {
    SCOPED_TRACE(err);
    const bool copies = err != EIO && err != ENOSPC;
    WriteFile("f", "old contents", 0751);
    char path[] = "f";
    int rv;
    {
      LinksFail fail(err);
      rv = backup_create(path);
    }
    if (!copies) {
      EXPECT_EQ(rv, kErrWrite);
      EXPECT_FALSE(Exists("f.qup-backup"));
      EXPECT_NE(LogText().find("link failed: " + std::to_string(err) + " (f.qup-backup)\n"),
                std::string::npos)
          << LogText();
      continue;
    }
    ASSERT_EQ(rv, 0);
    EXPECT_FALSE(SameInode("f", "f.qup-backup"));
    EXPECT_EQ(ReadFile("f.qup-backup"), "old contents");
    EXPECT_EQ(ModeOf("f.qup-backup"), 0751);
    EXPECT_EQ(backup_finish(path, 0), 0);
    EXPECT_FALSE(Exists("f.qup-backup"));
  }
  umask(old_mask);
}

// Whatever was under the backup name is replaced by the backup, as a copy
// would overwrite it; a directory there fails the backup.
TEST_F(FileOpsTest, BackupReplacesWhatIsUnderItsName) {
  WriteFile("f", "current", 0640);
  WriteFile("f.qup-backup", "stale", 0600);
  char path[] = "f";
  ASSERT_EQ(backup_create(path), 0);
  EXPECT_TRUE(SameInode("f", "f.qup-backup"));
  EXPECT_EQ(backup_finish(path, 0), 0);
  EXPECT_FALSE(Exists("f.qup-backup"));
  ASSERT_EQ(mkdir("f.qup-backup", 0755), 0);
  EXPECT_EQ(backup_create(path), kErrWrite);
  EXPECT_EQ(ReadFile("f"), "current");
  EXPECT_EQ(ModeOf("f"), 0640);
  EXPECT_EQ(LogText(), "copy_file: failed to open: f.qup-backup,21\n");
}

TEST_F(FileOpsTest, PartialCopyStaysAsItIs) {
  std::string data(100000, 'p');
  WriteFile("src", data);
  char dst[] = "dst";
  int rv;
  {
    FileSizeLimit limit(16384);
    rv = copy_file("src", dst);
  }
  EXPECT_EQ(rv, kErrWrite);
  EXPECT_EQ(ReadFile("dst"), data.substr(0, 16384));
}

TEST_F(FileOpsTest, BackupNameThatDoesNotFitIsRefused) {
  // A path that fits, whose backup name does not.
  std::string path;
  while (path.size() < 4000) {
    path += std::string(200, 'd') + "/";
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  }
  path += std::string(4090 - path.size(), 'f');
  WriteFile(path, "keep");
  std::string text = path;
  EXPECT_EQ(backup_create(&text[0]), kErrWrite);
  EXPECT_EQ(backup_restore(&text[0]), kErrWrite);
  EXPECT_EQ(ReadFile(path), "keep");
  EXPECT_NE(LogText().find("backup name too long: " + path + "\n"), std::string::npos);
  EXPECT_EQ(ListDir(path.substr(0, path.rfind('/'))).size(), 1u);
}

}  // namespace
}  // namespace qup_test
