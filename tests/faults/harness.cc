/*
 * Rebuilds a scratch installation and update directory to the old release and its archive, runs
 * the updater binary on them, and judges what the run left behind. A run may have a preloaded
 * fault shim configured through environment variables that writes a report file; Step reads that
 * report for injected faults, and CountCalls in the tests reads its call count. Check turns one
 * run into a Verdict tallied in Tally, while CheckEnding and Settle judge the state after a whole
 * sequence of runs as an Ending tallied in EndTally. The two tree scanners share file-scope
 * statics with their nftw callbacks, so only one scan may run at a time.
 */
#include "harness.h"

#include <errno.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

namespace qup_test {
namespace {

// Backups are named by appending this to the original relative path; Check, HasNewFiles and the
// leftover counts recognise backups only by this suffix.
const char kBackupSuffix[] = ".qup-backup";

// Regular files under root, by relative path.
Tree* sScanOut;
// Set by both Scan and ScanDirs before their walks; adding it plus one to a visited path skips the
// root and its slash, e.g. root "/s/install" and "/s/install/bin/app" give "bin/app".
size_t sScanRootLength;
// With FTW_PHYS a symbolic link is reported as FTW_SL and skipped here, so only regular files
// enter the tree; the mode keeps the permission, setuid, setgid and sticky bits so that mode
// changes count as differences.
int ScanEntry(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type != FTW_F || !S_ISREG(st->st_mode)) return 0;
  TreeFile f;
  f.data = ReadFile(path);
  f.mode = static_cast<int>(st->st_mode & 07777);
  (*sScanOut)[std::string(path + sScanRootLength + 1)] = f;
  return 0;
}

// The callback fills this local through sScanOut; nftw's result is ignored, so a missing or
// unreadable root gives an empty tree rather than an error.
Tree Scan(const std::string& root) {
  Tree out;
  sScanOut = &out;
  sScanRootLength = root.size();
  nftw(root.c_str(), ScanEntry, 16, FTW_PHYS);
  return out;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A path absent from the tree never matches, so Same doubles as an existence check against the
// wanted contents and mode.
bool Same(const Tree& t, const std::string& path, const TreeFile& want) {
  auto it = t.find(path);
  return it != t.end() && it->second.data == want.data && it->second.mode == want.mode;
}

// Used only in problem messages: size and octal mode, or "missing".
std::string Describe(const Tree& t, const std::string& path) {
  auto it = t.find(path);
  if (it == t.end()) return "missing";
  char buf[64];
  snprintf(buf, sizeof buf, "%zu bytes, mode %o", it->second.data.size(), it->second.mode);
  return buf;
}

// "failed: <code>\n" with a code that the updater produces.
bool IsFailureStatus(const std::string& s) {
  int code = 0;
  char tail = 0;
  // The %c must read the character right after the number and it must be a newline, which rejects
  // "failed: 7" without a newline and "failed: 7x".
  if (sscanf(s.c_str(), "failed: %d%c", &code, &tail) != 2 || tail != '\n') return false;
  // Printing the code back and comparing the whole string rejects forms sscanf accepts, e.g.
  // "failed: 07\n" or "failed: +7\n" parse as 7 but differ from "failed: 7\n", and anything after
  // the newline.
  if (s != "failed: " + std::to_string(code) + "\n") return false;
  // Only codes 1 and 4 through 11 count as outcomes the updater reports.
  return code == 1 || (code >= 4 && code <= 11);
}

// Each proper prefix ending before a slash, e.g. "a/b/c" gives {"a", "a/b"}; a top-level file
// gives none.
std::set<std::string> Parents(const std::string& path) {
  std::set<std::string> out;
  for (size_t i = path.find('/'); i != std::string::npos; i = path.find('/', i + 1)) {
    out.insert(path.substr(0, i));
  }
  return out;
}

// Directories are known only through the files in them, so a release cannot call for an empty
// directory.
std::set<std::string> DirsOf(const Tree& t) {
  std::set<std::string> out;
  for (const auto& [p, f] : t) {
    std::set<std::string> d = Parents(p);
    out.insert(d.begin(), d.end());
  }
  return out;
}

// Directories under root, by relative path.
std::set<std::string>* sDirsOut;
int ScanDirEntry(const char* path, const struct stat*, int type, struct FTW*) {
  // The length test drops the root itself, whose path is exactly sScanRootLength long.
  if (type == FTW_D && strlen(path) > sScanRootLength) {
    sDirsOut->insert(std::string(path + sScanRootLength + 1));
  }
  return 0;
}

std::set<std::string> ScanDirs(const std::string& root) {
  std::set<std::string> out;
  sDirsOut = &out;
  sScanRootLength = root.size();
  nftw(root.c_str(), ScanDirEntry, 16, FTW_PHYS);
  return out;
}

}  // namespace

// Counts the run and exactly one outcome; Step calls this for every run, so runs counts each Check
// made through it.
void Tally::Add(Verdict v) {
  ++runs;
  switch (v) {
    case Verdict::kCompleted: ++completed; break;
    case Verdict::kIntact: ++intact; break;
    case Verdict::kRecoverable: ++recoverable; break;
    case Verdict::kUnsettled: ++unsettled; break;
    case Verdict::kBroken: ++broken; break;
  }
}

void Tally::Print(const std::string& name) const {
  std::ostringstream kinds;
  for (const auto& [kind, n] : by_kind) kinds << " " << kind << "=" << n;
  printf("[faults] %s: runs %d, faults injected %d (%s ), completed %d, intact %d, "
         "recoverable from backups %d (files %d), killed half-way but recoverable %d, "
         "leftover backups %d, no status file %d, broken %d\n",
         name.c_str(), runs, injected, kinds.str().c_str(), completed, intact, recoverable,
         kept_in_backup, unsettled, leftover_backups, status_absent, broken);
  fflush(stdout);
}

// An empty root means the scratch directory. mOldTree is a separate tree from the release's old
// tree, and the checks compare the installation against it.
FaultHarness::FaultHarness(const std::string& root)
    : mRoot(root.empty() ? mScratch.path() : root),
      mRelease(TestRelease()),
      mOldTree(mRelease.old_tree) {}

void FaultHarness::Reset(uid_t owner, gid_t group) {
  // Both directories are rebuilt from scratch so that every step starts from the same old release
  // and the same archive.
  RemoveTree(install());
  RemoveTree(update());
  WriteTree(install(), mRelease.old_tree);
  WriteFile(update() + "/update.qar", ArchiveBytes(), 0644);
  // Removing the report means a run without the shim leaves no fault lines, and ReportedCount
  // gives -1 until a shim run writes one.
  unlink(report().c_str());
  // Owner 0 keeps whatever ownership the writes gave; any other owner has both trees handed over
  // recursively. The ASSERT returns from Reset on failure.
  if (owner != 0) {
    for (const std::string& dir : {install(), update()}) {
      std::string cmd = "chown -R " + std::to_string(owner) + ":" + std::to_string(group) + " '" +
                        dir + "'";
      ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    }
  }
}

RunResult FaultHarness::Run(const RunSetup& setup) { return Run(setup, update()); }

RunResult FaultHarness::Run(const RunSetup& setup, const std::string& update_dir) {
  RunOptions options;
  // The updater runs in the installation directory with DISPLAY unset, and gets the update
  // directory as its only argument.
  options.cwd = install();
  options.unset_env.push_back("DISPLAY");
  options.env = setup.env;
  if (setup.shim) {
    options.env.push_back(std::string("LD_PRELOAD=") + QUP_FAULT_SHIM_PATH);
    // The sanitizer runtime wants to come first; the shim only passes calls on.
    const char* asan = getenv("ASAN_OPTIONS");
    options.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                          ":verify_asan_link_order=0");
  }
  options.file_size_limit = setup.file_size_limit;
  options.timeout_ms = setup.timeout_ms;
  options.timeout_signal = setup.timeout_signal;
  options.uid = setup.uid;
  options.gid = setup.gid;
  return RunProgram({QUP_UPDATER_PATH, update_dir}, options);
}

long FaultHarness::ReportedCount() const {
  std::istringstream in(ReadFile(report()));
  std::string line;
  long count = -1;
  while (std::getline(in, line)) {
    // The last "count " line wins; atol reads the number after the six-character prefix.
    if (line.rfind("count ", 0) == 0) count = atol(line.c_str() + 6);
  }
  return count;
}

// Each line kept whole; Step reads its third word as the fault's kind.
std::vector<std::string> FaultHarness::ReportedFaults() const {
  std::istringstream in(ReadFile(report()));
  std::string line;
  std::vector<std::string> out;
  while (std::getline(in, line)) {
    if (line.rfind("fault ", 0) == 0) out.push_back(line);
  }
  return out;
}

Verdict FaultHarness::Check(bool killed, bool tolerate_patch_files,
                            std::vector<std::string>* problems, Tally* tally) {
  // Runs the updater through three decisions: whether the status is a success, whether every file
  // is the new release, and otherwise whether every old file is still in place or in its backup.
  const Tree& old_tree = mOldTree;
  const Tree& new_tree = mRelease.new_tree;
  const Tree now = Scan(install());
  bool have_status = false;
  const std::string status = ReadFile(update() + "/update.status", &have_status);
  // A kill between creating the status file and its one write leaves it
  // empty: no outcome, like no file.
  if (killed && have_status && status.empty()) have_status = false;
  const bool succeeded = have_status && status == "succeeded\n";
  if (have_status && !succeeded && !IsFailureStatus(status)) {
    problems->push_back("status file holds \"" + status + "\"");
  }
  if (!have_status) ++tally->status_absent;
  for (const std::string& name : ListDir(update())) {
    // A kill may leave a temporary patch file mid-write, and a failed removal may leave one
    // behind; only otherwise is one a problem.
    if (EndsWith(name, ".patch") && !killed && !tolerate_patch_files) {
      problems->push_back("temporary patch file left: " + name);
    }
  }

  std::set<std::string> paths;
  for (const auto& [p, f] : old_tree) paths.insert(p);
  for (const auto& [p, f] : new_tree) paths.insert(p);
  for (const auto& [p, f] : now) {
    // Backups are skipped from the path set, so they never make the tree differ from either
    // release; one without a matching old file is a problem.
    if (EndsWith(p, kBackupSuffix)) {
      std::string file = p.substr(0, p.size() - strlen(kBackupSuffix));
      if (!old_tree.count(file)) problems->push_back("backup of a file that never was: " + p);
      continue;
    }
    if (!paths.count(p)) problems->push_back("file that belongs to no release: " + p);
    paths.insert(p);
  }

  bool as_new_release = true;
  for (const std::string& p : paths) {
    // The path set also holds every file now present, so an extra file makes this false.
    as_new_release &= new_tree.count(p) ? Same(now, p, new_tree.at(p)) : !now.count(p);
  }
  // Without a status file the run may have completed all the same.
  if (succeeded || (!have_status && !killed && as_new_release)) {
    for (const std::string& p : paths) {
      bool ok = new_tree.count(p) ? Same(now, p, new_tree.at(p)) : !now.count(p);
      if (!ok) problems->push_back("\"succeeded\" but " + p + " is " + Describe(now, p));
    }
    for (const auto& [p, f] : now) {
      if (EndsWith(p, kBackupSuffix)) ++tally->leftover_backups;
    }
    return problems->empty() ? Verdict::kCompleted : Verdict::kBroken;
  }

  int kept = 0, moved_on = 0, lost = 0;
  for (const std::string& p : paths) {
    const std::string backup = p + kBackupSuffix;
    if (old_tree.count(p)) {
      const TreeFile& old = old_tree.at(p);
      if (Same(now, p, old)) {
        if (now.count(backup)) ++tally->leftover_backups;
        continue;
      }
      // A kill may come after a file got its new state; a failed run must
      // have put everything back or kept the old contents in the backup.
      const bool as_new = new_tree.count(p) ? Same(now, p, new_tree.at(p)) : !now.count(p);
      // Reaching here means no success, so the status test reduces to having no status at all: a
      // written failure status means the run claims to have put every file back.
      if (killed && as_new && !(have_status && !succeeded)) {
        ++moved_on;
        continue;
      }
      // The old contents kept under the backup name still count as recoverable, even though the
      // file itself changed.
      if (Same(now, backup, old)) {
        ++kept;
        continue;
      }
      ++lost;
      problems->push_back("old contents of " + p + " lost: file " + Describe(now, p) + ", backup " +
                          Describe(now, backup) + " (was " + Describe(old_tree, p) + ")");
      continue;
    }
    // A file that the update adds: complete new files stay after a failure;
    // a kill may cut one while it is written.
    if (!now.count(p)) continue;
    const TreeFile& want = new_tree.at(p);
    const TreeFile& got = now.at(p);
    if (got.data == want.data && got.mode == want.mode) continue;
    // A killed write may leave a prefix of the new contents: wanted "abcdef" accepts "abc" or an
    // empty file but not "abx"; the mode is not compared here.
    if (killed && want.data.compare(0, got.data.size(), got.data) == 0) continue;
    problems->push_back("new file " + p + " left incomplete or wrong: " + Describe(now, p));
  }
  tally->kept_in_backup += kept;
  // Precedence is broken, then recoverable from backups, then partly moved on by a kill, then
  // untouched.
  if (!problems->empty()) return Verdict::kBroken;
  if (kept) return Verdict::kRecoverable;
  if (moved_on) return Verdict::kUnsettled;
  return Verdict::kIntact;
}

Verdict FaultHarness::Step(const RunSetup& setup, const std::string& what, Tally* tally) {
  Reset(setup.uid, setup.gid);
  RunResult r = Run(setup);
  std::vector<std::string> problems;
  // 9 is SIGKILL, which the kill modes of the shim and the timeout send.
  const bool killed = r.signal == 9;
  // An expected kill may not land, when the chosen call number or timeout lies past the run's end;
  // a clean exit is then accepted.
  if (killed != setup.kill_expected && !(setup.kill_expected && r.exit_code == 0)) {
    problems.push_back("unexpected end: exit " + std::to_string(r.exit_code) + ", signal " +
                       std::to_string(r.signal) + ", stderr: " + r.err.substr(0, 2000));
  }
  if (!killed && r.exit_code != 0) {
    problems.push_back("exit status " + std::to_string(r.exit_code) + ": " + r.err.substr(0, 2000));
  }
  // Only shim runs count injected faults; file-size and disk-full tests count their own.
  if (setup.shim) {
    for (const std::string& line : ReportedFaults()) {
      ++tally->injected;
      std::istringstream in(line);
      std::string word, n, kind;
      in >> word >> n >> kind;
      ++tally->by_kind[kind];
    }
  }
  bool unlink_hit = false;
  // A failed unlink can leave a temporary patch file behind, so Check is told to tolerate it.
  for (const std::string& line : ReportedFaults()) unlink_hit |= line.find(" unlink ") != std::string::npos;
  Verdict v = Check(killed, unlink_hit, &problems, tally);
  tally->Add(v);
  if (!problems.empty()) {
    std::string all;
    // At most eight problems are printed, followed by the last 1500 bytes of the updater's log.
    for (size_t i = 0; i < problems.size() && i < 8; ++i) all += "  " + problems[i] + "\n";
    ADD_FAILURE() << what << ": " << problems.size() << " problem(s)\n"
                  << all << "log tail:\n"
                  << [&] {
                       std::string log = ReadFile(update() + "/update.log");
                       return log.size() > 1500 ? log.substr(log.size() - 1500) : log;
                     }();
  }
  return v;
}

void EndTally::Add(Ending e, const std::string& status) {
  ++sequences;
  switch (e) {
    case Ending::kOldRelease: ++old_release; break;
    case Ending::kNewRelease: ++new_release; break;
    case Ending::kRerunOfDone: ++rerun_of_done; break;
    case Ending::kBroken: ++broken; break;
  }
  std::string s = status;
  // One trailing newline is dropped, so "succeeded\n" is counted as "succeeded" and an empty
  // status as "(none)".
  if (!s.empty() && s.back() == '\n') s.pop_back();
  ++statuses[s.empty() ? "(none)" : s];
}

void EndTally::Print(const std::string& name) const {
  std::ostringstream st;
  for (const auto& [s, n] : statuses) st << " \"" << s << "\"=" << n;
  // "whole" is the sum of the three good endings; no_status is counted by Settle.
  printf(
      "[faults] %s: sequences %d, updater runs %d, whole %d (old release %d, new release %d, "
      "re-run after success %d; of them without a status the fault kept from being written "
      "%d), broken %d; final statuses:%s\n",
      name.c_str(), sequences, runs, old_release + new_release + rerun_of_done, old_release,
      new_release, rerun_of_done, no_status, broken, st.str().c_str());
  fflush(stdout);
}

std::string FaultHarness::Status() const { return ReadFile(update() + "/update.status"); }

std::string FaultHarness::LogTail() const {
  std::string log = ReadFile(update() + "/update.log");
  // Keeps only the last 2500 bytes of the log for failure messages.
  return log.size() > 2500 ? log.substr(log.size() - 2500) : log;
}

// Every new-release file must match exactly and nothing else may exist except backups, so a
// leftover backup still counts as the new release here.
bool FaultHarness::HasNewFiles() {
  const Tree now = Scan(install());
  const Tree& want = mRelease.new_tree;
  for (const auto& [p, f] : want) {
    if (!Same(now, p, f)) return false;
  }
  for (const auto& [p, f] : now) {
    if (!want.count(p) && !EndsWith(p, kBackupSuffix)) return false;
  }
  return true;
}

bool FaultHarness::UpdateApplied() {
  bool have_status = false;
  const std::string status = ReadFile(update() + "/update.status", &have_status);
  // A failure status makes this false even if the tree is the new release; a missing status is
  // decided by the tree.
  return status == "succeeded\n" || (!have_status && HasNewFiles());
}

Ending FaultHarness::CheckEnding(bool done_before, std::vector<std::string>* problems,
                                 bool status_may_be_missing) {
  Tree now = Scan(install());
  bool have_status = false;
  const std::string status = ReadFile(update() + "/update.status", &have_status);
  const bool succeeded = have_status && status == "succeeded\n";
  const bool failed = have_status && IsFailureStatus(status);
  // A missing status is a problem unless the caller allows it, which the tests do when a fault may
  // keep the status from being written.
  if (!succeeded && !failed && !(status_may_be_missing && !have_status)) {
    problems->push_back(have_status ? "status file holds \"" + status + "\"" : "no status file");
  }
  for (const std::string& name : ListDir(update())) {
    // The record of the package applied belongs to a success only.
    if (name == "update.applied" && succeeded) continue;
    if (name != "update.qar" && name != "update.log" && name != "update.status" &&
        name != "update.manifest") {
      problems->push_back("left in the update directory: " + name);
    }
  }
  auto differences = [&](const Tree& want) {
    std::vector<std::string> out;
    for (const auto& [p, f] : want) {
      if (!Same(now, p, f)) out.push_back(p + " is " + Describe(now, p) + ", wants " + Describe(want, p));
    }
    for (const auto& [p, f] : now) {
      if (!want.count(p)) out.push_back("extra file " + p);
    }
    return out;
  };
  // Unlike Check, these comparisons count backups as extra files, so a finished sequence must have
  // removed them.
  const std::vector<std::string> from_old = differences(mOldTree);
  const std::vector<std::string> from_new = differences(mRelease.new_tree);
  const bool is_old = from_old.empty(), is_new = from_new.empty();
  // The old release's directories are always allowed, since the new release may leave them empty;
  // the new ones are allowed only when the tree is the new release.
  std::set<std::string> want_dirs = DirsOf(mOldTree);
  if (is_new) {
    std::set<std::string> n = DirsOf(mRelease.new_tree);
    want_dirs.insert(n.begin(), n.end());
  }
  // Stray directories are checked only when the files already match one release.
  if (is_old || is_new) {
    for (const std::string& d : ScanDirs(install())) {
      if (!want_dirs.count(d)) problems->push_back("directory left: " + d);
    }
  }
  Ending e = Ending::kBroken;
  if (succeeded && is_new) e = Ending::kNewRelease;
  if (failed && is_old) e = Ending::kOldRelease;
  // A run after an already applied update may report failure over an installation that is the new
  // release; with done_before this counts as whole.
  if (failed && is_new && done_before) e = Ending::kRerunOfDone;
  // Without a status file, where allowed, the tree alone decides which release the sequence ended
  // in.
  if (!have_status && status_may_be_missing) e = is_new ? Ending::kNewRelease
                                              : is_old ? Ending::kOldRelease
                                                       : Ending::kBroken;
  if (e == Ending::kBroken && problems->empty()) {
    // The message names the first difference from whichever release differs in fewer files.
    const std::vector<std::string>& diff = from_old.size() <= from_new.size() ? from_old : from_new;
    problems->push_back(std::string("status \"") + status + "\" but the installation is " +
                        (is_new ? "the new release" : is_old ? "the old release" : "neither release") +
                        (diff.empty() ? "" : "; closest release differs in " +
                                                 std::to_string(diff.size()) + " file(s), first " +
                                                 diff[0]));
  }
  // Any problem, including a stray directory, turns the chosen ending into broken.
  return problems->empty() ? e : Ending::kBroken;
}

Ending FaultHarness::Settle(bool done_before, const std::string& what, EndTally* tally,
                            bool status_may_be_missing) {
  std::vector<std::string> problems;
  Ending e = CheckEnding(done_before, &problems, status_may_be_missing);
  tally->Add(e, Status());
  // no_status counts whole endings whose status file does not exist.
  if (e != Ending::kBroken && !Exists(update() + "/update.status")) ++tally->no_status;
  if (!problems.empty()) {
    std::string all;
    for (size_t i = 0; i < problems.size() && i < 8; ++i) all += "  " + problems[i] + "\n";
    ADD_FAILURE() << what << ": not one whole release, " << problems.size() << " problem(s)\n"
                  << all << "log tail:\n"
                  << LogTail();
  }
  return e;
}

SmallFilesystem::SmallFilesystem(const std::string& dir, const char* size) : mDir(dir) {
  // The mkdir result is ignored, since the directory may already exist; mount itself reports
  // whether it can be used.
  mkdir(dir.c_str(), 0755);
  std::string options = std::string("size=") + size + ",mode=0755";
  mMounted = mount("qup-faults", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
  // errno is kept whatever the result, but it is meaningful only when mMounted is false.
  mError = errno;
}

SmallFilesystem::~SmallFilesystem() {
  // A lazy detach, so files still open do not stop the unmount.
  if (mMounted) umount2(mDir.c_str(), MNT_DETACH);
}

long long SmallFilesystem::Free() const {
  struct statvfs st;
  if (statvfs(mDir.c_str(), &st) != 0) return -1;
  // Free bytes for unprivileged writers: available blocks times fragment size, or -1 if statvfs
  // fails.
  return static_cast<long long>(st.f_bavail) * static_cast<long long>(st.f_frsize);
}

std::vector<std::string> ShimEnv(const FaultHarness& h, const std::string& ops,
                                 const std::string& paths, long at, const std::string& mode,
                                 int err) {
  (void)h;
  // Six variables for the shim. CountCalls passes at 0 and mode "fail" for its undisturbed
  // counting run; the shim's report path comes from the harness.
  return {"QUP_FAULT_OPS=" + ops,
          "QUP_FAULT_PATHS=" + paths,
          "QUP_FAULT_AT=" + std::to_string(at),
          "QUP_FAULT_MODE=" + mode,
          "QUP_FAULT_ERRNO=" + std::to_string(err),
          "QUP_FAULT_REPORT=" + h.report()};
}

bool LongForm() {
  const char* v = getenv("QUP_FAULTS_LONG");
  // Any non-empty value other than "0" turns on the long form.
  return v && *v && strcmp(v, "0") != 0;
}

std::vector<long> StepPoints(long total, int spread) {
  std::set<long> points;
  // With the long form, or no more calls than points, every call from 1 to total is stepped.
  if (LongForm() || total <= spread) {
    for (long n = 1; n <= total; ++n) points.insert(n);
  } else {
    // Evenly spread points that include the first and last call, e.g. total 100 and spread 6 give
    // 1, 20, 40, 60, 80 and 100, then 98 and 99 below.
    for (int i = 0; i < spread; ++i) points.insert(1 + (total - 1) * i / (spread - 1));
    // The run's last calls write the status file.
    for (long n = total - 2; n < total; ++n) points.insert(n);
  }
  // The set drops duplicates and keeps the points in ascending order.
  return std::vector<long>(points.begin(), points.end());
}

}  // namespace qup_test
