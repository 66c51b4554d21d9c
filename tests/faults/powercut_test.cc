// Power cuts: one run's file calls are recorded, and for many cut points the
// disk is rebuilt as a crash there could leave it (what no flush covered
// lost, zeroed, cut or undone). The updater then starts on that disk, as the
// application starts it after the machine is back: nothing old may be lost,
// and the end is one whole release.
#include "powercut.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <set>
#include <sstream>

#include "harness.h"

namespace qup_test {
namespace {

// The run recorded under the harness's root, flushes made no-ops (the record
// says what they would have covered).
std::vector<FsCall> RecordRun(FaultHarness* h, const std::string& record) {
  unlink(record.c_str());
  RunSetup setup;
  setup.shim = true;
  setup.env = {"QUP_FAULT_RECORD=" + record, "QUP_FAULT_RECORD_ROOT=" + h->root(),
               "QUP_FAULT_NOSYNC=1"};
  RunResult r = h->Run(setup);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(h->Status(), "succeeded\n") << h->LogTail();
  std::string error;
  std::vector<FsCall> calls = ParseRecord(ReadFile(record), &error);
  EXPECT_EQ(error, "");
  return calls;
}

// The shim must see every change that the updater makes, whatever call it
// uses (stdio, the *at variants, descriptors): compared with what strace sees
// of an undisturbed run.
TEST(PowerCutTest, RecordHoldsEveryChangeTheUpdaterMakes) {
  if (system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  FaultHarness h;
  ScratchDir side;
  h.Reset();
  const std::string trace = side / "trace";
  RunOptions options;
  options.cwd = h.install();
  options.unset_env.push_back("DISPLAY");
  const char* asan = getenv("ASAN_OPTIONS");
  // The leak checker cannot work under ptrace: in the sanitizer build it would
  // end the traced run with an error of its own.
  options.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                        ":verify_asan_link_order=0:detect_leaks=0");
  RunResult r = RunProgram(
      {"/usr/bin/strace", "-ff", "-qq", "-y", "-o", trace, "-e",
       "trace=write,pwrite64,writev,pwritev,pwritev2,rename,renameat,renameat2,unlink,unlinkat,"
       "rmdir,mkdir,mkdirat,chmod,fchmod,fchmodat,fsync,fdatasync,syncfs,sync,ftruncate,truncate,"
       "link,linkat,copy_file_range,sendfile,splice,fallocate",
       QUP_UPDATER_PATH, h.update()},
      options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(h.Status(), "succeeded\n");

  // Counts by class of the calls that succeeded on the installation or the
  // update directory (relative paths are the installation's).
  std::map<std::string, long long> seen;
  // One file per thread, so that no call is split by another thread's.
  std::string traced;
  for (const std::string& name : ListDir(side.path())) {
    if (name.rfind("trace.", 0) == 0) traced += ReadFile(side / name);
  }
  std::istringstream in(traced);
  std::string line;
  const std::string root = h.root();
  while (std::getline(in, line)) {
    // name(args)<padding> = result
    size_t paren = line.find('(');
    size_t result = line.rfind(" = ");
    size_t eq = result == std::string::npos ? result : line.rfind(')', result);
    if (paren == std::string::npos || eq == std::string::npos || eq < paren) continue;
    size_t name_at = line.rfind(' ', paren);
    std::string name = line.substr(name_at == std::string::npos ? 0 : name_at + 1,
                                   paren - (name_at == std::string::npos ? 0 : name_at + 1));
    long long rv = atoll(line.c_str() + result + 3);
    if (rv < 0) continue;
    std::string args = line.substr(paren + 1, eq - paren - 1);
    // A descriptor call counts when its descriptor is a file under root; a
    // path call when a path is relative or under root.
    const bool fd_under =
        args.substr(0, args.find(',')).find("<" + root + "/") != std::string::npos;
    bool path_under = false;
    for (size_t q = args.find('"'); q != std::string::npos;
         q = args.find('"', args.find('"', q + 1) + 1)) {
      path_under |= args[q + 1] != '/' || args.compare(q + 1, root.size(), root) == 0;
      if (args.find('"', q + 1) == std::string::npos) break;
    }
    if (name == "write" || name == "pwrite64" || name == "writev" || name == "pwritev" ||
        name == "pwritev2") {
      if (fd_under) seen["bytes written"] += rv;
    } else if (name == "rename" || name == "renameat" || name == "renameat2" || name == "link" ||
               name == "linkat") {
      if (path_under) ++seen[name.compare(0, 4, "link") == 0 ? "links" : "renames"];
    } else if (name == "unlink" || name == "unlinkat" || name == "rmdir") {
      if (path_under) ++seen["removals"];
    } else if (name == "mkdir" || name == "mkdirat") {
      if (path_under) ++seen["directories made"];
    } else if (name == "chmod" || name == "fchmodat") {
      if (path_under) ++seen["mode changes"];
    } else if (name == "fchmod") {
      if (fd_under) ++seen["mode changes"];
    } else if (name == "fsync" || name == "fdatasync") {
      if (fd_under) ++seen["flushes"];
    } else if (name == "syncfs" || name == "sync") {
      ++seen["flushes"];
    } else if (name == "ftruncate") {
      if (fd_under) ++seen["truncations"];
    } else if (name == "truncate") {
      if (path_under) ++seen["truncations"];
    } else {
      ++seen["unrecordable " + name];
    }
  }

  h.Reset();
  std::vector<FsCall> calls = RecordRun(&h, side / "record");
  std::map<std::string, long long> recorded;
  for (const FsCall& c : calls) {
    switch (c.kind) {
      case FsCall::kWrite:
        recorded["bytes written"] += static_cast<long long>(c.data.size());
        break;
      case FsCall::kRename:
        ++recorded["renames"];
        break;
      case FsCall::kLink:
        ++recorded["links"];
        break;
      case FsCall::kUnlink:
      case FsCall::kRmdir:
        ++recorded["removals"];
        break;
      case FsCall::kMkdir:
        ++recorded["directories made"];
        break;
      case FsCall::kChmod:
        ++recorded["mode changes"];
        break;
      case FsCall::kFsync:
      case FsCall::kFdatasync:
      case FsCall::kSyncfs:
        ++recorded["flushes"];
        break;
      case FsCall::kTrunc:
        break;  // also an open with O_TRUNC
      case FsCall::kCreate:
        break;
    }
  }
  // Opens with O_TRUNC are not in the trace; ftruncate is in both.
  seen.erase("truncations");
  for (const auto& [what, n] : seen) {
    EXPECT_EQ(recorded[what], n) << what << ": strace saw " << n << ", the shim recorded "
                                 << recorded[what];
  }
  for (const auto& [what, n] : recorded) {
    if (!seen.count(what)) {
      EXPECT_EQ(n, 0) << what << " recorded but never seen by strace";
    }
  }
  std::ostringstream figures;
  for (const auto& [what, n] : seen) figures << " " << what << "=" << n;
  printf("[faults] record_against_strace:%s\n", figures.str().c_str());
  fflush(stdout);
}

struct PowerCutTally {
  int states = 0;
  std::map<std::string, int> by_mode;
  int status_before = 0;  // states that already held a status
};

TEST(PowerCutTest, EveryCutLeavesOneWholeRelease) {
  // The disk states are rebuilt many times: on a tmpfs of their own when one
  // can be mounted, so that the machine's disk does not set the pace.
  ScratchDir side;
  SmallFilesystem fs(side / "fs", "256m");
  FaultHarness h(fs.mounted() ? side / "fs" : "");
  h.Reset();
  PowerCutModel model(h.root());
  std::vector<FsCall> calls = RecordRun(&h, side / "record");
  ASSERT_FALSE(calls.empty());
  std::string error;
  ASSERT_TRUE(model.Load(std::move(calls), &error)) << error;

  std::set<size_t> cuts;
  const size_t n = model.size();
  std::vector<CutMode> modes = {CutMode::kAllReached, CutMode::kDataLost, CutMode::kDataZeroed,
                                CutMode::kNamesUndone, CutMode::kMixed};
  std::vector<std::pair<size_t, CutMode>> states;
  if (LongForm()) {
    for (size_t cut = 0; cut <= n; ++cut) {
      for (CutMode m : modes) states.emplace_back(cut, m);
    }
  } else {
    // Points spread over the run, and points just after flushes, where what
    // is durable changes.
    for (size_t i = 0; i < 16; ++i) cuts.insert(n * i / 15);
    const std::vector<size_t> flushes = model.FlushPoints();
    for (size_t i = 0; i < 16 && !flushes.empty(); ++i) {
      cuts.insert(flushes[flushes.size() * i / 16]);
    }
    size_t k = 0;
    for (size_t cut : cuts) {
      states.emplace_back(cut, modes[k % modes.size()]);
      states.emplace_back(cut, modes[(k + 3) % modes.size()]);
      ++k;
    }
  }
  const unsigned seed = static_cast<unsigned>(NowMs());
  std::mt19937 rng(seed);
  EndTally ends;
  PowerCutTally tally;
  int64_t build_ms = 0, run_ms = 0;
  for (const auto& [cut, mode] : states) {
    int64_t t0 = NowMs();
    const std::string what = model.Build(cut, mode, &rng) + " [seed " + std::to_string(seed) + "]";
    build_ms += NowMs() - t0;
    ++tally.states;
    ++tally.by_mode[CutModeName(mode)];
    bool had_status = false;
    const std::string before = ReadFile(h.update() + "/update.status", &had_status);
    if (had_status) ++tally.status_before;
    const bool done = before == "succeeded\n";
    if (done) {
      EXPECT_TRUE(h.HasNewFiles()) << what << ": \"succeeded\" on disk before the new release";
    }
    RunSetup setup;
    setup.shim = true;
    setup.env = {"QUP_FAULT_NOSYNC=1"};
    t0 = NowMs();
    RunResult r = h.Run(setup);
    run_ms += NowMs() - t0;
    ++ends.runs;
    EXPECT_EQ(r.exit_code, 0) << what << ": " << r.err;
    h.Settle(done, what, &ends);
    if (HasFailure()) break;
  }
  ends.Print("power_cut");
  std::ostringstream by;
  for (const auto& [m, k] : tally.by_mode) by << " \"" << m << "\"=" << k;
  printf(
      "[faults] power_cut: %zu calls recorded (%zu flushes), %d disk states tried:%s; "
      "%d already held a status; building them took %lld ms, the updater %lld ms\n",
      model.size(), model.FlushPoints().size(), tally.states, by.str().c_str(),
      tally.status_before, static_cast<long long>(build_ms), static_cast<long long>(run_ms));
  fflush(stdout);
}

}  // namespace
}  // namespace qup_test
