// Signals that ask the updater to stop (logout, Ctrl-C, a service manager),
// at stepped and at random moments, and two updaters started together on one
// installation: every run must end as one whole release with a true status.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <random>
#include <thread>

#include "harness.h"

namespace qup_test {
namespace {

const char kOps[] = "open,read,write,close,unlink,rename,chmod,mkdir,sync";

struct SignalCase {
  const char* name;
  int signal;
};

const SignalCase kSignals[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};

long CountRunCalls(FaultHarness* h) {
  h->Reset();
  RunSetup setup;
  setup.shim = true;
  setup.env = ShimEnv(*h, kOps, "REL:" + h->update() + "/", 0, "fail", 0);
  RunResult r = h->Run(setup);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(h->Status(), "succeeded\n");
  return h->ReportedCount();
}

// What one signalled run left: the run stops at an action boundary, so it
// never dies of the signal once it has begun, and the end is whole at once.
// A signal that comes before the updater could take it over ends the process;
// then the next start must repair what there is.
struct SignalTally {
  int stopped = 0;    // "failed: 10", the log naming the signal
  int completed = 0;  // the signal came after the last action
  int died = 0;       // the process ended by the signal
};

void CheckSignalled(FaultHarness* h, const SignalCase& c, const RunResult& r,
                    const std::string& what, EndTally* ends, SignalTally* st) {
  ++ends->runs;
  const std::string status = h->Status();
  if (r.signal != 0) {
    ++st->died;
    EXPECT_EQ(r.signal, c.signal) << what << ": " << r.err;
    // Only before the run has begun (its log is opened after the handlers
    // are in place) may the signal end the process.
    EXPECT_FALSE(Exists(h->update() + "/update.log"))
        << what << ": the process died of the signal in the middle of the run\n"
        << h->LogTail();
    RunResult again = h->Run(RunSetup());
    ++ends->runs;
    EXPECT_EQ(again.exit_code, 0) << what << ", next run: " << again.err;
    h->Settle(false, what + ", died of it, then one more run", ends);
    return;
  }
  EXPECT_EQ(r.exit_code, 0) << what << ": " << r.err;
  Ending e = h->Settle(false, what, ends);
  if (e == Ending::kOldRelease) {
    ++st->stopped;
    EXPECT_EQ(status, "failed: 10\n") << what << "\n" << h->LogTail();
    const std::string log = ReadFile(h->update() + "/update.log");
    EXPECT_NE(log.find(c.name), std::string::npos)
        << what << ": the log does not name " << c.name << "\n"
        << h->LogTail();
  }
  if (e == Ending::kNewRelease) ++st->completed;
}

void PrintSignals(const std::string& name, const SignalTally& st) {
  printf(
      "[faults] %s: stopped at an action boundary %d, completed before it took effect %d, "
      "died of it before the updater took it over %d\n",
      name.c_str(), st.stopped, st.completed, st.died);
  fflush(stdout);
}

class SignalTest : public ::testing::TestWithParam<SignalCase> {};

// The signal arrives at the Nth file call, stepped over the run. Half of the
// runs find a status file of an earlier run saying "succeeded": it must not
// outlive a run that did not succeed.
TEST_P(SignalTest, SignalAtAnyCallEndsOneWholeRelease) {
  const SignalCase& c = GetParam();
  FaultHarness h;
  const long total = CountRunCalls(&h);
  ASSERT_GT(total, 0);
  EndTally ends;
  SignalTally st;
  int i = 0;
  for (long at : StepPoints(total, 10)) {
    h.Reset();
    if (i++ % 2) WriteFile(h.update() + "/update.status", "succeeded\n");
    RunSetup setup;
    setup.shim = true;
    setup.env = ShimEnv(h, kOps, "REL:" + h.update() + "/", at, "signal", 0);
    setup.env.push_back("QUP_FAULT_SIGNAL=" + std::to_string(c.signal));
    RunResult r = h.Run(setup);
    const std::string what =
        std::string(c.name) + " at call " + std::to_string(at) + " of " + std::to_string(total);
    ASSERT_EQ(h.ReportedFaults().size(), 1u) << what;
    CheckSignalled(&h, c, r, what, &ends, &st);
    if (HasFailure()) break;
  }
  ends.Print(std::string("signal_at_call_") + c.name);
  PrintSignals(std::string("signal_at_call_") + c.name, st);
  // Most points lie inside the execute pass: those runs must have stopped.
  EXPECT_GT(st.stopped, 0);
}

// The signal arrives after a random time within an undisturbed run's duration.
TEST_P(SignalTest, SignalAtRandomTimesEndsOneWholeRelease) {
  const SignalCase& c = GetParam();
  FaultHarness h;
  h.Reset();
  const int64_t start = NowMs();
  RunResult first = h.Run(RunSetup());
  const int64_t duration = NowMs() - start;
  ASSERT_EQ(first.exit_code, 0) << first.err;
  std::mt19937 rng(static_cast<unsigned>(NowMs()) ^ static_cast<unsigned>(c.signal));
  EndTally ends;
  SignalTally st;
  const int runs = LongForm() ? 100 : 6;
  for (int i = 0; i < runs; ++i) {
    h.Reset();
    RunSetup setup;
    setup.timeout_ms = 1 + static_cast<int>(rng() % static_cast<unsigned>(duration + 1));
    setup.timeout_signal = c.signal;
    RunResult r = h.Run(setup);
    CheckSignalled(&h, c, r,
                   std::string(c.name) + " after " + std::to_string(setup.timeout_ms) + " ms",
                   &ends, &st);
    if (HasFailure()) break;
  }
  ends.Print(std::string("signal_at_random_time_") + c.name);
  PrintSignals(std::string("signal_at_random_time_") + c.name, st);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalTest, ::testing::ValuesIn(kSignals),
                         [](const ::testing::TestParamInfo<SignalCase>& info) {
                           return std::string(info.param.name);
                         });

// Two updaters started close together (the second after a random delay
// within the first's run) on one installation, with one shared update
// directory or with one each.
struct RaceCase {
  const char* name;
  bool shared_update_dir;
};

const RaceCase kRaces[] = {{"one_update_dir", true}, {"two_update_dirs", false}};

class RaceTest : public ::testing::TestWithParam<RaceCase> {};

TEST_P(RaceTest, TwoUpdatersEndOneWholeRelease) {
  const RaceCase& c = GetParam();
  FaultHarness h;
  h.Reset();
  const int64_t start = NowMs();
  RunResult first = h.Run(RunSetup());
  const int64_t duration = NowMs() - start;
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string second_dir = c.shared_update_dir ? h.update() : h.update() + "2";
  std::mt19937 rng(static_cast<unsigned>(NowMs()));
  EndTally ends;
  int busy = 0, after = 0;
  const int runs = LongForm() ? 100 : 8;
  for (int i = 0; i < runs; ++i) {
    h.Reset();
    if (!c.shared_update_dir) {
      RemoveTree(second_dir);
      WriteFile(second_dir + "/update.qar", ReadFile(h.update() + "/update.qar"));
    }
    // Half of the pairs start at the same moment.
    const int delay = i % 2 ? static_cast<int>(rng() % static_cast<unsigned>(duration + 1)) : 0;
    RunResult r1, r2;
    std::thread a([&] { r1 = h.Run(RunSetup()); });
    std::thread b([&] {
      if (delay) usleep(static_cast<useconds_t>(delay) * 1000);
      r2 = h.Run(RunSetup(), second_dir);
    });
    a.join();
    b.join();
    ends.runs += 2;
    const std::string what =
        std::string(c.name) + ", second updater after " + std::to_string(delay) + " ms";
    EXPECT_EQ(r1.exit_code, 0) << what << ": " << r1.err;
    EXPECT_EQ(r2.exit_code, 0) << what << ": " << r2.err;
    // Neither run can fail on its own, so one of them applied the update.
    Ending e = h.Settle(true, what, &ends);
    if (c.shared_update_dir) {
      // The other never applies the package again and never writes over the
      // record of the run that did: "succeeded" stands, and so does its log.
      EXPECT_EQ(e, Ending::kNewRelease) << what << "\n" << h.LogTail();
      const std::string log = ReadFile(h.update() + "/update.log");
      EXPECT_EQ(log.find("\nfailed: "), std::string::npos) << what << "\n" << log;
      EXPECT_NE(log.find("EXECUTE"), std::string::npos) << what << "\n" << log;
      if ((r1.err + r2.err).find("another updater") != std::string::npos) {
        ++busy;
      } else {
        EXPECT_NE(log.find("applied by an earlier run; nothing to do\n"), std::string::npos)
            << what << "\n"
            << log;
        ++after;
      }
    } else {
      EXPECT_TRUE(e == Ending::kNewRelease || e == Ending::kRerunOfDone) << what << "\n"
                                                                         << h.LogTail();
    }
    if (!c.shared_update_dir) {
      const std::string s1 = h.Status(), s2 = ReadFile(second_dir + "/update.status");
      EXPECT_TRUE((s1 == "succeeded\n") != (s2 == "succeeded\n"))
          << what << ": statuses \"" << s1 << "\" and \"" << s2 << "\"";
      const std::string loser = s1 == "succeeded\n" ? s2 : s1;
      if (loser == "failed: 11\n") {
        ++busy;
      } else {
        ++after;
        // It ran on the new release: its patches no longer fit (the size or
        // the CRC-32 of the files differs).
        EXPECT_TRUE(loser == "failed: 4\n" || loser == "failed: 8\n") << what << ": " << loser;
      }
      for (const std::string& name : ListDir(second_dir)) {
        EXPECT_TRUE(name == "update.qar" || name == "update.log" || name == "update.status" ||
                    name == "update.manifest" || (name == "update.applied" && s2 == "succeeded\n"))
            << what << ": left in the second update directory: " << name;
      }
    }
    if (HasFailure()) break;
  }
  ends.Print(std::string("race_") + c.name);
  printf("[faults] race_%s: the second updater found the first busy %d, came after it %d\n", c.name,
         busy, after);
  fflush(stdout);
}

// The first updater is slow (its disk answers late) and holds the locks for
// longer than a second one waits: the second gives up with "failed: 11" in
// its own update directory, or, sharing the first's, writes nothing there.
// Either way it touches nothing.
TEST_P(RaceTest, SecondUpdaterGivesUpWhileTheFirstHoldsTheLocks) {
  const RaceCase& c = GetParam();
  FaultHarness h;
  const long total = CountRunCalls(&h);
  ASSERT_GT(total, 0);
  const std::string second_dir = c.shared_update_dir ? h.update() : h.update() + "2";
  EndTally ends;
  h.Reset();
  if (!c.shared_update_dir) {
    RemoveTree(second_dir);
    WriteFile(second_dir + "/update.qar", ReadFile(h.update() + "/update.qar"));
  }
  // Longer than the second updater's wait of 10 seconds.
  RunSetup slow;
  slow.shim = true;
  slow.timeout_ms = 120000;
  slow.env = ShimEnv(h, kOps, "REL:" + h.update() + "/", 0, "fail", 0);
  slow.env.push_back("QUP_FAULT_DELAY_US=" + std::to_string(14000000L / total));
  RunResult r1, r2;
  std::thread a([&] { r1 = h.Run(slow); });
  std::thread b([&] {
    usleep(500 * 1000);
    r2 = h.Run(RunSetup(), second_dir);
  });
  b.join();
  // The second has given up; the first is still at work.
  const std::string second_status = ReadFile(second_dir + "/update.status");
  a.join();
  ends.runs += 2;
  EXPECT_EQ(r1.exit_code, 0) << r1.err;
  EXPECT_EQ(r2.exit_code, 0) << r2.err;
  Ending e = h.Settle(false, std::string(c.name) + ", slow first updater", &ends);
  EXPECT_EQ(e, Ending::kNewRelease) << h.LogTail();
  if (c.shared_update_dir) {
    // Whatever the second wrote would stand in the first's log and status.
    EXPECT_EQ(h.Status(), "succeeded\n");
    EXPECT_NE(r2.err.find("another updater"), std::string::npos) << r2.err;
  } else {
    EXPECT_EQ(second_status, "failed: 11\n") << ReadFile(second_dir + "/update.log");
    for (const std::string& name : ListDir(second_dir)) {
      EXPECT_TRUE(name == "update.qar" || name == "update.log" || name == "update.status")
          << "the second updater left " << name;
    }
  }
  ends.Print(std::string("race_slow_first_") + c.name);
}

INSTANTIATE_TEST_SUITE_P(Races, RaceTest, ::testing::ValuesIn(kRaces),
                         [](const ::testing::TestParamInfo<RaceCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace qup_test
