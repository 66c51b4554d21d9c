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
  std::string line = "# " + std::string(97, 'c') + "\n";  // 100 bytes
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

}  // namespace
}  // namespace qup_test
