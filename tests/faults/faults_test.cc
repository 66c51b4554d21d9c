// Faults injected into the real updater while it applies a realistic package:
// failing writes, opens, closes, reads and removals, a file-size limit, a full
// filesystem, unwritable files as an unprivileged user, and kills at many
// points. After every run nothing of the installation may be lost.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <ostream>
#include <random>
#include <set>

#include "harness.h"

namespace qup_test {
namespace {

struct ShimCase {
  const char* name;
  const char* ops;
  bool installation;  // calls on the installation's files
  bool update_dir;    // calls on the update directory's files
  const char* archive_only;  // or only these paths
  const char* mode;
  int err;
  int spread;
  int link_errno = 0;  // every hard link fails with it: backups are copies
};

// gtest prints a parameter into the test's ctest name; without this it would
// print the struct's bytes, pointers included, which change with every build.
void PrintTo(const ShimCase& c, std::ostream* os) {
  *os << c.name;
}

std::string Paths(const FaultHarness& h, const ShimCase& c) {
  if (c.archive_only) return c.archive_only;
  std::string p;
  if (c.installation) p += "REL";
  if (c.update_dir) p += (p.empty() ? "" : ":") + h.update() + "/";
  return p;
}

// The number of calls the shim counts over one undisturbed run, which must
// complete.
long CountCalls(FaultHarness* h, const std::string& ops, const std::string& paths,
                int link_errno = 0) {
  h->Reset();
  RunSetup setup;
  setup.shim = true;
  setup.env = ShimEnv(*h, ops, paths, 0, "fail", 0);
  if (link_errno) setup.env.push_back("QUP_FAULT_LINK_ERRNO=" + std::to_string(link_errno));
  RunResult r = h->Run(setup);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(h->update() + "/update.status"), "succeeded\n");
  return h->ReportedCount();
}

const char kKillOps[] = "open,read,write,close,unlink,rename,chmod,mkdir,sync";

// The application starts the updater again on the same update directory on
// its next start after a kill: that run is killed too when kill_again is
// given (at that call of kKillOps), then one more runs undisturbed. The end
// must be one whole release.
void RetryAfterKill(FaultHarness* h, long kill_again, const std::string& what, EndTally* tally) {
  bool done = h->Status() == "succeeded\n";
  if (done) {
    EXPECT_TRUE(h->HasNewFiles()) << what << ": \"succeeded\" but not the new release\n"
                                  << h->LogTail();
  }
  if (kill_again > 0) {
    RunSetup setup;
    setup.shim = true;
    setup.env = ShimEnv(*h, kKillOps, "REL:" + h->update() + "/", kill_again, "kill", 0);
    RunResult r = h->Run(setup);
    ++tally->runs;
    EXPECT_TRUE(r.signal == SIGKILL || r.exit_code == 0)
        << what << ", retry killed at call " << kill_again << ": exit " << r.exit_code
        << ", signal " << r.signal << "\n" << r.err;
    if (h->Status() == "succeeded\n") {
      EXPECT_TRUE(h->HasNewFiles()) << what << ", retry: \"succeeded\" but not the new release\n"
                                    << h->LogTail();
      done = true;
    }
  }
  RunResult r = h->Run(RunSetup());
  ++tally->runs;
  EXPECT_EQ(r.exit_code, 0) << what << ", last run: " << r.err;
  h->Settle(done, what + (kill_again > 0 ? ", retry killed at call " + std::to_string(kill_again)
                                         : std::string()) +
                      ", then one more run",
            tally);
}

class ShimFaultTest : public ::testing::TestWithParam<ShimCase> {};

TEST_P(ShimFaultTest, EveryPointOfTheRunLeavesTheInstallationWhole) {
  const ShimCase& c = GetParam();
  FaultHarness h;
  const std::string paths = Paths(h, c);
  const long total = CountCalls(&h, c.ops, paths, c.link_errno);
  ASSERT_GT(total, 0);
  Tally tally;
  EndTally ends;
  int finished_by_next_start = 0;
  for (long at : StepPoints(total, c.spread)) {
    RunSetup setup;
    setup.shim = true;
    setup.env = ShimEnv(h, c.ops, paths, at, c.mode, c.err);
    if (c.link_errno) setup.env.push_back("QUP_FAULT_LINK_ERRNO=" + std::to_string(c.link_errno));
    const std::string what =
        std::string(c.name) + " at call " + std::to_string(at) + " of " + std::to_string(total);
    h.Step(setup, what, &tally);
    ++ends.runs;
    // One failing call: the run itself puts everything back. A disk that
    // stays broken may keep it from finishing that; the next run, on a
    // healthy disk, must.
    const bool done = h.UpdateApplied();
    const bool sticky = std::string(c.mode) == "sticky";
    // A run whose new release stood but whose last flush, or the removal of
    // a backup, failed keeps its journal for the next start, which must
    // finish it: no backup may stay behind.
    const bool unsettled = done && Exists(h.update() + "/update.journal");
    if (unsettled) ++finished_by_next_start;
    if (sticky || unsettled) {
      RunResult r = h.Run(RunSetup());
      ++ends.runs;
      EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    h.Settle(done, what, &ends, !sticky && !unsettled);
    if (HasFailure()) break;
  }
  tally.Print(c.name);
  ends.Print(std::string(c.name) + "_ending");
  printf("[faults] %s: runs whose journal the next start finished %d\n", c.name,
         finished_by_next_start);
  // Every stepped point met a fault: the counting is deterministic.
  EXPECT_EQ(tally.injected, tally.runs);
}

const ShimCase kShimCases[] = {
    {"write_enospc", "write", true, true, nullptr, "fail", ENOSPC, 6},
    {"write_eio_sticky", "write", true, true, nullptr, "sticky", EIO, 4},
    {"open_enospc", "open", true, true, nullptr, "fail", ENOSPC, 5},
    {"close_eio", "close", true, true, nullptr, "fail", EIO, 5},
    {"remove_chmod_mkdir_eio", "unlink,chmod,mkdir", true, false, nullptr, "fail", EIO, 5},
    {"disk_full_sticky", "open,write,close,mkdir", true, true, nullptr, "sticky", ENOSPC, 4},
    {"read_installation_eio", "read", true, false, nullptr, "fail", EIO, 4},
    {"read_archive_eio", "read", false, false, "/update.qar", "fail", EIO, 4},
    {"read_patch_files_eio", "read", false, false, ".patch", "sticky", EIO, 3},
    {"rename_eio", "rename", true, true, nullptr, "fail", EIO, 5},
    {"flush_eio", "sync", true, true, nullptr, "fail", EIO, 5},
    {"hardlink_eio", "hardlink", true, false, nullptr, "fail", EIO, 5},
    // On a file system without hard links the backups are copies.
    {"write_enospc_backup_copies", "write", true, true, nullptr, "fail", ENOSPC, 6, EXDEV},
    {"close_eio_backup_copies", "close", true, true, nullptr, "fail", EIO, 5, EPERM},
};

INSTANTIATE_TEST_SUITE_P(Shim, ShimFaultTest, ::testing::ValuesIn(kShimCases),
                         [](const ::testing::TestParamInfo<ShimCase>& info) {
                           return std::string(info.param.name);
                         });

// SIGKILL at the Nth file call, stepped over the run.
TEST(KillTest, KilledAtAnyCallEveryOldFileIsRecoverable) {
  FaultHarness h;
  const std::string ops = kKillOps;
  const std::string paths = "REL:" + h.update() + "/";
  const long total = CountCalls(&h, ops, paths);
  ASSERT_GT(total, 0);
  const long retry_total = CountCalls(&h, kKillOps, paths);
  std::mt19937 rng(static_cast<unsigned>(NowMs()));
  Tally tally;
  EndTally ends;
  int i = 0;
  for (long at : StepPoints(total, 12)) {
    RunSetup setup;
    setup.shim = true;
    setup.kill_expected = true;
    setup.env = ShimEnv(h, ops, paths, at, "kill", 0);
    const std::string what = "kill at call " + std::to_string(at) + " of " + std::to_string(total);
    h.Step(setup, what, &tally);
    ++ends.runs;
    // Every third retry is killed too.
    const long again = i++ % 3 == 2 ? 1 + static_cast<long>(rng() % retry_total) : 0;
    RetryAfterKill(&h, again, what, &ends);
    if (HasFailure()) break;
  }
  tally.Print("kill_at_call");
  ends.Print("kill_at_call_then_retry");
  EXPECT_EQ(tally.injected, tally.runs);
}

// SIGKILL after a random time within an undisturbed run's duration.
TEST(KillTest, KilledAtRandomTimesEveryOldFileIsRecoverable) {
  FaultHarness h;
  h.Reset();
  int64_t start = NowMs();
  RunResult r = h.Run(RunSetup());
  const int64_t duration = NowMs() - start;
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(ReadFile(h.update() + "/update.status"), "succeeded\n");
  printf("[faults] an undisturbed run takes %lld ms\n", static_cast<long long>(duration));
  const long retry_total = CountCalls(&h, kKillOps, "REL:" + h.update() + "/");
  std::mt19937 rng(static_cast<unsigned>(NowMs()));
  Tally tally;
  EndTally ends;
  const int runs = LongForm() ? 200 : 12;
  for (int i = 0; i < runs; ++i) {
    RunSetup setup;
    setup.kill_expected = true;
    setup.timeout_ms = 1 + static_cast<int>(rng() % static_cast<unsigned>(duration + 1));
    const std::string what = "kill after " + std::to_string(setup.timeout_ms) + " ms";
    h.Step(setup, what, &tally);
    ++ends.runs;
    const long again = i % 3 == 2 ? 1 + static_cast<long>(rng() % retry_total) : 0;
    RetryAfterKill(&h, again, what, &ends);
    if (HasFailure()) break;
  }
  tally.Print("kill_at_random_time");
  ends.Print("kill_at_random_time_then_retry");
}

// A file-size limit: every write that would make a file longer fails with
// EFBIG. Stepped over the sizes of the files the run writes.
TEST(FileSizeLimitTest, EveryLimitLeavesTheInstallationWhole) {
  FaultHarness h;
  std::set<long long> sizes = {0, 1, 9, 10, 11};
  for (const auto& [p, f] : h.release().old_tree) sizes.insert(static_cast<long long>(f.data.size()));
  for (const auto& [p, f] : h.release().new_tree) sizes.insert(static_cast<long long>(f.data.size()));
  for (const ArchiveItem& item : BuildItems(h.release())) sizes.insert(static_cast<long long>(item.data.size()));
  std::set<long long> limits;
  for (long long s : sizes) {
    if (s > 0) limits.insert(s - 1);
    limits.insert(s);
  }
  std::vector<long long> all(limits.begin(), limits.end());
  std::vector<long long> chosen;
  const size_t want = LongForm() ? all.size() : 8;
  for (size_t i = 0; i < want && i < all.size(); ++i) chosen.push_back(all[i * all.size() / want]);
  chosen.push_back(all.back());
  Tally tally;
  EndTally ends;
  for (long long limit : chosen) {
    RunSetup setup;
    setup.file_size_limit = limit;
    const std::string what = "file size limit " + std::to_string(limit);
    Verdict v = h.Step(setup, what, &tally);
    ++ends.runs;
    h.Settle(false, what, &ends, true);
    if (v != Verdict::kCompleted) ++tally.injected;
    if (HasFailure()) break;
  }
  tally.by_kind["efbig"] = tally.injected;
  tally.Print("file_size_limit");
  ends.Print("file_size_limit_ending");
  // The largest limit lets the update through.
  EXPECT_GE(tally.completed, 1);
}

}  // namespace
}  // namespace qup_test

namespace qup_test {
namespace {

// Something of the installation that the unprivileged updater cannot read or
// change, made by root after the installation was handed to that user.
struct Obstacle {
  const char* name;
  const char* path;   // relative to the installation; "@update" is the update directory
  int mode;           // given to the path
  bool root_owned;    // and the path handed back to root
  const char* stale;  // or: a file of this content put at path, root's, with mode
};

void PrintTo(const Obstacle& o, std::ostream* os) {
  *os << o.name;
}

const Obstacle kObstacles[] = {
    // A remove line in a directory that cannot be written: Prepare refuses.
    {"dir_of_removed_file", "share/data", 0555, false, nullptr},
    // A patched file whose directory cannot be written: no backup can be made.
    {"dir_of_patched_file", "share/data/maps/a/b", 0555, false, nullptr},
    // A file to patch that cannot be read.
    {"unreadable_patched_file", "lib/libui.so", 0600, true, nullptr},
    // A file to replace that cannot be read: no backup.
    {"unreadable_replaced_file", "etc/defaults.conf", 0600, true, nullptr},
    // A read-only file of root's in a writable directory: it can be replaced.
    {"foreign_read_only_file", "share/icons/app.png", 0444, true, nullptr},
    // New files whose directory cannot be made.
    {"dir_cannot_be_made", "share", 0555, false, nullptr},
    // An update directory that cannot be written: no log, no manifest copy.
    {"update_dir_read_only", "@update", 0555, false, nullptr},
    // A backup name taken by a file of root's that cannot be overwritten.
    {"backup_name_taken", "bin/helper.qup-backup", 0444, true, "root's file"},
};

class UnprivilegedTest : public ::testing::TestWithParam<Obstacle> {};

TEST_P(UnprivilegedTest, WhatCannotBeChangedStopsTheRunWithNothingLost) {
  QUP_REQUIRE_ROOT("run the updater as an unprivileged user");
  const Obstacle& o = GetParam();
  FaultHarness h;
  h.Reset(NobodyUid(), NobodyGid());
  const std::string path = std::string(o.path) == "@update" ? h.update() : h.install() + "/" + o.path;
  if (o.stale) WriteFile(path, o.stale, 0644);
  if (o.root_owned) {
    ASSERT_EQ(chown(path.c_str(), 0, 0), 0) << path;
  }
  ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(o.mode)), 0) << path;
  if (h.release().old_tree.count(o.path)) h.SetOldMode(o.path, o.mode);

  RunSetup setup;
  setup.uid = NobodyUid();
  setup.gid = NobodyGid();
  RunResult r = h.Run(setup);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> problems;
  Tally tally;
  Verdict v = h.Check(false, false, &problems, &tally);
  for (const std::string& p : problems) ADD_FAILURE() << p;
  const std::string status = ReadFile(h.update() + "/update.status");
  if (std::string(o.name) == "foreign_read_only_file") {
    EXPECT_EQ(v, Verdict::kCompleted) << ReadFile(h.update() + "/update.log");
  }
  if (std::string(o.name) != "foreign_read_only_file") {
    EXPECT_EQ(v, Verdict::kIntact) << status << ReadFile(h.update() + "/update.log");
    EXPECT_NE(status, "succeeded\n");
  }
  if (o.stale) {
    EXPECT_EQ(ReadFile(path), o.stale);
  }
  // Exactly one release, nothing the run made left behind (an update
  // directory that cannot be written holds no status to judge by).
  EndTally ends;
  if (std::string(o.path) != "@update") {
    if (o.stale) unlink(path.c_str());  // it was checked above; it is no release's
    h.Settle(false, o.name, &ends);
  }
  chmod(path.c_str(), 0755);  // so that the scratch directory can go
  tally.Add(v);
  tally.Print(std::string("unprivileged_") + o.name);
}

INSTANTIATE_TEST_SUITE_P(Obstacles, UnprivilegedTest, ::testing::ValuesIn(kObstacles),
                         [](const ::testing::TestParamInfo<Obstacle>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace qup_test

namespace qup_test {
namespace {

// The installation and the update directory on a filesystem that is filled
// up to leave only so many bytes free for the run.
TEST(FullFilesystemTest, EveryAmountOfFreeSpaceLeavesTheInstallationWhole) {
  ScratchDir scratch;
  SmallFilesystem fs(scratch / "fs", "24m");
  if (!fs.mounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs here (errno " << fs.error()
                 << "); the shim's disk-full cases stand in";
  }
  FaultHarness h(scratch / "fs");
  const std::string filler = scratch / "fs/filler";
  std::vector<long long> room;
  const int points = LongForm() ? 80 : 6;
  // Past 8 MB the run has all it needs (backups of a few MB, new files).
  for (int i = 0; i < points; ++i) room.push_back(8LL * 1024 * 1024 * i / (points - 1));
  Tally tally;
  EndTally ends;
  for (long long free_bytes : room) {
    // Fill after Reset, inside Step: Reset writes the installation first.
    RunSetup setup;
    h.Reset();
    const long long have = fs.Free();
    ASSERT_GT(have, free_bytes);
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(posix_fallocate(fd, 0, static_cast<off_t>(have - free_bytes)), 0);
    close(fd);
    RunResult r = h.Run(setup);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    unlink(filler.c_str());
    std::vector<std::string> problems;
    Verdict v = h.Check(false, false, &problems, &tally);
    tally.Add(v);
    ++ends.runs;
    h.Settle(false, std::to_string(free_bytes) + " bytes free", &ends, true);
    if (v != Verdict::kCompleted) {
      ++tally.injected;
      ++tally.by_kind["enospc"];
    }
    for (const std::string& p : problems) {
      ADD_FAILURE() << free_bytes << " bytes free: " << p;
    }
    if (HasFailure()) break;
  }
  tally.Print("full_filesystem");
  ends.Print("full_filesystem_ending");
  EXPECT_GE(tally.completed, 1);
  EXPECT_GE(tally.injected, 1);
}

}  // namespace
}  // namespace qup_test
