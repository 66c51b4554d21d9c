// The add, add-if, remove, patch and patch-if lines through the real binary.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tools/writers/qar_write.h"
#include "update_fixture.h"

namespace qup_test {
namespace {

using ActionsTest = UpdateTest;

bool LogHas(const std::string& log, const std::string& text) {
  return log.find(text) != std::string::npos;
}

std::string Varied(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

// --- add, add-if, remove ----------------------------------------------------

TEST_F(ActionsTest, AddInNewDirectory) {
  Package("add \"new/deep/file\"\n", {{"new/deep/file", "content", 0640}});
  RunUpdater();
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_EQ(ReadFile(Install("new/deep/file")), "content");
  EXPECT_EQ(ModeOf(Install("new/deep/file")), 0640);
  EXPECT_EQ(ModeOf(Install("new")), 0755);
  EXPECT_EQ(ModeOf(Install("new/deep")), 0755);
  EXPECT_FALSE(Exists(Install("new/deep/file.qup-backup")));
  EXPECT_TRUE(LogHas(Log(), "remove failed: -1,2 (new/deep/file.qup-backup)\n"));
}

TEST_F(ActionsTest, AddOverReadOnlyFile) {
  WriteFile(Install("ro"), "old", 0444);
  Package("add \"ro\"\n", {{"ro", "new", 0755}});
  RunUpdater();
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_EQ(ReadFile(Install("ro")), "new");
  EXPECT_EQ(ModeOf(Install("ro")), 0755);
  EXPECT_FALSE(Exists(Install("ro.qup-backup")));
}

// A later failure puts back what was replaced and removed, contents and modes,
// and leaves no backup behind. A new file goes too, even a complete one: the
// installation had none.
TEST_F(ActionsTest, LaterFailurePutsBackupsBack) {
  WriteFile(Install("bin/tool"), "old tool", 0755);
  WriteFile(Install("lib/data"), "old data", 0600);
  Package(
      "add \"bin/tool\"\n"
      "remove \"lib/data\"\n"
      "add \"brand-new\"\n"
      "add \"not-in-archive\"\n",
      {{"bin/tool", "new tool", 0644}, {"brand-new", "fresh", 0644}});
  RunUpdater();
  EXPECT_EQ(Status(), "failed: 6\n");
  EXPECT_EQ(ReadFile(Install("bin/tool")), "old tool");
  EXPECT_EQ(ModeOf(Install("bin/tool")), 0755);
  EXPECT_EQ(ReadFile(Install("lib/data")), "old data");
  EXPECT_EQ(ModeOf(Install("lib/data")), 0600);
  EXPECT_FALSE(Exists(Install("brand-new")));
  for (const char* dir : {"", "bin", "lib"}) {
    for (const std::string& name : ListDir(Install(dir))) {
      EXPECT_EQ(name.find(".qup-backup"), std::string::npos) << dir << "/" << name;
    }
  }
}

TEST_F(ActionsTest, MissingItemFailsAtExecuteAndPutsFileBack) {
  WriteFile(Install("f"), "old", 0644);
  Package("add \"f\"\n");
  RunUpdater();
  EXPECT_EQ(Status(), "failed: 6\n");
  EXPECT_EQ(ReadFile(Install("f")), "old");
  std::string log = Log();
  EXPECT_TRUE(LogHas(log, "PREPARE ADD f\nEXECUTE ADD f\n### execution failed\nFINISH ADD f\n"))
      << log;
}

TEST_F(ActionsTest, AddIfFollowsItsTestFile) {
  WriteFile(Install("present"), "");
  Package("add-if \"present\" \"on\"\nadd-if \"absent\" \"off\"\n",
          {{"on", "1", 0644}, {"off", "2", 0644}});
  RunUpdater();
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_TRUE(Exists(Install("on")));
  EXPECT_FALSE(Exists(Install("off")));
  std::string log = Log();
  EXPECT_TRUE(LogHas(log, "PREPARE ADD on\n"));
  // Switched off: not a single line.
  EXPECT_FALSE(LogHas(log, "off")) << log;
}

TEST_F(ActionsTest, AddIfIsDecidedOnceAtPrepare) {
  // The first line creates the test file of the second, too late to count.
  Package("add \"flag\"\nadd-if \"flag\" \"late\"\n", {{"flag", "", 0644}, {"late", "", 0644}});
  RunUpdater();
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_TRUE(Exists(Install("flag")));
  EXPECT_FALSE(Exists(Install("late")));
}

TEST_F(ActionsTest, RemoveMissingAndTwice) {
  WriteFile(Install("twice"), "x");
  Package("remove \"missing\"\nremove \"twice\"\nremove \"twice\"\n");
  RunUpdater();
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_FALSE(Exists(Install("twice")));
  EXPECT_FALSE(Exists(Install("twice.qup-backup")));
  const char* skip = "file cannot be removed because it does not exist; skipping\n";
  std::string log = Log();
  EXPECT_TRUE(LogHas(log, std::string("PREPARE REMOVE missing\n") + skip)) << log;
  EXPECT_TRUE(LogHas(log, std::string("EXECUTE REMOVE twice\n") + skip)) << log;
}

TEST_F(ActionsTest, RemoveInUnwritableDirectoryFailsAtPrepare) {
  QUP_REQUIRE_ROOT("run the updater as an unprivileged user");
  WriteFile(Install("locked/f"), "keep", 0644);
  WriteFile(Install("other"), "keep too", 0644);
  ASSERT_EQ(chmod(Install("locked").c_str(), 0555), 0);
  // The updater runs unprivileged: it may write the update directory and the
  // installation's top, but not "locked".
  for (const std::string& p : {mScratch.path(), UpdateDir(), InstallDir()}) {
    ASSERT_EQ(chown(p.c_str(), NobodyUid(), NobodyGid()), 0);
  }
  Package("remove \"other\"\nremove \"locked/f\"\n");
  ASSERT_EQ(chown(Update("update.qar").c_str(), NobodyUid(), NobodyGid()), 0);
  RunOptions options;
  options.uid = NobodyUid();
  options.gid = NobodyGid();
  RunUpdater({}, options);
  EXPECT_EQ(Status(), "failed: 7\n");
  std::string log = Log();
  EXPECT_TRUE(LogHas(log, "PREPARE REMOVE locked/f\naccess failed: 13\n")) << log;
  EXPECT_FALSE(LogHas(log, "EXECUTE")) << log;
  EXPECT_EQ(ReadFile(Install("locked/f")), "keep");
  EXPECT_EQ(ReadFile(Install("other")), "keep too");
}

TEST_F(ActionsTest, ArgumentSyntax) {
  struct Case {
    std::string line;
    std::string status;
  } cases[] = {
      {"add-if \"t\"\"f\"\n", "failed: 5\n"},   // touching quotes: no separator
      {"add-if \"t\"\n", "failed: 5\n"},        // one argument
      {"add\n", "failed: 5\n"},
      {"remove\n", "failed: 5\n"},
      {"patch \"p\"\n", "failed: 5\n"},
      {"patch-if \"t\" \"p\"\n", "failed: 5\n"},
      {"add bare\n", "succeeded\n"},  // a single unquoted argument is the rest of the line
      {"add \"bare\" trailing text\n", "succeeded\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Package(c.line, {{"bare", "b", 0644}});
    RunUpdater();
    EXPECT_EQ(Status(), c.status);
  }
  EXPECT_EQ(ReadFile(Install("bare")), "b");
}

TEST_F(ActionsTest, PathsOutsideTheInstallationAreRefused) {
  WriteFile(mScratch / "outside", "precious");
  WriteFile(Install("inside"), "mine");
  for (const std::string& line : std::vector<std::string>{
        "add \"../outside\"", "remove \"../outside\"", "remove \"sub/../../outside\"",
        "add \"" + (mScratch / "outside") + "\"", "remove \"" + (mScratch / "outside") + "\"",
        "add-if \"inside\" \"../outside\"", "patch \"p\" \"../outside\"",
        "patch-if \"inside\" \"p\" \"..\""}) {
    SCOPED_TRACE(line);
    // A valid line first: nothing may be touched when a later line is refused.
    Package("remove \"inside\"\n" + line + "\n", {{"../outside", "evil", 0644}});
    RunUpdater();
    EXPECT_EQ(Status(), "failed: 5\n");
    EXPECT_TRUE(LogHas(Log(), "path outside the installation: ")) << Log();
    EXPECT_EQ(ReadFile(mScratch / "outside"), "precious");
    EXPECT_EQ(ReadFile(Install("inside")), "mine");
  }
  // A test file is only looked at, and may be anywhere.
  Package("add-if \"../outside\" \"got\"\n", {{"got", "g", 0644}});
  RunUpdater();
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_TRUE(Exists(Install("got")));
}

TEST_F(ActionsTest, PartlyExtractedNewFileIsRemoved) {
  // Several bzip2 blocks: the first ones decode and are written before the
  // cut-off stream fails.
  std::string data = Varied(600000, 7);
  std::string packed;
  ASSERT_EQ(qar_compress(data.data(), data.size(), 1, &packed), 0);
  QarWriter w;
  ASSERT_EQ(w.Create(Update("update.qar").c_str()), 0);
  std::string manifest = "add \"complete\"\nadd \"cut\"\n";
  ASSERT_EQ(w.AddBuffer("update.manifest", manifest.data(), manifest.size(), 0644), 0);
  ASSERT_EQ(w.AddBuffer("complete", "whole", 5, 0644), 0);
  ASSERT_EQ(w.AddRaw("cut", packed.data(), packed.size() * 2 / 3, 0644), 0);
  ASSERT_EQ(w.Finish(), 0);
  RunUpdater();
  EXPECT_EQ(Status(), "failed: 6\n");
  EXPECT_FALSE(Exists(Install("cut")));
  EXPECT_FALSE(Exists(Install("complete")));
}

// --- patch, patch-if --------------------------------------------------------

TEST_F(ActionsTest, PatchesApplyAndTemporaryFilesGo) {
  std::string a = Varied(20000, 1), b = Varied(5000, 2), c = "";
  std::string a2 = a.substr(0, 19000) + "tail", b2 = Varied(7000, 3), c2 = "from nothing";
  WriteFile(Install("a"), a, 0750);
  WriteFile(Install("dir/b"), b, 0644);
  WriteFile(Install("c"), c, 0600);
  Package("patch \"a.p\" \"a\"\npatch \"b.p\" \"dir/b\"\npatch \"c.p\" \"c\"\n",
          {{"a.p", MakePatch(a, a2), 0644},
           {"b.p", MakePatch(b, b2), 0644},
           {"c.p", MakePatch(c, c2), 0644}});
  RunUpdater();
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_EQ(ReadFile(Install("a")), a2);
  EXPECT_EQ(ReadFile(Install("dir/b")), b2);
  EXPECT_EQ(ReadFile(Install("c")), c2);
  // The patched file keeps the mode of the file it replaced.
  EXPECT_EQ(ModeOf(Install("a")), 0750);
  EXPECT_EQ(ModeOf(Install("c")), 0600);
  EXPECT_EQ(ListDir(UpdateDir()),
            (std::vector<std::string>{".keep", "update.applied", "update.log", "update.manifest",
                                      "update.qar", "update.status"}));
  EXPECT_FALSE(Exists(Install("a.qup-backup")));
}

TEST_F(ActionsTest, TemporaryPatchFilesGoAfterAFailureToo) {
  std::string a = "aaaa", b = "bbbb";
  WriteFile(Install("a"), a);
  WriteFile(Install("b"), b);
  Package("patch \"a.p\" \"a\"\npatch \"b.p\" \"b\"\npatch \"b.p\" \"missing\"\n",
          {{"a.p", MakePatch(a, "A"), 0644}, {"b.p", MakePatch(b, "B"), 0644}});
  RunUpdater();
  EXPECT_EQ(Status(), "failed: 6\n");
  EXPECT_EQ(ReadFile(Install("a")), a);
  EXPECT_FALSE(Exists(Update("0.patch")));
  EXPECT_FALSE(Exists(Update("1.patch")));
  EXPECT_FALSE(Exists(Update("2.patch")));
}

TEST_F(ActionsTest, SwitchedOffPatchIfTakesNoNumber) {
  // Stale files from an earlier run: the two live actions take 0 and 1 and
  // remove them; 2.patch is nobody's and stays.
  WriteFile(Update("0.patch"), "stale junk that must be replaced, not appended to");
  WriteFile(Update("2.patch"), "stale");
  WriteFile(Install("x"), "x1");
  WriteFile(Install("y"), "y1");
  Package("patch-if \"no-such-test\" \"x.p\" \"x\"\npatch \"x.p\" \"x\"\npatch \"y.p\" \"y\"\n",
          {{"x.p", MakePatch("x1", "x2"), 0644}, {"y.p", MakePatch("y1", "y2"), 0644}});
  RunUpdater();
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_EQ(ReadFile(Install("x")), "x2");
  EXPECT_EQ(ReadFile(Install("y")), "y2");
  EXPECT_FALSE(Exists(Update("0.patch")));
  EXPECT_FALSE(Exists(Update("1.patch")));
  EXPECT_TRUE(Exists(Update("2.patch")));
  EXPECT_EQ(Log().find("PREPARE PATCH x\n"), Log().rfind("PREPARE PATCH x\n"));
}

TEST_F(ActionsTest, PatchIfWithItsTestFile) {
  WriteFile(Install("t"), "");
  WriteFile(Install("x"), "x1");
  Package("patch-if \"t\" \"x.p\" \"x\"\n", {{"x.p", MakePatch("x1", "x2"), 0644}});
  RunUpdater();
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_EQ(ReadFile(Install("x")), "x2");
}

TEST_F(ActionsTest, WrongSizeOrCrcChangesNothing) {
  struct Case {
    std::string on_disk;
    std::string status;
    bool crc_line;
  } cases[] = {
      {"original!", "failed: 8\n", false},  // one byte longer
      {"origina", "failed: 8\n", false},    // one byte shorter
      {"originaX", "failed: 4\n", true},    // right size, one byte changed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.on_disk);
    WriteFile(Install("first"), "first");
    WriteFile(Install("f"), c.on_disk, 0644);
    Package("add \"first\"\npatch \"f.p\" \"f\"\n",
            {{"first", "replaced", 0644}, {"f.p", MakePatch("original", "patched"), 0644}});
    RunUpdater();
    EXPECT_EQ(Status(), c.status);
    std::string log = Log();
    EXPECT_TRUE(LogHas(log, "LoadSourceFile failed\n")) << log;
    EXPECT_EQ(LogHas(log, "CRC check failed\nLoadSourceFile failed\n"), c.crc_line) << log;
    EXPECT_FALSE(LogHas(log, "EXECUTE")) << log;
    EXPECT_EQ(ReadFile(Install("f")), c.on_disk);
    EXPECT_EQ(ReadFile(Install("first")), "first");
  }
}

TEST_F(ActionsTest, MissingFileToPatchFailsAtPrepareSilently) {
  Package("patch \"f.p\" \"f\"\n", {{"f.p", MakePatch("a", "b"), 0644}});
  RunUpdater();
  EXPECT_EQ(Status(), "failed: 6\n");
  EXPECT_EQ(Log(), "PREPARE PATCH f\nfailed: 6\ncalling QuitProgressUI\n");
}

TEST_F(ActionsTest, DamagedPatchFailsAtPrepare) {
  WriteFile(Install("f"), "abc");
  std::string patch = MakePatch("abc", "abd");
  Package("patch \"f.p\" \"f\"\n", {{"f.p", patch + "x", 0644}});
  RunUpdater();
  EXPECT_EQ(Status(), "failed: 8\n");
  EXPECT_EQ(ReadFile(Install("f")), "abc");
}

TEST_F(ActionsTest, AddThenPatchAppliesToTheOldFile) {
  WriteFile(Install("f"), "old contents");
  Package("add \"f\"\npatch \"f.p\" \"f\"\n",
          {{"f", "added", 0644}, {"f.p", MakePatch("old contents", "patched old"), 0644}});
  RunUpdater();
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_EQ(ReadFile(Install("f")), "patched old");
  EXPECT_FALSE(Exists(Install("f.qup-backup")));
}

TEST_F(ActionsTest, LaterFailurePutsPatchedFileBack) {
  WriteFile(Install("f"), "version one", 0755);
  Package("patch \"f.p\" \"f\"\nadd \"missing\"\n",
          {{"f.p", MakePatch("version one", "version two"), 0644}});
  RunUpdater();
  EXPECT_EQ(Status(), "failed: 6\n");
  EXPECT_EQ(ReadFile(Install("f")), "version one");
  EXPECT_EQ(ModeOf(Install("f")), 0755);
  EXPECT_FALSE(Exists(Install("f.qup-backup")));
}

// --- packages of many and of large patches --------------------------------

// Far more patch lines than the process may hold descriptors: Prepare keeps
// none of them open. The long form (QUP_LARGE_LONG=1) is 5,000 lines under
// a desktop's usual limit of 1024; by default 1,500 lines under 256, which
// takes a few times less under the sanitizers.
TEST_F(ActionsTest, PatchLinesFarBeyondTheOpenFileLimit) {
  const char* long_form = getenv("QUP_LARGE_LONG");
  const bool full = long_form && *long_form && strcmp(long_form, "0") != 0;
  const int kFiles = full ? 5000 : 1500;
  std::string manifest;
  std::vector<ArchiveItem> items;
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = "d" + std::to_string(i % 50) + "/f" + std::to_string(i);
    const std::string old_data = Varied(40 + i % 300, static_cast<unsigned>(i));
    WriteFile(Install(path), old_data);
    const std::string item = "p" + std::to_string(i);
    items.push_back(
        {item, MakePatch(old_data, Varied(30 + i % 200, ~static_cast<unsigned>(i))), 0644});
    manifest += "patch \"" + item + "\" \"" + path + "\"\n";
  }
  Package(manifest, items);
  RunOptions options;
  options.open_files_limit = full ? 1024 : 256;
  mRunTimeoutMs = 600000;  // thousands of flushed backups, under the sanitizers too
  RunResult r = RunUpdater({}, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(Status(), "succeeded\n") << Log().substr(Log().size() > 3000 ? Log().size() - 3000 : 0);
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = "d" + std::to_string(i % 50) + "/f" + std::to_string(i);
    ASSERT_TRUE(ReadFile(Install(path)) == Varied(30 + i % 200, ~static_cast<unsigned>(i))) << path;
    ASSERT_FALSE(Exists(Install(path + ".qup-backup"))) << path;
  }
  for (int i = 0; i < kFiles; i += 997) {
    EXPECT_FALSE(Exists(Update(std::to_string(i) + ".patch"))) << i;
  }
}

// The contents of the large files of the memory test: old, and new with a
// few bytes changed and a tail.
std::string LargeOld(size_t size, int i) {
  return Varied(size, 100u + static_cast<unsigned>(i));
}
std::string LargeNew(size_t size, int i) {
  std::string data = LargeOld(size, i);
  for (size_t at = static_cast<size_t>(i) * 4099; at < data.size(); at += size / 7) {
    data[at] = static_cast<char>(data[at] ^ 0x5a);
  }
  return data + "tail " + std::to_string(i);
}

// A run over several large files holds about one of them in memory at a
// time, not all of them. The bound, the largest file and 96 MB, leaves room
// for allocator and sanitizer overheads; it is still below the sum.
TEST_F(ActionsTest, MemoryOfPatchingLargeFilesIsAboutTheLargestFile) {
  const size_t kMiB = 1 << 20;
  const size_t kSize = 32 * kMiB;
  const int kFiles = 5;
  // The installation and the package are made in a child process: a child
  // starts with the resident memory of its parent, which counts in its peak.
  pid_t maker = fork();
  ASSERT_GE(maker, 0);
  if (maker == 0) {
    std::string manifest;
    std::vector<ArchiveItem> items;
    for (int i = 0; i < kFiles; ++i) {
      const std::string path = "big" + std::to_string(i) + ".bin";
      const std::string old_data = LargeOld(kSize, i);
      WriteFile(Install(path), old_data);
      items.push_back({path + ".p", MakePatch(old_data, LargeNew(kSize, i)), 0644});
      manifest += "patch \"" + path + ".p\" \"" + path + "\"\n";
    }
    Package(manifest, items);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int made = -1;
  ASSERT_EQ(waitpid(maker, &made, 0), maker);
  ASSERT_TRUE(WIFEXITED(made) && WEXITSTATUS(made) == 0);

  RunOptions options;
  // The sanitizers' quarantine would keep freed blocks resident.
  const char* asan = getenv("ASAN_OPTIONS");
  options.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                        ":quarantine_size_mb=0");
  mRunTimeoutMs = 300000;
  RunResult r = RunUpdater({}, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(Status(), "succeeded\n") << Log();
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_TRUE(ReadFile(Install("big" + std::to_string(i) + ".bin")) == LargeNew(kSize, i)) << i;
  }
  const long bound_kb = static_cast<long>((kSize + 96 * kMiB) / 1024);
  EXPECT_GT(r.max_rss_kb, static_cast<long>(kSize / 1024));
  EXPECT_LT(r.max_rss_kb, bound_kb) << "the sum of the files is " << kFiles * kSize / 1024 << " KB";
}

}  // namespace
}  // namespace qup_test
