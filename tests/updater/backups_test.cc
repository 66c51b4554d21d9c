// Backups that are hard links to the files they protect, and copies where a
// file system cannot link: whichever they are, a failed run gives back every
// old file exactly (contents, mode, owner, its other names), a good run
// leaves the files it does not name as they were, and no backup stays.
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "update_fixture.h"

namespace qup_test {
namespace {

struct Inode {
  dev_t dev = 0;
  ino_t ino = 0;
  nlink_t links = 0;
  bool operator==(const Inode& o) const { return dev == o.dev && ino == o.ino; }
};

Inode InodeOf(const std::string& path) {
  struct stat st;
  Inode i;
  if (lstat(path.c_str(), &st) == 0) {
    i.dev = st.st_dev;
    i.ino = st.st_ino;
    i.links = st.st_nlink;
  }
  return i;
}

class BackupTest : public UpdateTest {
 protected:
  // The old release: files of several modes, one of them read-only with a
  // second name that no line of the package names ("twin"), and a link.
  void OldRelease() {
    RemoveTree(InstallDir());
    WriteFile(Install(".keep"), "");
    WriteFile(Install("bin/tool"), "old tool", 0755);
    WriteFile(Install("lib/data.ro"), "old read-only data", 0444);
    WriteFile(Install("lib/private"), "old private", 0600);
    WriteFile(Install("lib/patched"), mPatchSource, 0640);
    WriteFile(Install("lib/gone"), "old gone", 0644);
    ASSERT_EQ(mkdir(Install("share").c_str(), 0755), 0);
    ASSERT_EQ(link(Install("lib/data.ro").c_str(), Install("share/twin").c_str()), 0);
    ASSERT_EQ(symlink("tool", Install("bin/alias").c_str()), 0);
  }

  // Every line kind that replaces or removes a file; the last line fails the
  // run when fail is set.
  void MakePackage(bool fail) {
    std::string manifest =
        "add \"bin/tool\"\n"
        "add \"lib/data.ro\"\n"
        "add \"lib/private\"\n"
        "patch \"p.qbd\" \"lib/patched\"\n"
        "remove \"lib/gone\"\n"
        "link \"tool2\" \"bin/alias\"\n";
    if (fail) manifest += "add \"not-in-the-package\"\n";
    Package(manifest, {{"bin/tool", "new tool", 0755},
                       {"lib/data.ro", "new read-only data", 0444},
                       {"lib/private", "new private", 0644},
                       {"p.qbd", MakePatch(mPatchSource, "new patched"), 0644}});
  }

  // Runs with every hard link failing with link_errno (none: 0).
  RunResult Run(int link_errno) {
    RunOptions options;
    if (link_errno) {
      options.env = {"LD_PRELOAD=" + std::string(QUP_FAULT_SHIM_PATH),
                     "QUP_FAULT_LINK_ERRNO=" + std::to_string(link_errno)};
      const char* asan = getenv("ASAN_OPTIONS");
      options.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                            ":verify_asan_link_order=0");
    }
    return RunUpdater({}, options);
  }

  const std::string mPatchSource = "old patched contents, long enough to patch";
};

// With hard links (0) and with each errno of a file system that cannot make
// one: the run fails at its last line and everything comes back exactly; the
// same package without that line succeeds and touches nothing else.
TEST_F(BackupTest, FailedRunGivesBackEveryOldFileAndGoodRunLeavesOthersAlone) {
  for (int link_errno : {0, EXDEV, EPERM, EMLINK, EOPNOTSUPP}) {
    SCOPED_TRACE("hard links fail with " + std::to_string(link_errno));
    OldRelease();
    const auto before = TreeState(InstallDir());
    const Inode ro = InodeOf(Install("lib/data.ro"));
    ASSERT_EQ(ro.links, 2u);

    MakePackage(true);
    RunResult r = Run(link_errno);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Status(), "failed: 6\n") << Log();
    EXPECT_EQ(TreeState(InstallDir()), before) << Log();
    // A backup that was a link gives back the inode itself, so the file and
    // its second name are one again; a copy gives back the contents and bits.
    if (!link_errno) {
      EXPECT_TRUE(InodeOf(Install("lib/data.ro")) == ro);
      EXPECT_EQ(InodeOf(Install("lib/data.ro")).links, 2u);
    }

    OldRelease();
    MakePackage(false);
    r = Run(link_errno);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Status(), "succeeded\n") << Log();
    auto after = TreeState(InstallDir());
    EXPECT_EQ(ReadFile(Install("bin/tool")), "new tool");
    EXPECT_EQ(ModeOf(Install("bin/tool")), 0755);
    EXPECT_EQ(ReadFile(Install("lib/data.ro")), "new read-only data");
    EXPECT_EQ(ModeOf(Install("lib/data.ro")), 0444);
    EXPECT_EQ(ReadFile(Install("lib/patched")), "new patched");
    EXPECT_FALSE(Exists(Install("lib/gone")));
    // The second name of the replaced file is the old file, bits and all:
    // nothing wrote or chmodded through it.
    EXPECT_EQ(after["share/twin"], before.at("share/twin"));
    EXPECT_EQ(InodeOf(Install("share/twin")).links, 1u);
    for (const auto& [path, state] : after) {
      EXPECT_EQ(path.find(".qup-backup"), std::string::npos) << path;
    }
  }
}

// A hard link that fails for another reason is no file system without links:
// the backup cannot be made, and the run changes nothing.
TEST_F(BackupTest, LinkFailureOfAnotherKindFailsTheRunBeforeAnyChange) {
  OldRelease();
  const auto before = TreeState(InstallDir());
  MakePackage(false);
  RunResult r = Run(EIO);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Status(), "failed: 7\n") << Log();
  EXPECT_NE(Log().find("link failed: 5 (bin/tool.qup-backup)\n"), std::string::npos) << Log();
  EXPECT_EQ(TreeState(InstallDir()), before) << Log();
}

}  // namespace
}  // namespace qup_test
