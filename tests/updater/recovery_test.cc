// Runs that were cut off, through the real binary: the journal they left is
// replayed at the next start (undone without a commit mark, completed with
// one), also when that replay is itself cut off; real runs killed at many
// points end as one whole release after a restart; stop signals; a second
// updater that finds the installation or the update directory locked.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "update_fixture.h"
#include "updater/journal.h"
#include "updater/updater.h"

extern char** environ;

namespace qup_test {
namespace {

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

struct FileState {
  std::string data;
  int mode;
};
using Tree = std::map<std::string, FileState>;

// Every regular file under dir (relative names) with contents and mode.
void ScanInto(const std::string& dir, const std::string& rel, Tree* tree) {
  for (const std::string& name : ListDir(dir + "/" + rel)) {
    std::string path = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    ASSERT_EQ(lstat((dir + "/" + path).c_str(), &st), 0);
    if (S_ISDIR(st.st_mode)) {
      ScanInto(dir, path, tree);
      (*tree)[path + "/"] = {"", static_cast<int>(st.st_mode & 07777)};
    } else {
      (*tree)[path] = {ReadFile(dir + "/" + path), static_cast<int>(st.st_mode & 07777)};
    }
  }
}

Tree Scan(const std::string& dir) {
  Tree tree;
  ScanInto(dir, "", &tree);
  return tree;
}

std::string Show(const Tree& tree) {
  std::string out;
  for (const auto& [path, f] : tree) {
    out += "  " + path + " (" + std::to_string(f.mode) + "): " + f.data.substr(0, 40) + "\n";
  }
  return out;
}

void ExpectTree(const Tree& got, const Tree& want) {
  EXPECT_EQ(Show(got), Show(want));
}

JournalRecord FileRecord(const std::string& path, bool existed, uint32_t mode, uint32_t uid = 0,
                         uint32_t gid = 0) {
  JournalRecord r;
  r.type = kJournalFile;
  r.path = path;
  r.existed = existed;
  r.mode = mode;
  r.uid = uid;
  r.gid = gid;
  return r;
}

JournalRecord Record(uint8_t type, const std::string& path = "") {
  JournalRecord r;
  r.type = type;
  r.path = path;
  return r;
}

class RecoveryTest : public UpdateTest {
 protected:
  // What an interrupted run leaves, before and after its journal says what.
  // The old release: a (0640), gone (0600, owned by nobody), untouched, keep.
  Tree OldRelease() const {
    return {{".keep", {"", 0644}},
            {"a", {"old a", 0640}},
            {"gone", {"old gone", 0600}},
            {"keep", {"keep", 0644}},
            {"untouched", {"old u", 0644}}};
  }

  void WriteOld() {
    for (const auto& [path, f] : OldRelease()) WriteFile(Install(path), f.data, f.mode);
    ASSERT_EQ(chown(Install("gone").c_str(), NobodyUid(), NobodyGid()), 0);
  }

  // The installation in the middle of a run: backups made; a half written,
  // gone removed, nd/sub/b created in new directories, untouched not yet.
  // committed: every change made (a, untouched replaced) and backups still
  // there.
  // package: the identity of the package that the run applied.
  void WriteInterrupted(bool ready, bool committed, bool torn_tail = false,
                        const std::string& package = std::string(64, 'f')) {
    WriteOld();
    JournalRecord p;
    p.type = kJournalPackage;
    p.package = package;
    std::vector<JournalRecord> records = {p,
                                          FileRecord("a", true, 0640),
                                          Record(kJournalDir, "nd"),
                                          Record(kJournalDir, "nd/sub"),
                                          FileRecord("nd/sub/b", false, 0),
                                          FileRecord("gone", true, 0600, NobodyUid(), NobodyGid()),
                                          FileRecord("untouched", true, 0644),
                                          Record(kJournalTemporary, Update("0.patch"))};
    for (const char* f : {"a", "gone", "untouched"}) {
      WriteFile(Install(f) + ".qup-backup", ReadFile(Install(f)), ModeOf(Install(f)));
    }
    WriteFile(Update("0.patch"), "patch");
    if (ready) {
      records.push_back(Record(kJournalReady));
      WriteFile(Install("a"), committed ? "new a" : "ne", 0644);
      ASSERT_EQ(unlink(Install("gone").c_str()), 0);
      WriteFile(Install("nd/sub/b"), "new b", 0755);
      if (committed) WriteFile(Install("untouched"), "new u", 0644);
    }
    if (committed) records.push_back(Record(kJournalCommit));
    std::string journal = EncodeJournalHeader(kJournalVersion);
    for (const JournalRecord& r : records) journal += EncodeJournalRecord(r);
    if (torn_tail) journal += EncodeJournalRecord(Record(kJournalCommit)).substr(0, 6);
    WriteFile(Update("update.journal"), journal);
  }

  Tree CommittedRelease() const {
    return {{".keep", {"", 0644}},      {"a", {"new a", 0644}},       {"keep", {"keep", 0644}},
            {"nd/", {"", 0755}},        {"nd/sub/", {"", 0755}},      {"nd/sub/b", {"new b", 0755}},
            {"untouched", {"new u", 0644}}};
  }

  void ExpectNoLeftovers() {
    EXPECT_FALSE(Exists(Update("update.journal")));
    EXPECT_FALSE(Exists(Update("0.patch")));
    EXPECT_FALSE(Exists(Update("update.status.tmp")));
  }
};

// The three states a journal can be found in, with no package waiting, with
// the package that the interrupted run applied, and with another one: undone
// and then (with a package) applied as usual; or completed, and then either
// recorded as succeeded without applying the run's own package again, or
// followed by the other package, applied as usual.
enum class Waiting { kNone, kSame, kOther };

TEST_F(RecoveryTest, JournalIsReplayedBeforeThePackageIsOpened) {
  struct Case {
    const char* what;
    bool ready, committed, torn;
    Waiting package;
    const char* log_line;
  } cases[] = {
      {"changes begun, no package", true, false, false, Waiting::kNone,
       "undoing the interrupted run"},
      {"changes begun, package", true, false, false, Waiting::kSame, "undoing the interrupted run"},
      {"committed, no package", true, true, false, Waiting::kNone, "the run had committed"},
      {"committed, its own package", true, true, false, Waiting::kSame, "the run had committed"},
      {"committed, another package", true, true, false, Waiting::kOther, "the run had committed"},
      {"backups only, package", false, false, false, Waiting::kSame, "the run had changed nothing"},
      {"backups only, torn mark", false, false, true, Waiting::kNone,
       "the run had changed nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveTree(InstallDir());
    RemoveTree(UpdateDir());
    WriteFile(Install(".keep"), "");
    WriteFile(Update(".keep"), "");
    WriteFile(Update("update.status"), "succeeded\n");
    std::string identity = std::string(64, 'f');
    if (c.package != Waiting::kNone) {
      Package("add \"a\"\nadd \"x\"\n", {{"a", "pkg a", 0644}, {"x", "x", 0644}});
      std::string own;
      ASSERT_EQ(PackageIdentity(Update("update.qar").c_str(), &own), 0);
      ASSERT_EQ(own.size(), 64u);
      if (c.package == Waiting::kSame) identity = own;
    }
    WriteInterrupted(c.ready, c.committed, c.torn, identity);
    RunResult r = RunUpdater();
    EXPECT_EQ(r.exit_code, 0);
    std::string log = Log();
    EXPECT_TRUE(Has(log, "recovery: found the journal of an interrupted run\n")) << log;
    EXPECT_TRUE(Has(log, std::string("recovery: ") + c.log_line)) << log;
    EXPECT_TRUE(Has(log, "recovery: done\n")) << log;
    EXPECT_EQ(Has(log, "recovery: a cut or damaged last record is ignored\n"), c.torn) << log;
    ExpectNoLeftovers();
    if (c.committed) {
      Tree want = CommittedRelease();
      const bool applied = c.package == Waiting::kOther;
      if (applied) {
        want["a"] = {"pkg a", 0644};
        want["x"] = {"x", 0644};
      }
      ExpectTree(Scan(InstallDir()), want);
      EXPECT_EQ(Status(), "succeeded\n");
      EXPECT_EQ(Has(log, "PREPARE"), applied) << log;
      EXPECT_EQ(Has(log, "recovery: update.qar is not the package of the interrupted run\n"),
                applied)
          << log;
      continue;
    }
    Tree want = OldRelease();
    if (c.package != Waiting::kNone) {
      want["a"] = {"pkg a", 0644};
      want["x"] = {"x", 0644};
    }
    ExpectTree(Scan(InstallDir()), want);
    EXPECT_EQ(Status(), c.package != Waiting::kNone ? "succeeded\n" : "failed: 6\n");
    struct stat st;
    ASSERT_EQ(stat(Install("gone").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, NobodyUid());
    if (c.ready) {
      for (const char* line : {"recovery: restored a\n", "recovery: restored gone\n",
                               "recovery: removed nd/sub/b\n", "recovery: removed directory nd/sub\n",
                               "recovery: removed directory nd\n"}) {
        EXPECT_TRUE(Has(log, line)) << line << log;
      }
    }
  }
}

// A committed run whose backups cannot be removed (the disk refuses every
// removal of them): its new release stands, so the run's own package is
// recorded as succeeded, but another package is not applied over it. The
// journal stays, and the next start on a healthy disk removes the backups
// and then goes on as usual.
TEST_F(RecoveryTest, CommittedRunWhoseBackupsCannotBeRemovedIsFinishedLater) {
  for (Waiting waiting : {Waiting::kSame, Waiting::kOther}) {
    const bool same = waiting == Waiting::kSame;
    SCOPED_TRACE(same ? "its own package" : "another package");
    RemoveTree(InstallDir());
    RemoveTree(UpdateDir());
    WriteFile(Install(".keep"), "");
    WriteFile(Update(".keep"), "");
    Package("add \"x\"\n", {{"x", "x", 0644}});
    std::string identity = std::string(64, 'f');
    if (same) {
      ASSERT_EQ(PackageIdentity(Update("update.qar").c_str(), &identity), 0);
    }
    WriteInterrupted(true, true, false, identity);
    RunOptions refusing;
    refusing.env = {"LD_PRELOAD=" + std::string(QUP_FAULT_SHIM_PATH),
                    "QUP_FAULT_OPS=unlink",
                    "QUP_FAULT_PATHS=.qup-backup$",
                    "QUP_FAULT_AT=1",
                    "QUP_FAULT_MODE=sticky",
                    "QUP_FAULT_ERRNO=13",
                    "QUP_FAULT_REPORT=" + (mScratch / "report")};
    const char* asan = getenv("ASAN_OPTIONS");
    refusing.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                           ":verify_asan_link_order=0");
    RunUpdater({}, refusing);
    std::string log = Log();
    EXPECT_EQ(Status(), same ? "succeeded\n" : "failed: 7\n") << log;
    EXPECT_TRUE(Has(log, "recovery: a backup could not be removed; the journal stays")) << log;
    EXPECT_FALSE(Has(log, "PREPARE")) << log;
    EXPECT_TRUE(Exists(Update("update.journal")));
    Tree want = CommittedRelease();
    Tree now = Scan(InstallDir());
    for (const char* f : {"a", "gone", "untouched"}) {
      std::string backup = std::string(f) + ".qup-backup";
      EXPECT_TRUE(now.count(backup)) << backup;
      now.erase(backup);
    }
    ExpectTree(now, want);

    RunUpdater();
    log = Log();
    EXPECT_EQ(Status(), "succeeded\n") << log;
    EXPECT_EQ(Has(log, "PREPARE"), !same) << log;
    if (!same) want["x"] = {"x", 0644};
    ExpectTree(Scan(InstallDir()), want);
    ExpectNoLeftovers();
  }
}

// Recovery cut off at each of its changes, then run again: the end is the
// same as if nothing had cut it off.
TEST_F(RecoveryTest, InterruptedRecoveryIsRepeated) {
  auto shim_env = [&](long at) {
    std::vector<std::string> env = {"LD_PRELOAD=" + std::string(QUP_FAULT_SHIM_PATH),
                                    "QUP_FAULT_OPS=rename,unlink,chmod",
                                    "QUP_FAULT_PATHS=REL",
                                    "QUP_FAULT_AT=" + std::to_string(at),
                                    "QUP_FAULT_MODE=kill",
                                    "QUP_FAULT_REPORT=" + (mScratch / "report")};
    const char* asan = getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0");
    return env;
  };
  auto fresh = [&] {
    RemoveTree(InstallDir());
    RemoveTree(UpdateDir());
    RemoveTree(mScratch / "report");
    WriteFile(Install(".keep"), "");
    WriteFile(Update(".keep"), "");
    WriteInterrupted(true, false);
  };
  fresh();
  RunOptions counting;
  counting.env = shim_env(0);
  RunUpdater({}, counting);
  std::string report = ReadFile(mScratch / "report");
  long total = atol(report.substr(report.find("count ") + 6).c_str());
  ASSERT_GE(total, 4) << report;
  for (long at = 1; at <= total; ++at) {
    SCOPED_TRACE(at);
    fresh();
    RunOptions killing;
    killing.env = shim_env(at);
    RunResult killed = RunUpdater({}, killing);
    EXPECT_EQ(killed.signal, SIGKILL);
    EXPECT_TRUE(Exists(Update("update.journal")));
    RunUpdater();
    ExpectTree(Scan(InstallDir()), OldRelease());
    EXPECT_EQ(Status(), "failed: 6\n");
    ExpectNoLeftovers();
  }
}

TEST_F(RecoveryTest, JournalOfAnUnknownVersionIsLeftAlone) {
  WriteInterrupted(true, false);
  std::string journal = ReadFile(Update("update.journal"));
  std::string later = EncodeJournalHeader(kJournalVersion + 1) +
                      journal.substr(EncodeJournalHeader(kJournalVersion).size());
  WriteFile(Update("update.journal"), later);
  Tree before = Scan(InstallDir());
  Package("add \"a\"\n", {{"a", "pkg a", 0644}});
  RunUpdater();
  EXPECT_EQ(Status(), "failed: 8\n");
  EXPECT_TRUE(Has(Log(), "which this updater does not know; left alone\n")) << Log();
  ExpectTree(Scan(InstallDir()), before);
  EXPECT_EQ(ReadFile(Update("update.journal")), later);
}

// A release pair with every kind of change: replaced, patched, removed, new
// in a new directory, and one file left alone.
class KilledRunTest : public UpdateTest {
 protected:
  Tree OldTree() const {
    return {{".keep", {"", 0644}},
            {"bin/tool", {"old tool binary", 0755}},
            {"data/p", {std::string(20000, 'p') + "old", 0640}},
            {"data/r", {"remove me", 0600}},
            {"keep", {"keep", 0644}}};
  }
  Tree NewTree() const {
    return {{".keep", {"", 0644}},
            {"bin/", {"", 0755}},
            {"bin/tool", {"new tool binary!", 0755}},
            {"data/", {"", 0755}},
            {"data/p", {std::string(20000, 'p') + "new!", 0640}},
            {"keep", {"keep", 0644}},
            {"nd/", {"", 0755}},
            {"nd/deep/", {"", 0755}},
            {"nd/deep/n", {"brand new", 0755}}};
  }
  Tree OldScan() const {
    Tree t = OldTree();
    t["bin/"] = {"", 0755};
    t["data/"] = {"", 0755};
    return t;
  }
  void Reset() {
    RemoveTree(InstallDir());
    RemoveTree(UpdateDir());
    WriteFile(Update(".keep"), "");
    for (const auto& [path, f] : OldTree()) WriteFile(Install(path), f.data, f.mode);
    ASSERT_EQ(chmod(Install("bin").c_str(), 0755), 0);
    ASSERT_EQ(chmod(Install("data").c_str(), 0755), 0);
    Package("add \"bin/tool\"\npatch \"p.qbd\" \"data/p\"\nremove \"data/r\"\nadd \"nd/deep/n\"\n",
            {{"bin/tool", "new tool binary!", 0755},
             {"p.qbd", MakePatch(OldTree().at("data/p").data, NewTree().at("data/p").data), 0644},
             {"nd/deep/n", "brand new", 0755}});
    WriteFile(Update("update.status"), kStale);
  }
  static constexpr const char* kStale = "failed: 99\n";
  RunOptions Shim(long at, const std::string& mode) {
    RunOptions options;
    options.env = {"LD_PRELOAD=" + std::string(QUP_FAULT_SHIM_PATH),
                   "QUP_FAULT_OPS=open,write,close,unlink,rename,chmod,mkdir",
                   "QUP_FAULT_PATHS=REL:update.",
                   "QUP_FAULT_AT=" + std::to_string(at),
                   "QUP_FAULT_MODE=" + mode,
                   "QUP_FAULT_REPORT=" + (mScratch / "report")};
    const char* asan = getenv("ASAN_OPTIONS");
    options.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                          ":verify_asan_link_order=0");
    return options;
  }
};

// Killed at a call of the run, again (every other time) at a call of the
// restart, and then started once more: the end is always the new release
// with "succeeded", and nothing of the run is left behind.
TEST_F(KilledRunTest, EveryKillIsRepairedByTheNextStart) {
  Reset();
  RemoveTree(mScratch / "report");
  RunUpdater({}, Shim(0, "fail"));
  ASSERT_EQ(Status(), "succeeded\n") << Log();
  ExpectTree(Scan(InstallDir()), NewTree());
  std::string report = ReadFile(mScratch / "report");
  long total = atol(report.substr(report.find("count ") + 6).c_str());
  ASSERT_GT(total, 20) << report;
  // Every call with QUP_FAULTS_LONG=1; else a spread of them, and the last.
  const char* long_form = getenv("QUP_FAULTS_LONG");
  const bool every = long_form && *long_form && std::string(long_form) != "0";
  int killed_runs = 0;
  for (long at = 1; at <= total; at += (every || at + 3 > total) ? 1 : 3) {
    SCOPED_TRACE("kill at call " + std::to_string(at) + " of " + std::to_string(total));
    Reset();
    RemoveTree(mScratch / "report");
    RunResult first = RunUpdater({}, Shim(at, "kill"));
    if (first.signal != SIGKILL) continue;
    ++killed_runs;
    // A status that the killed run wrote is true, and the application that
    // finds "succeeded" starts no updater again.
    bool have_status = false;
    std::string status = ReadFile(Update("update.status"), &have_status);
    if (have_status && status != kStale) {
      EXPECT_EQ(status, "succeeded\n");
      ExpectTree(Scan(InstallDir()), NewTree());
      continue;
    }
    // Every other restart is killed too, early in its own run; a restart
    // that was not killed has settled everything, and the package is spent.
    bool settled = false;
    if (at % 2 == 0) {
      RemoveTree(mScratch / "report");
      settled = RunUpdater({}, Shim(at / 2, "kill")).signal != SIGKILL;
    }
    if (!settled) RunUpdater();
    EXPECT_EQ(Status(), "succeeded\n") << Log();
    ExpectTree(Scan(InstallDir()), NewTree());
    EXPECT_FALSE(Exists(Update("update.journal")));
    for (const std::string& name : ListDir(UpdateDir())) {
      EXPECT_EQ(name.find(".patch"), std::string::npos) << name;
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
  }
  EXPECT_GT(killed_runs, every ? 20 : 8);
  printf("%d runs killed and restarted\n", killed_runs);
}

// A package that a run has applied with success, started on again (a second
// updater on the same update directory that got its turn after the first,
// or an application that starts the updater once more): nothing is applied
// again, and the first run's status and log stand, the second only adding
// its lines to the log. Only the very package that succeeded counts.
TEST_F(KilledRunTest, PackageAppliedBeforeIsNotAppliedAgain) {
  struct Case {
    const char* what;
    const char* record;  // written over "update.applied" when set
    bool lose_status;    // the status file is gone
    bool other_package;  // update.qar replaced by another package
    bool applies;        // the run applies the package in the directory
  } cases[] = {
      {"started again", nullptr, false, false, false},
      {"started again, status lost", nullptr, true, false, false},
      {"another package", nullptr, false, true, true},
      {"the record names another package", "0123abcd\n", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    RunUpdater();
    ASSERT_EQ(Status(), "succeeded\n") << Log();
    const std::string first_log = Log();
    if (c.record) WriteFile(Update("update.applied"), c.record);
    if (c.lose_status) {
      ASSERT_EQ(unlink(Update("update.status").c_str()), 0);
    }
    Tree want = NewTree();
    if (c.other_package) {
      Package("add \"keep\"\n", {{"keep", "kept no more", 0644}});
      want["keep"] = {"kept no more", 0644};
    }
    RunResult r = RunUpdater();
    EXPECT_EQ(r.exit_code, 0);
    const std::string log = Log();
    ExpectTree(Scan(InstallDir()), want);
    EXPECT_EQ(log.compare(0, first_log.size(), first_log) == 0, !c.applies) << log;
    if (!c.applies) {
      EXPECT_EQ(Status(), "succeeded\n");
      EXPECT_EQ(log, first_log +
                         "update.qar was applied by an earlier run; nothing to do\n"
                         "succeeded\ncalling QuitProgressUI\n");
      continue;
    }
    EXPECT_TRUE(Has(log, "PREPARE")) << log;
    // Its patch no longer fits the patched file: a true failure that
    // changes nothing.
    EXPECT_EQ(Status() == "succeeded\n", c.other_package) << log;
  }
}

// What a run cannot do once the new release stands: remove its backups (the
// disk refuses every removal of them), write its status or the record of
// the package it applied. The new release
// stays, and so does the journal, so that the next start finishes the run
// (backups removed) and records its success, without applying the package
// again (its patch would no longer fit). Nothing is left behind for good.
TEST_F(KilledRunTest, WhatTheRunCannotFinishAfterItsCommitIsFinishedByTheNextStart) {
  struct Case {
    const char* what;
    const char* ops;
    const char* paths;
    const char* mode;
    const char* status;  // after the hampered run
    const char* log_line;
    bool backups_left;
  } cases[] = {
      {"backups cannot be removed", "unlink", ".qup-backup$", "sticky", "succeeded\n",
       "a backup could not be removed; the journal stays for the next run\n", true},
      {"status cannot be written", "write", "update.status", "fail", "", "succeeded\n", false},
      {"the record of the package cannot be written", "write", "update.applied", "fail",
       "succeeded\n", "succeeded\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    RemoveTree(mScratch / "report");
    RunOptions hampered = Shim(1, c.mode);
    for (std::string& e : hampered.env) {
      if (e.rfind("QUP_FAULT_OPS=", 0) == 0) e = std::string("QUP_FAULT_OPS=") + c.ops;
      if (e.rfind("QUP_FAULT_PATHS=", 0) == 0) e = std::string("QUP_FAULT_PATHS=") + c.paths;
    }
    hampered.env.push_back("QUP_FAULT_ERRNO=13");
    RunUpdater({}, hampered);
    EXPECT_EQ(Status(), c.status) << Log();
    EXPECT_TRUE(Has(Log(), c.log_line)) << Log();
    EXPECT_TRUE(Exists(Update("update.journal")));
    Tree left = Scan(InstallDir());
    for (const char* f : {"bin/tool", "data/p", "data/r"}) {
      const std::string backup = std::string(f) + ".qup-backup";
      EXPECT_EQ(left.count(backup), c.backups_left ? 1u : 0u) << backup;
      left.erase(backup);
    }
    ExpectTree(left, NewTree());

    RunUpdater();
    EXPECT_EQ(Status(), "succeeded\n") << Log();
    EXPECT_TRUE(Has(Log(), "recovery: the run had committed; completing it\n")) << Log();
    EXPECT_FALSE(Has(Log(), "PREPARE")) << Log();
    ExpectTree(Scan(InstallDir()), NewTree());
    EXPECT_FALSE(Exists(Update("update.journal")));
  }
}

// A run that fails removes what it created: new files and the directories
// made for them, back to the old release exactly.
TEST_F(KilledRunTest, FailedRunRemovesWhatItCreated) {
  Reset();
  std::string manifest = ReadFile(Update("update.manifest"));
  Package("add \"nd/deep/n\"\nadd \"bin/tool\"\nadd \"nd/other\"\nadd \"missing\"\n",
          {{"bin/tool", "new tool binary!", 0755},
           {"nd/deep/n", "brand new", 0755},
           {"nd/other", "x", 0644}});
  RunUpdater();
  EXPECT_EQ(Status(), "failed: 6\n");
  ExpectTree(Scan(InstallDir()), OldScan());
  std::string log = Log();
  for (const char* line : {"removed nd/deep/n\n", "removed nd/other\n",
                           "removed directory nd/deep\n", "removed directory nd\n"}) {
    EXPECT_TRUE(Has(log, line)) << line << log;
  }
  EXPECT_FALSE(Exists(Update("update.journal")));
}

pid_t Spawn(const std::vector<std::string>& argv, const std::string& cwd) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    unsetenv("DISPLAY");
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// A stop signal at moments spread from before the run to after it: each run
// ends as exactly one release with a true status, and one that was stopped
// does not start the application.
TEST_F(KilledRunTest, StopSignalsEndTheRunAtAnActionBoundary) {
  const int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
  const char* kNames[] = {"SIGTERM", "SIGINT", "SIGHUP"};
  int interrupted = 0, finished = 0;
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    Reset();
    std::string marker = mScratch / "relaunched";
    RemoveTree(marker);
    pid_t pid = Spawn({QUP_UPDATER_PATH, UpdateDir(), "0", mScratch.path(), "/bin/sh", "-c",
                       "echo > " + marker},
                      InstallDir());
    ASSERT_GT(pid, 0);
    // From before the run starts to after it has ended.
    usleep(static_cast<useconds_t>(round * 40000));
    kill(pid, kSignals[round % 3]);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    std::string status = Status();
    if (WIFSIGNALED(wstatus)) {
      // Before the handlers are in place, when nothing has begun; or after
      // the run, when the process is the application started again.
      if (status == "succeeded\n") {
        ExpectTree(Scan(InstallDir()), NewTree());
      } else {
        EXPECT_FALSE(Exists(Update("update.log")) && Has(Log(), "PREPARE")) << Log();
        ExpectTree(Scan(InstallDir()), OldScan());
      }
      continue;
    }
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
    if (status == "succeeded\n") {
      ++finished;
      ExpectTree(Scan(InstallDir()), NewTree());
      EXPECT_TRUE(Exists(marker));
      continue;
    }
    ++interrupted;
    EXPECT_EQ(status, "failed: 10\n") << Log();
    EXPECT_TRUE(Has(Log(), std::string("stopped by ") + kNames[round % 3])) << Log();
    ExpectTree(Scan(InstallDir()), OldScan());
    EXPECT_FALSE(Exists(marker)) << "relaunched after a stop signal";
    EXPECT_FALSE(Exists(Update("update.journal")));
  }
  printf("%d interrupted, %d finished\n", interrupted, finished);
}

// Holds an exclusive lock on a directory for the life of the object.
class DirLock {
 public:
  explicit DirLock(const std::string& dir) : mFD(open(dir.c_str(), O_RDONLY | O_CLOEXEC)) {
    EXPECT_EQ(flock(mFD, LOCK_EX), 0);
  }
  ~DirLock() { Release(); }
  void Release() {
    if (mFD >= 0) close(mFD);
    mFD = -1;
  }

 private:
  int mFD;
};

// A second updater waits for a while, then gives up without touching the
// installation: with its own update directory it says so there; on an
// update directory in use it writes nothing at all.
TEST_F(KilledRunTest, SecondUpdaterGivesUpAndTouchesNothing) {
  Reset();
  {
    DirLock held(InstallDir());
    RunResult r = RunUpdater();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(Status(), "failed: 11\n");
    EXPECT_TRUE(Has(Log(), "another updater is working on this installation; nothing was done\n"))
        << Log();
    ExpectTree(Scan(InstallDir()), OldScan());
  }
  Reset();
  WriteFile(Update("update.log"), "the other updater's log\n");
  {
    DirLock held(UpdateDir());
    RunResult r = RunUpdater();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "updater: another updater is using " + UpdateDir() + "; nothing was done\n");
    EXPECT_EQ(Status(), kStale);  // the other one's, untouched
    EXPECT_EQ(Log(), "the other updater's log\n");
    ExpectTree(Scan(InstallDir()), OldScan());
  }
  // A lock released within the wait: the update goes ahead.
  Reset();
  DirLock held(InstallDir());
  pid_t pid = Spawn({QUP_UPDATER_PATH, UpdateDir()}, InstallDir());
  usleep(500000);
  held.Release();
  int wstatus;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
  EXPECT_EQ(Status(), "succeeded\n") << Log();
  ExpectTree(Scan(InstallDir()), NewTree());
}

}  // namespace
}  // namespace qup_test
