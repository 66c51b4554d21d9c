// Symbolic links and directories in releases, through the real updater: the
// "link", "mkdir" and "rmdir" lines beside the file lines, each applied, undone
// after a failure late in the run, and repaired after kills by the next start;
// and confined to the installation like every other path.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "update_fixture.h"

namespace qup_test {
namespace {

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A tree written as lines: "f path=contents" (mode 0644), "x path=contents"
// (mode 0755), "l path->target", "d path" (mode 0755).
void Build(const std::string& root, const std::vector<std::string>& layout) {
  for (const std::string& line : layout) {
    const std::string body = line.substr(2);
    const std::string path = root + "/" + body.substr(0, body.find('='));
    switch (line[0]) {
      case 'f':
      case 'x':
        WriteFile(path, body.substr(body.find('=') + 1), line[0] == 'x' ? 0755 : 0644);
        break;
      case 'l': {
        const std::string link = root + "/" + body.substr(0, body.find("->"));
        WriteFile(link + ".tmp", "");  // makes the parent directories
        unlink((link + ".tmp").c_str());
        ASSERT_EQ(symlink(body.substr(body.find("->") + 2).c_str(), link.c_str()), 0) << line;
        break;
      }
      case 'd':
        WriteFile(root + "/" + body + "/.tmp", "");
        unlink((root + "/" + body + "/.tmp").c_str());
        ASSERT_EQ(chmod((root + "/" + body).c_str(), 0755), 0);
        break;
      default:
        FAIL() << "bad tree line " << line;
    }
  }
}

std::string Show(const std::map<std::string, std::string>& state) {
  std::string out;
  for (const auto& [path, what] : state) out += "  " + path + ": " + what + "\n";
  return out;
}

struct Pair {
  const char* what;
  std::vector<std::string> old_tree;
  std::string manifest;
  std::vector<ArchiveItem> items;
  std::vector<std::string> new_tree;
};

// Release pairs with every way a link or a directory comes, goes or changes
// places with a file.
std::vector<Pair> Pairs() {
  return {
      {"new links: relative, chained, dangling, absolute, to a directory",
       {"x lib/libfoo.so.1.2=code"},
       "link \"libfoo.so.1.2\" \"lib/libfoo.so.1\"\n"
       "link \"libfoo.so.1\" \"lib/libfoo.so\"\n"
       "link \"../lib/app/app\" \"bin/app\"\n"
       "link \"/usr/share/doc\" \"doc\"\n"
       "link \"lib\" \"lib64\"\n",
       {},
       {"x lib/libfoo.so.1.2=code", "l lib/libfoo.so.1->libfoo.so.1.2",
        "l lib/libfoo.so->libfoo.so.1", "l bin/app->../lib/app/app", "l doc->/usr/share/doc",
        "l lib64->lib"}},
      {"a link gets another target",
       {"d v1", "d v2", "l current->v1"},
       "link \"v2\" \"current\"\n",
       {},
       {"d v1", "d v2", "l current->v2"}},
      {"a file becomes a link and a link becomes a file",
       {"f a=old a", "f b=old b", "l c->b"},
       "link \"b\" \"a\"\nadd \"c\"\n",
       {{"c", "new c", 0755}},
       {"l a->b", "f b=old b", "x c=new c"}},
      {"a link goes",
       {"f b=b", "l a->b", "l dir->sub", "d sub"},
       "remove \"a\"\nremove \"dir\"\n",
       {},
       {"f b=b", "d sub"}},
      {"directories emptied by the update go, deepest first",
       {"f x/y/f1=1", "f x/f2=2", "f keep=k"},
       "remove \"x/f2\"\nremove \"x/y/f1\"\nrmdir \"x/y\"\nrmdir \"x\"\n",
       {},
       {"f keep=k"}},
      {"empty directories of the new release are made",
       {"f keep=k", "d e"},
       "mkdir \"e/f/g\"\nmkdir \"h\"\nmkdir \"e\"\n",
       {},
       {"f keep=k", "d e/f/g", "d h"}},
      {"a directory becomes a file",
       {"f d/a=a", "f d/sub/b=b"},
       "remove \"d/a\"\nremove \"d/sub/b\"\nrmdir \"d/sub\"\nrmdir \"d\"\nadd \"d\"\n",
       {{"d", "now a file", 0644}},
       {"f d=now a file"}},
      {"a file becomes a directory with files, another an empty directory",
       {"f f=file f", "f g=file g"},
       "remove \"f\"\nremove \"g\"\nadd \"f/inner\"\nmkdir \"g\"\n",
       {{"f/inner", "inner", 0644}},
       {"f f/inner=inner", "d g"}},
      {"a directory becomes a link, a link to a directory becomes a directory",
       {"f d/a=a", "d real", "l e->real"},
       "remove \"d/a\"\nrmdir \"d\"\nlink \"real\" \"d\"\nremove \"e\"\nmkdir \"e\"\n",
       {},
       {"d real", "l d->real", "d e"}},
  };
}

class LinksTest : public UpdateTest {
 protected:
  void Reset(const Pair& p, const std::string& extra_line = "") {
    RemoveTree(InstallDir());
    RemoveTree(UpdateDir());
    WriteFile(Update(".keep"), "");
    WriteFile(Install(".keep"), "");
    Build(InstallDir(), p.old_tree);
    Package(p.manifest + extra_line, p.items);
  }

  std::map<std::string, std::string> Expected(const std::vector<std::string>& tree) {
    ScratchDir want;
    WriteFile(want / ".keep", "");
    Build(want.path(), tree);
    return TreeState(want.path());
  }

  RunOptions Shim(long at) {
    RunOptions options;
    options.env = {"LD_PRELOAD=" + std::string(QUP_FAULT_SHIM_PATH),
                   "QUP_FAULT_OPS=open,write,close,unlink,rename,chmod,mkdir",
                   "QUP_FAULT_PATHS=REL:update.",
                   "QUP_FAULT_AT=" + std::to_string(at),
                   "QUP_FAULT_MODE=kill",
                   "QUP_FAULT_REPORT=" + (mScratch / "report")};
    const char* asan = getenv("ASAN_OPTIONS");
    options.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                          ":verify_asan_link_order=0");
    return options;
  }
};

TEST_F(LinksTest, EveryPairIsAppliedExactly) {
  for (const Pair& p : Pairs()) {
    SCOPED_TRACE(p.what);
    Reset(p);
    RunUpdater();
    EXPECT_EQ(Status(), "succeeded\n") << Log();
    EXPECT_EQ(Show(TreeState(InstallDir())), Show(Expected(p.new_tree))) << Log();
    EXPECT_FALSE(Exists(Update("update.journal")));
  }
}

// The last line fails (its item is missing from the package) after every
// other line was executed: links, directories and files are as they were,
// owners and modes included.
TEST_F(LinksTest, FailureLateInTheRunLeavesTheOldRelease) {
  for (const Pair& p : Pairs()) {
    SCOPED_TRACE(p.what);
    Reset(p, "add \"zz-not-in-the-package\"\n");
    // An owner and bits of its own on every directory and file of the old
    // release, so that a directory or file made again would show.
    for (const auto& [path, what] : TreeState(InstallDir())) {
      if (what.rfind("link", 0) == 0) continue;
      ASSERT_EQ(lchown(Install(path).c_str(), NobodyUid(), NobodyGid()), 0);
      ASSERT_EQ(chmod(Install(path).c_str(), what.rfind("dir", 0) == 0 ? 0750 : 0604), 0);
    }
    auto before = TreeState(InstallDir());
    RunUpdater();
    EXPECT_EQ(Status(), "failed: 6\n") << Log();
    EXPECT_TRUE(Has(Log(), "EXECUTE ADD zz-not-in-the-package\n")) << Log();
    EXPECT_EQ(Show(TreeState(InstallDir())), Show(before)) << Log();
    EXPECT_FALSE(Exists(Update("update.journal")));
  }
}

// Killed at a spread of calls (every call with QUP_FAULTS_LONG=1), the next
// start repairs the installation and applies the package: the new release
// exactly. When the package fails instead, the old release exactly.
TEST_F(LinksTest, KilledRunsEndAsOneWholeRelease) {
  const char* long_form = getenv("QUP_FAULTS_LONG");
  const bool every = long_form && *long_form && std::string(long_form) != "0";
  int killed_runs = 0;
  for (const Pair& p : Pairs()) {
    for (bool fails : {false, true}) {
      SCOPED_TRACE(std::string(p.what) + (fails ? ", failing" : ""));
      const std::string extra = fails ? "add \"zz-not-in-the-package\"\n" : "";
      Reset(p, extra);
      auto old_state = TreeState(InstallDir());
      auto want = fails ? old_state : Expected(p.new_tree);
      RemoveTree(mScratch / "report");
      RunUpdater({}, Shim(0));
      std::string report = ReadFile(mScratch / "report");
      long total = atol(report.substr(report.find("count ") + 6).c_str());
      ASSERT_GT(total, 3) << report;
      // About five kills per run, the last call among them.
      const long step = every ? 1 : std::max(1L, total / 5);
      for (long at = 1; at <= total; at += (at + step > total && at < total) ? total - at : step) {
        SCOPED_TRACE("kill at call " + std::to_string(at) + " of " + std::to_string(total));
        Reset(p, extra);
        RemoveTree(mScratch / "report");
        if (RunUpdater({}, Shim(at)).signal != SIGKILL) continue;
        ++killed_runs;
        // A status that the killed run wrote is true, and the application
        // that finds it starts no updater again.
        bool have_status = false;
        std::string status = ReadFile(Update("update.status"), &have_status);
        if (have_status) {
          EXPECT_EQ(status, fails ? "failed: 6\n" : "succeeded\n");
          EXPECT_EQ(Show(TreeState(InstallDir())), Show(want)) << Log();
          continue;
        }
        // A second kill, early in the restart, every other time; a restart
        // that was not killed has settled everything, and the package is
        // spent.
        bool settled = false;
        if (at % 2 == 0) {
          RemoveTree(mScratch / "report");
          settled = RunUpdater({}, Shim(at / 2)).signal != SIGKILL;
        }
        if (!settled) RunUpdater();
        EXPECT_EQ(Status(), fails ? "failed: 6\n" : "succeeded\n") << Log();
        EXPECT_EQ(Show(TreeState(InstallDir())), Show(want)) << Log();
        EXPECT_FALSE(Exists(Update("update.journal")));
      }
    }
  }
  EXPECT_GT(killed_runs, 20);
  printf("[links] %d runs killed and restarted\n", killed_runs);
}

// The new lines are confined like the others: a link on the way that leads
// out of the installation fails the run, and nothing outside changes.
TEST_F(LinksTest, LinesThatLeadOutsideChangeNothingThere) {
  ScratchDir outside;
  WriteFile(outside / "victim", "outside");
  WriteFile(outside / "full/f", "outside");
  const char* manifests[] = {
      "link \"x\" \"out/new-link\"\n",
      "link \"x\" \"out/victim\"\n",
      "mkdir \"out/newdir\"\n",
      "rmdir \"out/full\"\n",
      "remove \"out/full/f\"\nrmdir \"out/full\"\n",
  };
  for (const char* manifest : manifests) {
    SCOPED_TRACE(manifest);
    RemoveTree(InstallDir());
    WriteFile(Install(".keep"), "");
    ASSERT_EQ(symlink(outside.path().c_str(), Install("out").c_str()), 0);
    auto before = TreeState(outside.path());
    auto install_before = TreeState(InstallDir());
    Package(manifest);
    RunUpdater();
    EXPECT_EQ(Status(), "failed: 7\n") << Log();
    EXPECT_TRUE(Has(Log(), "path leads outside the installation: out/")) << Log();
    EXPECT_EQ(TreeState(outside.path()), before);
    EXPECT_EQ(TreeState(InstallDir()), install_before);
  }
}

// Lines the grammar refuses before anything is prepared.
TEST_F(LinksTest, MalformedLinesAreRefusedAtParse) {
  const char* manifests[] = {
      "link \"\" \"a\"\n",       "link \"t\"\n",          "link \"t\" \"../a\"\n",
      "link \"t\" \"/abs\"\n",   "mkdir\n",               "rmdir \"../up\"\n",
      "mkdir \"d.qup-backup\"\n", "link \"t\" \"a.qup-backup\"\n",
  };
  WriteFile(Install("a"), "a");
  for (const char* manifest : manifests) {
    SCOPED_TRACE(manifest);
    auto before = TreeState(InstallDir());
    Package(manifest);
    RunUpdater();
    EXPECT_EQ(Status(), "failed: 5\n") << Log();
    EXPECT_FALSE(Has(Log(), "PREPARE")) << Log();
    EXPECT_EQ(TreeState(InstallDir()), before);
  }
}

// A directory that still holds files the update does not know (a user's)
// stays where it is, and the run succeeds.
TEST_F(LinksTest, DirectoryHoldingOtherFilesStays) {
  WriteFile(Install("plugins/ours"), "ours");
  WriteFile(Install("plugins/users-own"), "mine");
  Package("remove \"plugins/ours\"\nrmdir \"plugins\"\n");
  RunUpdater();
  EXPECT_EQ(Status(), "succeeded\n") << Log();
  EXPECT_TRUE(Has(Log(), "directory not empty, left in place: plugins (holds users-own)\n"))
      << Log();
  EXPECT_EQ(ReadFile(Install("plugins/users-own")), "mine");
  EXPECT_FALSE(Exists(Install("plugins/ours")));
  EXPECT_FALSE(Exists(Install("plugins/ours.qup-backup")));
  EXPECT_FALSE(Exists(Install("plugins.qup-backup")));
}

}  // namespace
}  // namespace qup_test
