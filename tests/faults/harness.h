// Runs the real updater on a fresh copy of the test installation, with a
// fault injected, and checks what the run left behind.
#ifndef QUP_TESTS_FAULTS_HARNESS_H_
#define QUP_TESTS_FAULTS_HARNESS_H_

#include <map>
#include <string>
#include <vector>

#include "package.h"
#include "testutil.h"

namespace qup_test {

// How a run ended, as far as the installation shows it.
enum class Verdict {
  kCompleted,     // status "succeeded", tree equals the new release
  kIntact,        // failed (or killed); every old file as it was
  kRecoverable,   // failed or killed; some old contents only in complete backups
  kUnsettled,     // killed; some files already as the new release has them
  kBroken,        // something lost or wrong: see the problems
};

// Figures of one test, printed at its end.
struct Tally {
  int runs = 0;
  int injected = 0;  // faults that the run actually met
  int completed = 0, intact = 0, recoverable = 0, unsettled = 0, broken = 0;
  int kept_in_backup = 0;    // files whose old contents were only in their backup
  int leftover_backups = 0;  // complete backups beside intact files
  int status_absent = 0;     // runs that left no status file
  std::map<std::string, int> by_kind;  // injected faults by call class
  void Add(Verdict v);
  void Print(const std::string& name) const;
};

// How the last run of a sequence (kills, power cuts, signals, two updaters)
// left the installation. Only the first three are whole.
enum class Ending {
  kOldRelease,   // exactly the old release, a failure status
  kNewRelease,   // exactly the new release, "succeeded"
  kRerunOfDone,  // exactly the new release; the update had succeeded before
                 // and a later run on the same package failed without a change
  kBroken,
};

// Figures of a test of whole endings.
struct EndTally {
  int runs = 0;       // updater runs, the interrupted ones included
  int sequences = 0;  // endings checked
  int old_release = 0, new_release = 0, rerun_of_done = 0, broken = 0;
  int no_status = 0;                    // whole, but the fault kept the status from being written
  std::map<std::string, int> statuses;  // final status lines
  void Add(Ending e, const std::string& status);
  void Print(const std::string& name) const;
};

struct RunSetup {
  std::vector<std::string> env;  // NAME=value for the updater
  bool shim = false;             // preload the fault shim
  long long file_size_limit = -1;
  int timeout_ms = 30000;  // a kill at this time is expected when kill_expected
  bool kill_expected = false;
  int timeout_signal = 9;  // sent at timeout_ms
  uid_t uid = 0;
  gid_t gid = 0;
};

class FaultHarness {
 public:
  // root: where the installation and update directory go (a fresh scratch
  // directory when empty).
  explicit FaultHarness(const std::string& root = "");

  const Release& release() const { return mRelease; }
  // The installation as Reset made it has this file with another mode (set
  // by the test afterwards); Check compares with that.
  void SetOldMode(const std::string& path, int mode) { mOldTree[path].mode = mode; }
  const std::string& root() const { return mRoot; }
  std::string install() const { return mRoot + "/install"; }
  std::string update() const { return mRoot + "/update"; }
  std::string report() const { return mRoot + "/fault-report"; }

  // Fresh old installation; update directory with the archive only. With a
  // uid, both belong to that user.
  void Reset(uid_t owner = 0, gid_t group = 0);
  RunResult Run(const RunSetup& setup);
  // The same on another update directory.
  RunResult Run(const RunSetup& setup, const std::string& update_dir);
  // Counted calls of the last shim run ("count" line of the report).
  long ReportedCount() const;
  // Lines "fault <n> <class> <target>" of the last shim run.
  std::vector<std::string> ReportedFaults() const;

  // Checks the installation and the update directory after a run. killed:
  // the run was cut off. tolerate_patch_files: the fault hit the removal of
  // the temporary patch files themselves.
  Verdict Check(bool killed, bool tolerate_patch_files, std::vector<std::string>* problems,
                Tally* tally);

  // Reset, run, check, count; returns the verdict and fails the test on a
  // broken installation. what names the run in messages.
  Verdict Step(const RunSetup& setup, const std::string& what, Tally* tally);

  // The strict check after the last run of a sequence: the installation is
  // exactly the old release with a failure status, or exactly the new one
  // with "succeeded"; no backup, journal or temporary file anywhere, no
  // directory that the ending release does not have. done_before: a run of
  // the sequence had already succeeded, so a failure of a later run on the
  // new release is true too.
  // status_may_be_missing: the fault hit the status file itself, so a
  // missing status is true to what the run could do; the installation must
  // still be exactly one release.
  Ending CheckEnding(bool done_before, std::vector<std::string>* problems,
                     bool status_may_be_missing = false);
  // Whether the installation's files are exactly the new release's (other
  // files, such as backups, aside).
  bool HasNewFiles();
  // CheckEnding, counted, with a test failure naming what for a broken end.
  Ending Settle(bool done_before, const std::string& what, EndTally* tally,
                bool status_may_be_missing = false);
  // Whether the update stands after a run: "succeeded", or no status but the
  // new release's files (the status could not be written).
  bool UpdateApplied();
  std::string Status() const;
  std::string LogTail() const;

 private:
  ScratchDir mScratch;
  std::string mRoot;
  const Release& mRelease;
  Tree mOldTree;
};

// A small filesystem of its own (a tmpfs), mounted for the test and gone
// after it.
class SmallFilesystem {
 public:
  SmallFilesystem(const std::string& dir, const char* size);
  ~SmallFilesystem();
  SmallFilesystem(const SmallFilesystem&) = delete;
  SmallFilesystem& operator=(const SmallFilesystem&) = delete;
  bool mounted() const { return mMounted; }
  int error() const { return mError; }
  long long Free() const;

 private:
  std::string mDir;
  bool mMounted = false;
  int mError = 0;
};

// Environment for the shim: call classes, paths, point, mode, errno.
std::vector<std::string> ShimEnv(const FaultHarness& h, const std::string& ops,
                                 const std::string& paths, long at, const std::string& mode,
                                 int err);

// The points of a stepped run: every one of 1..total in the long form
// (QUP_FAULTS_LONG=1), else `spread` points evenly from the first to the last, and the last three.
std::vector<long> StepPoints(long total, int spread);
bool LongForm();

}  // namespace qup_test

#endif  // QUP_TESTS_FAULTS_HARNESS_H_
