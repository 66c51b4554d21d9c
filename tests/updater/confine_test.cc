// A package changes the installation and nothing else: paths that name the
// run's own files, an update directory whose path leaves no room for them,
// and a manifest too large to hold, through the real updater.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "update_fixture.h"
#include "updater/updater.h"

namespace qup_test {
namespace {

using ConfineTest = UpdateTest;

bool LogHas(const std::string& log, const std::string& text) {
  return log.find(text) != std::string::npos;
}

// Lines that name a backup, alone or beside the file it belongs to: refused
// before anything is prepared.
TEST_F(ConfineTest, BackupNamesAreRefused) {
  struct Case {
    const char* manifest;
    const char* refused;
  } cases[] = {
      {"add \"x.qup-backup\"\n", "x.qup-backup"},
      {"add \"x\"\nadd \"x.qup-backup\"\n", "x.qup-backup"},
      {"remove \"a/x.qup-backup\"\n", "a/x.qup-backup"},
      {"patch \"p\" \"a/x.qup-backup\"\n", "a/x.qup-backup"},
      {"add-if \"x\" \"y.qup-backup\"\n", "y.qup-backup"},
      {"patch-if \"x\" \"p\" \"x.qup-backup\"\n", "x.qup-backup"},
      {"add \"d.qup-backup/y\"\n", "d.qup-backup/y"},
  };
  WriteFile(Install("x"), "old x");
  WriteFile(Install("x.qup-backup"), "an application file under a backup name");
  WriteFile(Install("a/x.qup-backup"), "another");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    auto before = TreeState(InstallDir());
    Package(c.manifest, {{"x", "new x"},
                         {"x.qup-backup", "package bytes"},
                         {"y.qup-backup", "package bytes"},
                         {"d.qup-backup/y", "package bytes"},
                         {"p", "not a patch"}});
    RunUpdater();
    EXPECT_EQ(Status(), "failed: 5\n");
    EXPECT_TRUE(LogHas(Log(), std::string("path outside the installation: ") + c.refused + "\n"))
        << Log();
    EXPECT_FALSE(LogHas(Log(), "PREPARE")) << Log();
    EXPECT_EQ(TreeState(InstallDir()), before);
  }
}

// The update directory inside the installation: no line may reach into it,
// by its name or through a link, so the run's log, package, status, manifest
// copy and temporary patch files stay its own.
TEST_F(ConfineTest, UpdateDirectoryInsideTheInstallation) {
  std::string upd = Install("upd");
  WriteFile(Install("upd/update.qar"), "");
  WriteFile(Install("upd/0.patch"), "an application file with a patch file's name");
  WriteFile(Install("upd2/keep"), "k");
  ASSERT_EQ(symlink("upd", Install("to-upd").c_str()), 0);
  ASSERT_EQ(symlink("../upd", Install("upd2/up").c_str()), 0);
  struct Case {
    const char* manifest;
    const char* refused;  // null: the run succeeds
  } cases[] = {
      {"add \"upd/update.log\"\n", "upd/update.log"},
      {"remove \"upd/update.qar\"\n", "upd/update.qar"},
      {"remove \"upd/0.patch\"\n", "upd/0.patch"},
      {"add \"to-upd/update.status\"\n", "to-upd/update.status"},
      {"add \"upd2/up/update.manifest\"\n", "upd2/up/update.manifest"},
      {"add \"upd/new/deep\"\n", "upd/new/deep"},
      {"add \"./upd/x\"\n", "./upd/x"},
      {"add \"upd2/x\"\n", nullptr},
      {"add \"updx\"\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    RemoveTree(Install("upd2/x"));
    RemoveTree(Install("updx"));
    std::vector<ArchiveItem> items = {{"update.manifest", c.manifest, 0644}};
    for (const char* name :
         {"upd/update.log", "upd/update.qar", "upd/0.patch", "to-upd/update.status",
          "upd2/up/update.manifest", "upd/new/deep", "./upd/x", "upd2/x", "updx"}) {
      items.push_back({name, std::string("package bytes for ") + name, 0644});
    }
    WriteArchive(upd + "/update.qar", items);
    auto before = TreeState(InstallDir());
    RunOptions o;
    o.cwd = InstallDir();
    o.unset_env.push_back("DISPLAY");
    o.timeout_ms = 30000;
    RunProgram({QUP_UPDATER_PATH, upd}, o);
    std::string log = ReadFile(upd + "/update.log");
    std::string status = ReadFile(upd + "/update.status");
    if (c.refused) {
      EXPECT_EQ(status, "failed: 5\n");
      EXPECT_TRUE(LogHas(log, std::string("path outside the installation: ") + c.refused + "\n"))
          << log;
      // Only the run's own files changed: the log, status and manifest copy.
      auto after = TreeState(InstallDir());
      for (const char* own : {"upd/update.log", "upd/update.status", "upd/update.manifest"}) {
        before.erase(own);
        after.erase(own);
      }
      EXPECT_EQ(after, before);
      EXPECT_EQ(ReadFile(Install("upd/0.patch")), "an application file with a patch file's name");
    } else {
      EXPECT_EQ(status, "succeeded\n") << log;
    }
  }
}

// Makes a directory whose absolute path has exactly `length` characters,
// below base, one level at a time (no single call may pass a path that long
// to the kernel with room to spare).
std::string DeepDirectory(const std::string& base, size_t length) {
  std::string path = base;
  while (path.size() < length) {
    // Each step adds a '/' and a name of at least one character, so it never
    // leaves exactly one character to go.
    size_t r = length - path.size();
    size_t n = r <= 201 ? r - 1 : (r - 201 == 1 ? 150 : 200);
    path += "/" + std::string(n, 'd');
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      ADD_FAILURE() << "mkdir of a " << path.size() << "-character path: " << strerror(errno);
      return "";
    }
  }
  return path;
}

// Every file of the update directory is its path plus a name of at most
// kUpdateFileNameRoom characters, in a 4096-byte buffer: a longer path would
// cut those names and write elsewhere, so it is refused at start.
TEST_F(ConfineTest, UpdateDirectoryPathWithoutRoomForItsNames) {
  const size_t longest = 4095 - kUpdateFileNameRoom;
  struct Case {
    size_t length;
    bool runs;
  } cases[] = {{longest, true}, {longest + 1, false}, {4084, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    RemoveTree(Install("f"));
    ScratchDir scratch;
    std::string dir = DeepDirectory(scratch.path(), c.length);
    ASSERT_EQ(dir.size(), c.length);
    std::string manifest = "add \"f\"\n";
    WriteArchive(dir + "/update.qar", {{"update.manifest", manifest, 0644}, {"f", "new f", 0644}});
    auto before = TreeState(scratch.path());
    RunOptions o;
    o.cwd = InstallDir();
    o.unset_env.push_back("DISPLAY");
    o.timeout_ms = 30000;
    RunResult r = RunProgram({QUP_UPDATER_PATH, dir}, o);
    if (c.runs) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(ReadFile(dir + "/update.status"), "succeeded\n");
      EXPECT_EQ(ReadFile(Install("f")), "new f");
      // Every name fitted whole: the longest, the record of the package, is
      // there, and no cut name beside it.
      EXPECT_TRUE(Exists(dir + "/update.applied"));
      EXPECT_FALSE(Exists(dir + "/update.applied.tm"));
      continue;
    }
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("path of the update directory is too long"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Usage: updater <dir-path>"), std::string::npos) << r.err;
    EXPECT_EQ(TreeState(scratch.path()), before) << "nothing is written";
    EXPECT_FALSE(Exists(Install("f")));
  }
}

// A manifest larger than the limit fails before it is held in memory, and
// its copy is not written beyond the limit either. One just below it runs.
TEST_F(ConfineTest, ManifestLargerThanTheLimit) {
  WriteFile(Install("keep"), "old");
  // Comment lines of a MiB: the limit is on bytes, and few lines keep the
  // run that must succeed short.
  std::string line = "# " + std::string((1u << 20) - 3, 'c') + "\n";
  struct Case {
    size_t size;
    bool runs;
  } cases[] = {{kMaxManifestSize, true},
               {kMaxManifestSize + 1, false},
               {kMaxManifestSize + 3 * line.size() + 7, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string manifest = "add \"keep\"\n";
    while (manifest.size() + line.size() <= c.size) manifest += line;
    manifest += std::string(c.size - manifest.size(), '#');
    ASSERT_EQ(manifest.size(), c.size);
    WriteFile(Install("keep"), "old");
    Package(manifest, {{"keep", "new"}});
    RunUpdater();
    if (c.runs) {
      EXPECT_EQ(Status(), "succeeded\n") << Log();
      EXPECT_EQ(ReadFile(Install("keep")), "new");
      continue;
    }
    EXPECT_EQ(Status(), "failed: 8\n");
    EXPECT_TRUE(LogHas(
        Log(), "manifest too large: more than " + std::to_string(kMaxManifestSize) + " bytes\n"))
        << Log();
    EXPECT_EQ(ReadFile(Install("keep")), "old");
    struct stat st;
    if (stat(Update("update.manifest").c_str(), &st) == 0) {
      EXPECT_LE(static_cast<size_t>(st.st_size), kMaxManifestSize);
    }
  }
}

// --- installations with symbolic links ---------------------------------------

// One installation of the table: its links and files, the lines that touch
// them, and what must hold afterwards. "@out" in a link target stands for the
// absolute path of the directory outside the installation.
struct LinkCase {
  const char* what;
  std::vector<std::pair<const char*, const char*>> links;  // name -> target
  std::vector<std::pair<const char*, const char*>> files;  // installation files
  std::string manifest;
  const char* status;  // after the run as it stands
  // After success, a regular file (relative to the installation) and its
  // contents; null for none.
  const char* lands;
  const char* contents;
  const char* log;
  const char* gone =
      nullptr;  // after success, no longer there  // a line the log must hold, or null
};

const std::vector<LinkCase>& LinkCases() {
  static const std::vector<LinkCase> cases = {
      {"directory link out, add a new file below it",
       {{"plugins", "@out"}},
       {},
       "add \"plugins/x\"\n",
       "failed: 7\n",
       nullptr,
       nullptr,
       "path leads outside the installation: plugins/x\n"},
      {"relative directory link out, add over an outside file",
       {{"plugins", "../outside"}},
       {},
       "add \"plugins/y\"\n",
       "failed: 7\n",
       nullptr,
       nullptr,
       "path leads outside the installation: plugins/y\n"},
      {"directory link out, remove an outside file",
       {{"plugins", "../outside"}},
       {},
       "remove \"plugins/y\"\n",
       "failed: 7\n",
       nullptr,
       nullptr,
       "path leads outside the installation: plugins/y\n"},
      {"directory link out, patch an outside file",
       {{"plugins", "../outside"}},
       {},
       "patch \"y.qbd\" \"plugins/y\"\n",
       "failed: 7\n",
       nullptr,
       nullptr,
       "path leads outside the installation: plugins/y\n"},
      {"link chain out through a link inside",
       {{"c1", "c2"}, {"c2", "sub/../../outside"}, {"sub", "lib"}},
       {{"lib/keep", "k"}},
       "add \"c1/y\"\n",
       "failed: 7\n",
       nullptr,
       nullptr,
       "path leads outside the installation: c1/y\n"},
      {"dangling link out as a directory",
       {{"d", "../outside/missing-dir"}},
       {},
       "add \"d/x\"\n",
       "failed: 7\n",
       nullptr,
       nullptr,
       "path leads outside the installation: d/x\n"},
      {"dangling link out at the file's own name",
       {{"g", "../outside/g-missing"}},
       {},
       "add \"g\"\n",
       "succeeded\n",
       "g",
       "package g",
       nullptr},
      {"link to a read-only outside file at the file's own name",
       {{"f", "@out/ro"}},
       {},
       "add \"f\"\n",
       "succeeded\n",
       "f",
       "package f",
       nullptr},
      {"link out at the name of a removed file",
       {{"f", "@out/ro"}},
       {},
       "remove \"f\"\n",
       "succeeded\n",
       nullptr,
       nullptr,
       nullptr,
       "f"},
      {"link at a backup name",
       {{"h.qup-backup", "../outside/z"}},
       {{"h", "old h"}},
       "add \"h\"\n",
       "succeeded\n",
       "h",
       "package h",
       nullptr},
      {"lib64 -> lib: add and remove through it",
       {{"lib64", "lib"}},
       {{"lib/libold.so", "old lib"}},
       "add \"lib64/libnew.so\"\nremove \"lib64/libold.so\"\n",
       "succeeded\n",
       "lib/libnew.so",
       "package lib64/libnew.so",
       nullptr,
       "lib/libold.so"},
      {"libfoo.so -> libfoo.so.1: add over the link",
       {{"lib/libfoo.so", "libfoo.so.1"}},
       {{"lib/libfoo.so.1", "foo one"}},
       "add \"lib/libfoo.so\"\n",
       "succeeded\n",
       "lib/libfoo.so",
       "package lib/libfoo.so",
       nullptr},
      {"libfoo.so -> libfoo.so.1: remove the link",
       {{"lib/libfoo.so", "libfoo.so.1"}},
       {{"lib/libfoo.so.1", "foo one"}},
       "remove \"lib/libfoo.so\"\n",
       "succeeded\n",
       nullptr,
       nullptr,
       nullptr,
       "lib/libfoo.so"},
      {"libfoo.so -> libfoo.so.1: patch through the link",
       {{"lib/libfoo.so", "libfoo.so.1"}},
       {{"lib/libfoo.so.1", "foo one"}},
       "patch \"foo.qbd\" \"lib/libfoo.so\"\n",
       "succeeded\n",
       "lib/libfoo.so",
       "foo two, patched",
       nullptr},
      {"patch through a link out at the file's own name",
       {{"f", "../outside/y"}},
       {},
       "patch \"y.qbd\" \"f\"\n",
       "failed: 7\n",
       nullptr,
       nullptr,
       "path leads outside the installation: f\n"},
      {"a link inside that climbs and comes back",
       {{"a/up", "../b"}},
       {{"b/old", "old b"}},
       "add \"a/up/new\"\nremove \"a/up/old\"\n",
       "succeeded\n",
       "b/new",
       "package a/up/new",
       nullptr,
       "b/old"},
  };
  return cases;
}

class LinkTableTest : public UpdateTest {
 protected:
  std::string Outside(const std::string& rel = "") const {
    return mScratch / ("outside" + (rel.empty() ? "" : "/" + rel));
  }

  void MakeOutside() {
    WriteFile(Outside("y"), "outside y");
    WriteFile(Outside("z"), "outside z");
    WriteFile(Outside("ro"), "outside read-only", 0444);
  }

  void MakeInstallation(const LinkCase& c) {
    RemoveTree(InstallDir());
    WriteFile(Install(".keep"), "");
    for (const auto& f : c.files) WriteFile(Install(f.first), f.second);
    for (const auto& l : c.links) {
      std::string target = l.second;
      if (target.rfind("@out", 0) == 0) target = Outside() + target.substr(4);
      WriteFile(Install(l.first) + ".tmp", "");
      RemoveTree(Install(l.first) + ".tmp");
      ASSERT_EQ(symlink(target.c_str(), Install(l.first).c_str()), 0) << l.first;
    }
  }

  // The package: every file the lines name, and patches for "foo one" and
  // "outside y".
  void MakePackage(const std::string& manifest) {
    std::vector<ArchiveItem> items;
    for (const char* name : {"plugins/x", "plugins/y", "c1/y", "d/x", "g", "f", "h",
                             "lib64/libnew.so", "lib/libfoo.so", "a/up/new"}) {
      items.push_back({name, std::string("package ") + name, 0644});
    }
    items.push_back({"foo.qbd", MakePatch("foo one", "foo two, patched"), 0644});
    items.push_back({"y.qbd", MakePatch("outside y", "patched y"), 0644});
    Package(manifest, items);
  }

  void RunTable(bool unprivileged);
};

void ChownTree(const std::string& root, uid_t uid, gid_t gid) {
  ASSERT_EQ(lchown(root.c_str(), uid, gid), 0) << root;
  for (const auto& entry : TreeState(root)) {
    ASSERT_EQ(lchown((root + "/" + entry.first).c_str(), uid, gid), 0) << entry.first;
  }
}

bool IsBackupName(const std::string& path) {
  const std::string suffix = ".qup-backup";
  return path.size() >= suffix.size() &&
         path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Every installation of the table, run as it stands and once more with a
// line behind that fails, by root or by an unprivileged user who owns the
// installation and the directory outside: nothing outside ever changes, a
// run that fails leaves the installation exactly as it was (links, modes and
// owners), and a successful one put its files where the links inside lead.
void LinkTableTest::RunTable(bool unprivileged) {
  for (const LinkCase& c : LinkCases()) {
    for (bool fail_later : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (fail_later ? ", a later line fails" : "") +
                   (unprivileged ? ", as nobody" : ", as root"));
      RemoveTree(Outside());
      MakeOutside();
      MakeInstallation(c);
      MakePackage(c.manifest + (fail_later ? "add \"not-in-archive\"\n" : ""));
      RunOptions options;
      if (unprivileged) {
        options.uid = NobodyUid();
        options.gid = NobodyGid();
        for (const std::string& dir : {Outside(), InstallDir(), UpdateDir()}) {
          ChownTree(dir, options.uid, options.gid);
        }
      }
      auto outside = TreeState(Outside());
      auto before = TreeState(InstallDir());
      RunUpdater({}, options);
      std::string log = Log();
      EXPECT_EQ(TreeState(Outside()), outside) << log;
      if (c.log) {
        EXPECT_TRUE(LogHas(log, c.log)) << log;
      }
      std::string expected = c.status;
      if (fail_later && expected == "succeeded\n") expected = "failed: 6\n";
      EXPECT_EQ(Status(), expected) << log;
      auto after = TreeState(InstallDir());
      for (const auto& entry : after) EXPECT_FALSE(IsBackupName(entry.first)) << entry.first;
      if (expected != "succeeded\n") {
        // Whatever lay under a backup name is the run's to replace.
        for (auto it = before.begin(); it != before.end();) {
          it = IsBackupName(it->first) ? before.erase(it) : std::next(it);
        }
        // Everything that was there is there as it was; a file that the
        // run added new may stay, but nothing else appears.
        for (const auto& entry : before) EXPECT_EQ(after[entry.first], entry.second) << log;
        for (const auto& entry : after) {
          if (before.count(entry.first)) continue;
          EXPECT_EQ(entry.second.rfind("file ", 0), 0u) << entry.first;
          EXPECT_NE(entry.second.find(" package "), std::string::npos) << entry.first;
        }
        continue;
      }
      if (c.lands) {
        struct stat st;
        ASSERT_EQ(lstat(Install(c.lands).c_str(), &st), 0) << c.lands;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.lands;
        EXPECT_EQ(ReadFile(Install(c.lands)), c.contents);
      }
      // What the links inside lead to is never written through them.
      for (const auto& f : c.files) {
        if (c.lands && c.lands == std::string(f.first)) continue;
        if (c.gone && c.gone == std::string(f.first)) continue;
        EXPECT_EQ(after[f.first], before[f.first]) << f.first;
      }
      if (c.gone) {
        EXPECT_FALSE(Exists(Install(c.gone))) << c.gone;
      }
    }
  }
}

TEST_F(LinkTableTest, NothingOutsideChangesAndAFailedRunPutsEverythingBack) {
  RunTable(false);
}

TEST_F(LinkTableTest, AsAnUnprivilegedOwnerNothingOutsideChangesEither) {
  RunTable(true);
}

// Files of other owners that a failed run replaced or removed come back with
// their owner and group, and a link with its own.
TEST_F(LinkTableTest, OwnersComeBackAfterAFailedRun) {
  WriteFile(Install("theirs"), "nobody's file", 0640);
  WriteFile(Install("gone"), "nobody's other file", 0600);
  WriteFile(Install("patched"), "outside y", 0604);
  WriteFile(Install("lib/libfoo.so.1"), "foo one");
  ASSERT_EQ(symlink("libfoo.so.1", Install("lib/libfoo.so").c_str()), 0);
  for (const char* name : {"theirs", "gone", "patched", "lib/libfoo.so"}) {
    ASSERT_EQ(lchown(Install(name).c_str(), NobodyUid(), NobodyGid()), 0);
  }
  ASSERT_EQ(lchown(Install("lib/libfoo.so.1").c_str(), 0, NobodyGid()), 0);
  Package(
      "add \"theirs\"\nremove \"gone\"\npatch \"y.qbd\" \"patched\"\n"
      "add \"lib/libfoo.so\"\nadd \"not-in-archive\"\n",
      {{"theirs", "package theirs"},
       {"lib/libfoo.so", "package libfoo"},
       {"y.qbd", MakePatch("outside y", "patched y")}});
  auto before = TreeState(InstallDir());
  RunUpdater();
  EXPECT_EQ(Status(), "failed: 6\n") << Log();
  EXPECT_EQ(TreeState(InstallDir()), before) << Log();
}

}  // namespace
}  // namespace qup_test
