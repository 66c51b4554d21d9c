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
#include "tools/qupmake/signing.h"
#include "tools/qupmake/tree.h"

extern char** environ;

namespace {

// The updater runs in the scratch installation: every path handed to it must
// still name the same file after that change of directory.
std::string Absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

std::string UpdaterBesideUs() {
  char self[PATH_MAX];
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
    if (strncmp(*e, "DISPLAY=", 8) != 0 && strncmp(*e, "WAYLAND_DISPLAY=", 16) != 0) {
      env.push_back(*e);
    }
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  std::string arg0 = updater, arg1 = updateDir;
  char* argv[] = {&arg0[0], &arg1[0], nullptr};
  int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t pid = fork();
  if (pid < 0) {
    if (out >= 0) close(out);
    return -1;
  }
  if (pid == 0) {
    umask(0);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    if (chdir(installDir.c_str()) != 0) _exit(126);
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  if (out >= 0) close(out);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Octal(uint32_t mode) {
  char buf[16];
  snprintf(buf, sizeof buf, "%04o", mode);
  return buf;
}

const char* KindName(const TreeEntry& e) {
  return e.is_dir ? "a directory" : e.is_link ? "a link" : "a file";
}

// Differences between the updated installation and the new release: every
// file with its contents and mode, every link with its text, every
// directory. A directory's own mode is not compared: the updater makes
// directories 0755.
void Compare(const std::string& resultRoot, const Tree& result, const std::string& newRoot,
             const Tree& expected, std::vector<std::string>* diffs) {
  for (const TreeEntry& e : expected) {
    long r = FindEntry(result, e.path);
    if (r < 0) {
      diffs->push_back(ShowPath(e.path) + ": " + KindName(e) + " missing");
      continue;
    }
    const TreeEntry& got = result[r];
    if (got.is_dir != e.is_dir || got.is_link != e.is_link) {
      diffs->push_back(ShowPath(e.path) + ": " + KindName(got) + " instead of " + KindName(e));
      continue;
    }
    if (e.is_dir) continue;
    if (e.is_link) {
      if (got.target != e.target) {
        diffs->push_back(ShowPath(e.path) + ": link to " + ShowPath(got.target) + ", expected " +
                         ShowPath(e.target));
      }
      continue;
    }
    if (got.mode != e.mode) {
      diffs->push_back(ShowPath(e.path) + ": mode " + Octal(got.mode) + ", expected " +
                       Octal(e.mode));
    }
    std::string gotData, want, error;
    if (!ReadReleaseFile(resultRoot, e.path, &gotData, &error) ||
        !ReadReleaseFile(newRoot, e.path, &want, &error)) {
      diffs->push_back(error);
    } else if (gotData != want) {
      diffs->push_back(ShowPath(e.path) + ": contents differ (" + std::to_string(gotData.size()) +
                       " bytes, expected " + std::to_string(want.size()) + ")");
    }
  }
  for (const TreeEntry& e : result) {
    if (FindEntry(expected, e.path) < 0) {
      diffs->push_back(ShowPath(e.path) + ": " + KindName(e) + " present but not in the new release");
    }
  }
}

// The updater checks signatures when trusted keys lie beside the path it is
// started by: a link to it in the scratch directory gets the keys, and the
// update directory the signature.
bool InstallKeysBeside(const std::string& updater, const std::string& keys,
                       const std::string& signature, const std::string& scratch,
                       std::string* linked, std::string* error) {
  char real[PATH_MAX];
  if (!realpath(updater.c_str(), real)) {
    *error = ShowPath(updater) + ": " + strerror(errno);
    return false;
  }
  const std::string bin = scratch + "/bin";
  *linked = bin + "/updater";
  if (mkdir(bin.c_str(), 0755) != 0 || symlink(real, linked->c_str()) != 0) {
    *error = bin + ": " + strerror(errno);
    return false;
  }
  return CopyFileExact(keys, *linked + ".pub", 0644, error) &&
         CopyFileExact(signature, scratch + "/update/update.qar.minisig", 0644, error);
}

}  // namespace

int VerifyPackage(const VerifyOptions& options) {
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

  if (!options.public_key.empty()) {
    if (CheckPackageSignature(options.package, options.public_key) != 0) {
      RemoveWholeTree(scratch);
      return 1;
    }
    if (!InstallKeysBeside(updater, options.public_key, options.package + ".minisig", scratch,
                           &updater, &error)) {
      fprintf(stderr, "qup-make: cannot prepare the signed scratch installation: %s\n",
              error.c_str());
      RemoveWholeTree(scratch);
      return 2;
    }
  }

  int exitStatus = RunUpdater(updater, update, install, update + "/updater.out");
  std::string status;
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
    std::vector<std::string> problems, diffs;
    ScanTree(install, &result, &problems, false);
    ScanTree(options.to, &expected, &problems, false);
    for (const std::string& p : problems) diffs.push_back(p);
    Compare(install, result, options.to, expected, &diffs);
    size_t files = 0, links = 0, dirs = 0;
    for (const TreeEntry& e : expected) (e.is_dir ? dirs : e.is_link ? links : files) += 1;
    if (diffs.empty()) {
      printf("verify: OK: the updater turned %s into %s exactly (%zu files with contents and "
             "modes, %zu links, %zu directories)\n",
             options.from.empty() ? "an empty installation" : ShowPath(options.from).c_str(),
             ShowPath(options.to).c_str(), files, links, dirs);
    } else {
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
  return verdict;
}
