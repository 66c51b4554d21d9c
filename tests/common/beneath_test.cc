// Resolution beneath a root, through openat2 and through the walk, on real
// trees of directories and symbolic links in a scratch directory.
#include "common/beneath.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace {

using qup_test::ReadFile;
using qup_test::ScratchDir;
using qup_test::TreeState;
using qup_test::WriteFile;

// One entry of a tree: a directory ("dir"), a file ("file", with contents)
// or a link ("link", with its target; "@" at the front of a target stands
// for the scratch directory's absolute path).
struct Entry {
  // MakeTree takes any kind other than "dir" or "file" as a link.
  const char* kind;
  const char* path;
  // Holds file contents, a link target or null for a directory. MakeTree reads text[0] for every
  // link entry, so a link must not have null here.
  const char* text;
};

// The installation is "inst" in the scratch directory, the world outside it
// "out" beside it.
const std::vector<Entry> kTree = {
    {"dir", "inst/lib", nullptr},
    {"file", "inst/lib/libfoo.so.1", "foo 1"},
    {"link", "inst/lib/libfoo.so", "libfoo.so.1"},
    {"link", "inst/lib64", "lib"},
    {"dir", "inst/a/b", nullptr},
    {"dir", "inst/b", nullptr},
    {"link", "inst/a/up", "../b"},
    {"link", "inst/c1", "c2"},
    {"link", "inst/c2", "c3"},
    {"link", "inst/c3", "lib"},
    {"link", "inst/self", "."},
    {"file", "inst/f", "plain"},
    {"link", "inst/plugins", "@/out"},
    {"link", "inst/rel-out", "../out"},
    {"link", "inst/chain-out", "c-out2"},
    {"link", "inst/c-out2", "a/../../out"},
    {"link", "inst/lib-abs", "@/inst/lib"},
    {"link", "inst/dangling-out", "../out/missing"},
    {"link", "inst/dangling-in", "nothing-here"},
    {"link", "inst/loop1", "loop2"},
    {"link", "inst/loop2", "loop1"},
    {"link", "inst/g", "../out/g"},
    {"link", "inst/a/deep-out", "../../out"},
    {"link", "inst/proc", "/proc/self/cwd"},
    {"dir", "out", nullptr},
    {"file", "out/g", "outside g"},
    {"file", "out/y", "outside y"},
};

// Builds entries in list order. A link may name a target that does not exist yet or never will,
// because symlink does not check its target. That is how the dangling and looping links come
// about.
void MakeTree(const ScratchDir& scratch, const std::vector<Entry>& tree) {
  for (const Entry& e : tree) {
    std::string path = scratch / e.path;
    if (strcmp(e.kind, "dir") == 0) {
      // The directory is left behind by writing an empty .keep file inside it and removing that
      // file again.
      WriteFile(path + "/.keep", "");
      unlink((path + "/.keep").c_str());
    } else if (strcmp(e.kind, "file") == 0) {
      WriteFile(path, e.text);
    } else {
      // An "@" target becomes absolute. "@/out" turns into the scratch path plus "/out", which
      // points outside inst by an absolute name.
      std::string target = e.text[0] == '@' ? scratch.path() + (e.text + 1) : e.text;
      // The same write-and-remove step makes sure the link's parent directory exists before
      // symlink. For example, "inst/a/up" needs "inst/a" to exist.
      WriteFile(path + ".tmp", "");
      unlink((path + ".tmp").c_str());
      // A failed ASSERT in this void helper returns only from MakeTree. The failure is still
      // recorded for the test that called it.
      ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    }
  }
}

// Compares device and inode, so the match holds however the descriptor was reached, through links
// or not. When fd is -1, fstat fails and the result is false.
bool SameDir(int fd, const std::string& path) {
  struct stat a, b;
  return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// Both resolvers run every case.
class Beneath : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    beneath_force_walk(GetParam());
    MakeTree(mScratch, kTree);
    // Every relative path in the cases resolves beneath this descriptor of "inst".
    mRoot = open((mScratch / "inst").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(mRoot, 0);
  }
  void TearDown() override {
    close(mRoot);
    // The choice is reset to false so that later tests, such as BeneathCwd, do not start with the
    // walk forced.
    beneath_force_walk(false);
  }

  ScratchDir mScratch;
  int mRoot = -1;
};

// beneath_open_parent follows links in the directory part only. It returns the final directory,
// the last name, and, when create is true, the directories it made.
TEST_P(Beneath, ParentOfPath) {
  struct Case {
    const char* path;
    bool create;
    int error;           // 0: resolves
    const char* parent;  // the directory it resolves to, relative to the scratch directory
    const char* name;
    // Made directories are spelled as prefixes of the path as given, not as resolved.
    // "lib64/new/x" records "lib64/new", although the directory is inst/lib/new.
    std::vector<std::string> made;
  } cases[] = {
      {"a/b/x", false, 0, "inst/a/b", "x", {}},
      {"x", false, 0, "inst", "x", {}},
      {"./a//b/x", false, 0, "inst/a/b", "x", {}},
      {"lib64/libfoo.so", false, 0, "inst/lib", "libfoo.so", {}},
      {"a/up/x", false, 0, "inst/b", "x", {}},
      {"c1/x", false, 0, "inst/lib", "x", {}},
      {"self/self/a/x", false, 0, "inst/a", "x", {}},
      {"a/../b/x", false, 0, "inst/b", "x", {}},
      // The link at the name itself is not followed: it is what the caller
      // acts on.
      {"g", false, 0, "inst", "g", {}},
      {"dangling-out", false, 0, "inst", "dangling-out", {}},
      {"plugins/x", false, EXDEV, nullptr, nullptr, {}},
      {"plugins/y", true, EXDEV, nullptr, nullptr, {}},
      {"rel-out/y", false, EXDEV, nullptr, nullptr, {}},
      {"chain-out/y", false, EXDEV, nullptr, nullptr, {}},
      {"a/deep-out/y", false, EXDEV, nullptr, nullptr, {}},
      {"lib-abs/x", false, EXDEV, nullptr, nullptr, {}},
      {"proc/x", false, EXDEV, nullptr, nullptr, {}},
      {"dangling-out/x", true, EXDEV, nullptr, nullptr, {}},
      {"../out/y", false, EXDEV, nullptr, nullptr, {}},
      {"a/../../out/y", true, EXDEV, nullptr, nullptr, {}},
      {"/etc/passwd", false, EXDEV, nullptr, nullptr, {}},
      {"loop1/x", false, ELOOP, nullptr, nullptr, {}},
      {"f/x", false, ENOTDIR, nullptr, nullptr, {}},
      {"f/x", true, ENOTDIR, nullptr, nullptr, {}},
      {"new/x", false, ENOENT, nullptr, nullptr, {}},
      {"new/deeper/x", true, 0, "inst/new/deeper", "x", {"new", "new/deeper"}},
      {"lib64/new/x", true, 0, "inst/lib/new", "x", {"lib64/new"}},
      {"a/up/n1/n2/x", true, 0, "inst/b/n1/n2", "x", {"a/up/n1", "a/up/n1/n2"}},
      {"a/b/x", true, 0, "inst/a/b", "x", {}},
      {"", false, EINVAL, nullptr, nullptr, {}},
      {"a/", true, EINVAL, nullptr, nullptr, {}},
      {"a/.", false, EINVAL, nullptr, nullptr, {}},
      {"a/..", false, EINVAL, nullptr, nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.create ? " (create)" : ""));
    auto outside = TreeState(mScratch / "out");
    BeneathParent parent;
    std::vector<std::string> made;
    // Clearing errno keeps a value left from an earlier case from matching c.error by chance.
    errno = 0;
    int rv = beneath_open_parent(mRoot, c.path, c.create, &parent, &made);
    if (c.error) {
      EXPECT_EQ(rv, -1);
      EXPECT_EQ(errno, c.error) << strerror(errno);
      // A failed call must leave the parent without a descriptor.
      EXPECT_EQ(parent.fd(), -1);
    } else {
      ASSERT_EQ(rv, 0) << strerror(errno);
      // This ASSERT ends the whole test at the first case that fails to resolve, so later cases
      // are not run.
      EXPECT_TRUE(SameDir(parent.fd(), mScratch / c.parent));
      EXPECT_STREQ(parent.name(), c.name);
    }
    // Every error case expects an empty list, so a failure may not report directories as made.
    EXPECT_EQ(made, c.made);
    EXPECT_EQ(TreeState(mScratch / "out"), outside);
  }
}

// A dangling link inside is never made into a directory, and nothing is
// made behind it, whatever it points at.
TEST_P(Beneath, NoDirectoryThroughDanglingLink) {
  // The snapshot covers the whole scratch tree, inst included. Nothing may appear inside either.
  auto before = TreeState(mScratch.path());
  for (const char* path : {"dangling-in/x", "dangling-in/sub/x", "dangling-out/sub/x"}) {
    SCOPED_TRACE(path);
    BeneathParent parent;
    std::vector<std::string> made;
    // dangling-in points at a missing name inside the root, dangling-out at one outside. Both must
    // be refused when create is true.
    EXPECT_EQ(beneath_open_parent(mRoot, path, true, &parent, &made), -1);
    EXPECT_TRUE(made.empty());
  }
  EXPECT_EQ(TreeState(mScratch.path()), before);
}

// Unlike beneath_open_parent, beneath_open also follows a link at the final name. "g", which names
// inst/g in ParentOfPath, is refused here because it leads to out/g.
TEST_P(Beneath, OpenForReading) {
  struct Case {
    const char* path;
    int error;
    const char* contents;
  } cases[] = {
      {"lib/libfoo.so", 0, "foo 1"},
      {"lib64/libfoo.so", 0, "foo 1"},
      {"c1/libfoo.so.1", 0, "foo 1"},
      {"f", 0, "plain"},
      {"g", EXDEV, nullptr},
      {"plugins/y", EXDEV, nullptr},
      {"rel-out/y", EXDEV, nullptr},
      {"lib-abs/libfoo.so", EXDEV, nullptr},
      {"dangling-in", ENOENT, nullptr},
      {"loop1", ELOOP, nullptr},
      {"f/x", ENOTDIR, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    int fd = beneath_open(mRoot, c.path, O_RDONLY);
    if (c.error) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.error) << strerror(errno);
      continue;
    }
    ASSERT_GE(fd, 0) << strerror(errno);
    char buf[64];
    // A single read of up to 64 bytes is enough for the short contents in the table.
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    // A failed or empty read gives an empty string, which then differs from the expected contents.
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), c.contents);
  }
  // Only a place, not a file to read: a link at the name is still followed.
  for (const char* path : {"lib/libfoo.so", "c1/libfoo.so"}) {
    // O_PATH still follows the final link. "c1/libfoo.so" goes c1 → c2 → c3 → lib, then libfoo.so
    // → libfoo.so.1, a regular file.
    int fd = beneath_open(mRoot, path, O_PATH);
    struct stat st;
    EXPECT_TRUE(fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) << path;
    if (fd >= 0) close(fd);
  }
  errno = 0;
  EXPECT_EQ(beneath_open(mRoot, "g", O_PATH), -1);
  EXPECT_EQ(errno, EXDEV);
  // A directory, opened as one.
  int fd = beneath_open(mRoot, "c1", O_RDONLY | O_DIRECTORY);
  // "c1" opened as a directory must be inst/lib, reached through three links.
  EXPECT_TRUE(fd >= 0 && SameDir(fd, mScratch / "inst/lib"));
  if (fd >= 0) close(fd);
}

TEST_P(Beneath, PassesThrough) {
  // These entries are added after SetUp. mRoot is a directory descriptor, so it sees them without
  // being reopened.
  MakeTree(mScratch, {{"dir", "inst/upd", nullptr},
                      {"dir", "inst/upd2", nullptr},
                      {"link", "inst/to-upd", "upd"},
                      {"link", "inst/a/to-upd", "../upd"}});
  struct stat upd;
  ASSERT_EQ(stat((mScratch / "inst/upd").c_str(), &upd), 0);
  struct Case {
    const char* path;
    bool passes;
  } cases[] = {
      {"upd/update.log", true},   {"upd/sub/new/x", true},  {"to-upd/update.qar", true},
      {"a/to-upd/0.patch", true}, {"lib64/../upd/x", true}, {"upd", false},
      {"upd2/x", false},          {"a/b/x", false},         {"x", false},
      {"plugins/x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Only directories on the way count, not the final name. So "upd" is false, while
    // "lib64/../upd/x" is true: lib64 → lib, ".." → inst, then upd.
    EXPECT_EQ(beneath_passes_through(mRoot, c.path, upd.st_dev, upd.st_ino), c.passes);
  }
  // The root itself is on the way to every path.
  struct stat inst;
  ASSERT_EQ(stat((mScratch / "inst").c_str(), &inst), 0);
  // The root counts as passed even for a single-name path like "x".
  EXPECT_TRUE(beneath_passes_through(mRoot, "x", inst.st_dev, inst.st_ino));
  EXPECT_TRUE(beneath_passes_through(mRoot, "a/b/x", inst.st_dev, inst.st_ino));
  // A directory outside is never on the way.
  struct stat out;
  ASSERT_EQ(stat((mScratch / "out").c_str(), &out), 0);
  // Reaching out through plugins or rel-out would mean leaving the root, which resolution refuses,
  // so out is never reported as passed.
  EXPECT_FALSE(beneath_passes_through(mRoot, "plugins/x", out.st_dev, out.st_ino));
  EXPECT_FALSE(beneath_passes_through(mRoot, "rel-out/y", out.st_dev, out.st_ino));
}

INSTANTIATE_TEST_SUITE_P(Resolvers, Beneath, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Walk" : "Openat2");
                         });

// The current directory as the root, as the updater uses it.
TEST(BeneathCwd, CurrentDirectoryAsRoot) {
  // This test owns its scratch tree, since it does not use the fixture.
  ScratchDir scratch;
  MakeTree(scratch, kTree);
  std::string inst = scratch / "inst";
  // The child does the chdir and forces the walk, so neither the test process's working directory
  // nor its resolver choice changes. Each exit code 10 to 14 names the step that failed.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(inst.c_str()) != 0) _exit(10);
    BeneathParent parent;
    if (beneath_open_parent(AT_FDCWD, "lib64/new/x", true, &parent) != 0) _exit(11);
    // Because of the ||, errno is checked only when the call returned -1.
    if (beneath_open_parent(AT_FDCWD, "plugins/x", true, &parent) != -1 || errno != EXDEV)
      _exit(12);
    // The first two calls use the resolver already in effect. The last two use the walk.
    beneath_force_walk(true);
    if (beneath_open_parent(AT_FDCWD, "rel-out/x", true, &parent) != -1 || errno != EXDEV)
      _exit(13);
    // c1 resolves through c2 and c3 to lib, so new2 is made as inst/lib/new2.
    if (beneath_open_parent(AT_FDCWD, "c1/new2/x", true, &parent) != 0) _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct stat st;
  // The parent checks that the directories made in the child exist at their resolved places under
  // lib, not under the link names.
  EXPECT_EQ(stat((inst + "/lib/new").c_str(), &st), 0);
  EXPECT_EQ(stat((inst + "/lib/new2").c_str(), &st), 0);
}

}  // namespace
