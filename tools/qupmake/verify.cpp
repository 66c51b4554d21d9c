/*
 * Checks a package by applying it for real: VerifyPackage builds a scratch directory holding an
 * installation (a copy of the old release tree, or empty) and an update directory with the package
 * as update.qar, runs the updater there with RunUpdater, and reads the outcome it leaves in
 * update.status. Only when that reads "succeeded" are the installation and the new release scanned
 * and checked with Compare, which collects differences (a failure) and notes (harmless gaps a
 * package cannot close). The result is 0 when they match, 1 on failure or mismatch, and 2 when the
 * check cannot be set up.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tools/qupmake/package.h"
#include "tools/qupmake/tree.h"

// The process environment, copied by RunUpdater with the display variables dropped.
extern char** environ;

namespace {

// The updater runs in the scratch installation: every path handed to it must
// still name the same file after that change of directory.
std::string Absolute(const std::string& path) {
  // Empty and absolute paths come back unchanged, as does a relative path when the working
  // directory cannot be read.
  if (path.empty() || path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

// The running executable's directory plus "updater", e.g. /opt/qup/bin/qup-make gives
// /opt/qup/bin/updater; an unreadable link gives bare "updater", which Absolute then resolves
// against the working directory.
std::string UpdaterBesideUs() {
  char self[PATH_MAX];
  // readlink does not add a terminating NUL, so the length n is used to build the string.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "updater";
  std::string path(self, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return path.substr(0, slash + 1) + "updater";
}

// Runs the updater on the update directory, inside the installation, with
// no display (so without its window) and with a file-creation mask of 0, so
// that the modes it gives are those that the package records. Its own output
// goes to outPath. Returns the exit status, or -1.
int RunUpdater(const std::string& updater, const std::string& updateDir,
               const std::string& installDir, const std::string& outPath) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // Each prefix includes the "=" (8 and 16 bytes), so a variable such as "DISPLAYX" is kept.
    if (strncmp(*e, "DISPLAY=", 8) != 0 && strncmp(*e, "WAYLAND_DISPLAY=", 16) != 0) {
      env.push_back(*e);
    }
  }
  // Built only after env is complete, so the pointers into its strings cannot move because the
  // vector grows.
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  std::string arg0 = updater, arg1 = updateDir;
  char* argv[] = {&arg0[0], &arg1[0], nullptr};
  // O_CLOEXEC closes this descriptor at exec, but the copies that dup2 makes on 1 and 2 do not
  // carry the flag, so the updater still writes to the file.
  int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t pid = fork();
  if (pid < 0) {
    if (out >= 0) close(out);
    return -1;
  }
  if (pid == 0) {
    // The mask is cleared only in the child; the parent's mask is unchanged.
    umask(0);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    // Statuses 126 and 127 report a failed chdir or execve in the child.
    if (chdir(installDir.c_str()) != 0) _exit(126);
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  if (out >= 0) close(out);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child ended by a signal counts as -1, like a failed fork or wait.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Octal(uint32_t mode) {
  char buf[16];
  // At least four octal digits, so 0755 prints as "0755" and 04755 as "4755".
  snprintf(buf, sizeof buf, "%04o", mode);
  return buf;
}

// Differences between the updated installation and the new release. Empty
// directories are only noted: a package can neither remove a directory nor
// make one that holds no file, and the updater makes directories 0755.
void Compare(const std::string& resultRoot, const Tree& result, const std::string& newRoot,
             const Tree& expected, std::vector<std::string>* diffs,
             std::vector<std::string>* notes) {
  for (const TreeEntry& e : expected) {
    long r = FindEntry(result, e.path);
    if (e.is_dir) {
      // Example: a missing "share/empty" with no file below it is only a note, while a missing
      // "lib" that holds "lib/x.so" is a difference.
      if (r < 0 && !HoldsFile(expected, e.path)) {
        notes->push_back(ShowPath(e.path) + ": empty directory of the new release not made");
      } else if (r < 0 || !result[r].is_dir) {
        diffs->push_back(ShowPath(e.path) + ": directory missing");
      }
      continue;
    }
    if (r < 0) {
      diffs->push_back(ShowPath(e.path) + ": missing");
      continue;
    }
    if (result[r].is_dir) {
      diffs->push_back(ShowPath(e.path) + ": a directory instead of a file");
      continue;
    }
    if (result[r].mode != e.mode) {
      diffs->push_back(ShowPath(e.path) + ": mode " + Octal(result[r].mode) + ", expected " +
                       Octal(e.mode));
    }
    // Whichever read fails sets error, and that message is recorded as the difference.
    std::string got, want, error;
    if (!ReadReleaseFile(resultRoot, e.path, &got, &error) ||
        !ReadReleaseFile(newRoot, e.path, &want, &error)) {
      diffs->push_back(error);
    } else if (got != want) {
      diffs->push_back(ShowPath(e.path) + ": contents differ (" + std::to_string(got.size()) +
                       " bytes, expected " + std::to_string(want.size()) + ")");
    }
  }
  // Second pass, over entries the new release lacks: stray files are differences, and stray
  // directories are noted only when no file lies below them, since any such file is reported on
  // its own.
  for (const TreeEntry& e : result) {
    if (FindEntry(expected, e.path) >= 0) continue;
    if (!e.is_dir) {
      diffs->push_back(ShowPath(e.path) + ": present but not in the new release");
    } else if (!HoldsFile(result, e.path)) {
      notes->push_back(ShowPath(e.path) + ": directory left in place (packages remove files only)");
    }
  }
}

}  // namespace

int VerifyPackage(const VerifyOptions& options) {
  // Made absolute because the child changes into the installation before it runs the updater.
  std::string updater = Absolute(options.updater.empty() ? UpdaterBesideUs() : options.updater);
  if (access(updater.c_str(), X_OK) != 0) {
    fprintf(stderr, "qup-make: %s: cannot run the updater (%s); give its path with --updater\n",
            ShowPath(updater).c_str(), strerror(errno));
    return 2;
  }
  struct stat st;
  if (stat(options.package.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    fprintf(stderr, "qup-make: %s: no such package file\n", ShowPath(options.package).c_str());
    return 2;
  }
  const char* tmp = getenv("TMPDIR");
  // With TMPDIR unset or empty this is /tmp/qup-verify-XXXXXX; mkdtemp overwrites the Xs in place,
  // hence the writable buffer.
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/qup-verify-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    fprintf(stderr, "qup-make: %s: cannot make a scratch directory: %s\n", templ.c_str(),
            strerror(errno));
    return 2;
  }
  std::string scratch = Absolute(buf.data());
  std::string install = scratch + "/install", update = scratch + "/update";
  std::string error;
  // Steps stop at the first failure; a failed mkdir leaves error empty, so errno is printed
  // instead.
  bool ready = (options.from.empty() ? mkdir(install.c_str(), 0755) == 0
                                     : CopyTree(options.from, install, &error)) &&
               mkdir(update.c_str(), 0755) == 0 &&
               CopyFileExact(options.package, update + "/update.qar", 0644, &error);
  if (!ready) {
    fprintf(stderr, "qup-make: cannot prepare the scratch installation: %s\n",
            error.empty() ? strerror(errno) : error.c_str());
    RemoveWholeTree(scratch);
    return 2;
  }

  int exitStatus = RunUpdater(updater, update, install, update + "/updater.out");
  std::string status;
  // A missing status file leaves status empty, which the comparison below reports as no outcome.
  ReadWholeFile(update + "/update.status", &status, &error);
  int verdict = 0;
  if (status != "succeeded\n") {
    std::string log;
    ReadWholeFile(update + "/update.log", &log, &error);
    printf("verify: FAILED: the updater (exit status %d) reports %s\n", exitStatus,
           status.empty() ? "no outcome (no update.status)" : ShowPath(status).c_str());
    printf("update.log:\n%s", log.c_str());
    verdict = 1;
  } else {
    Tree result, expected;
    std::vector<std::string> problems, diffs, notes;
    // Names are not checked here; links or special files that either scan finds become
    // differences.
    ScanTree(install, &result, &problems, false);
    ScanTree(options.to, &expected, &problems, false);
    for (const std::string& p : problems) diffs.push_back(p);
    Compare(install, result, options.to, expected, &diffs, &notes);
    size_t files = 0;
    for (const TreeEntry& e : expected) files += !e.is_dir;
    for (const std::string& n : notes) printf("verify: note: %s\n", n.c_str());
    if (diffs.empty()) {
      printf("verify: OK: the updater turned %s into %s exactly (%zu files, contents and modes)\n",
             options.from.empty() ? "an empty installation" : ShowPath(options.from).c_str(),
             ShowPath(options.to).c_str(), files);
    } else {
      // At most 20 differences are printed; with 23 the last line reads "... and 3 more".
      const size_t kShown = 20;
      for (size_t i = 0; i < diffs.size() && i < kShown; ++i) {
        printf("verify: differs: %s\n", diffs[i].c_str());
      }
      if (diffs.size() > kShown) printf("verify: ... and %zu more\n", diffs.size() - kShown);
      printf("verify: MISMATCH: %zu differences between the updated installation and %s\n",
             diffs.size(), ShowPath(options.to).c_str());
      verdict = 1;
    }
  }
  if (options.keep) {
    printf("verify: scratch directory kept: %s\n", scratch.c_str());
  } else {
    RemoveWholeTree(scratch);
  }
  // 0 or 1 here; status 2 comes only from the setup steps above.
  return verdict;
}
