/*
 * Test helpers for scratch directories, files, archives and child processes. Files are written
 * with an explicit final mode. Directory listings and whole-tree snapshots come back sorted, so
 * two states can be compared directly. RunProgram builds the child's environment and argument
 * arrays, forks, and sets up pipes, limits and identity in the child before execve. The parent
 * feeds stdin, polls both output pipes until EOF or a two-stage deadline, then reaps the child
 * with wait4 to get its status and peak memory. TreeState walks the tree through ListDir and
 * ReadFile.
 */
#include "testutil.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "tools/writers/qar_write.h"

extern char** environ;

namespace qup_test {

// mkdtemp rewrites the XXXXXX in place, so the template is copied into a writable NUL-terminated
// buffer. A failure is recorded with ADD_FAILURE, which marks the test failed without leaving the
// constructor.
ScratchDir::ScratchDir() {
  const char* tmp = getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. For example, TMPDIR=/var/tmp gives
  // /var/tmp/qup-test-XXXXXX.
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/qup-test-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) ADD_FAILURE() << "mkdtemp failed: " << strerror(errno);
  mPath = buf.data();
  // Tests that drop privileges must be able to reach the directory.
  chmod(mPath.c_str(), 0755);
}

ScratchDir::~ScratchDir() { RemoveTree(mPath); }

// Calls mkdir for every prefix that ends just before a '/', so "/a/b/c" makes "/a" and then
// "/a/b". The last component is never made. Starting at index 1 skips an empty prefix for a
// leading '/', and errors such as EEXIST are ignored.
static void MakeParents(const std::string& path) {
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
  }
}

void WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  MakeParents(path);
  // An existing file such as one at 0444 is made writable first, so the O_TRUNC open below works
  // for its owner.
  if (access(path.c_str(), F_OK) == 0) chmod(path.c_str(), 0600);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << "cannot create " << path << ": " << strerror(errno);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    ASSERT_GT(n, 0) << "cannot write " << path;
    done += static_cast<size_t>(n);
  }
  close(fd);
  // The requested mode is applied with chmod after writing, which the umask does not touch. The
  // file is therefore at exactly `mode` even though it was created at 0600.
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// Reads in 64 KiB chunks until EOF. A missing file gives an empty string. A read error keeps what
// was read so far and sets *ok to false.
std::string ReadFile(const std::string& path, bool* ok) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY);
  if (ok) *ok = fd >= 0;
  if (fd < 0) return out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  if (n < 0 && ok) *ok = false;
  close(fd);
  return out;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Uses lstat, so for a symlink this gives the link's own bits, not its target's.
int ModeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// An unopenable directory and an empty one both give an empty list. Sorting keeps results
// independent of readdir order.
std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = opendir(path.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Errors are ignored and 0 is returned, so nftw goes on walking past entries it cannot remove.
static int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

void RemoveTree(const std::string& path) {
  // FTW_DEPTH visits a directory's contents before the directory itself, so remove() finds it
  // empty. FTW_PHYS does not follow symlinks, so removal stays inside the tree. At most 16
  // descriptors are held during the walk.
  if (!path.empty()) nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// Items are added in vector order between Create and Finish. A failed ASSERT returns at once, so
// Finish is skipped for that archive.
void WriteArchive(const std::string& path, const std::vector<ArchiveItem>& items) {
  MakeParents(path);
  QarWriter w;
  ASSERT_EQ(w.Create(path.c_str()), 0) << path;
  for (const ArchiveItem& item : items) {
    ASSERT_EQ(w.AddBuffer(item.name.c_str(), item.data.data(), item.data.size(), item.mode), 0)
        << item.name;
  }
  ASSERT_EQ(w.Finish(), 0) << path;
}

int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The monotonic clock is not moved by wall-clock changes. For example, tv_sec 5 and tv_nsec
  // 250000000 give 5250.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Does one read per call. A return of 0 (EOF) or any error other than EINTR or EAGAIN marks the
// stream closed; those two leave it open for the next poll.
static void DrainInto(int fd, std::string* out, bool* open_flag) {
  char buf[8192];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) {
    out->append(buf, static_cast<size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    *open_flag = false;
  }
}

RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult result;
  int out_pipe[2], err_pipe[2], in_pipe[2];
  // The pipes are O_CLOEXEC so no stray ends reach the executed program. dup2 clears that flag on
  // the new descriptors 0, 1 and 2. If any pipe fails, the default result with exit_code -1 is
  // returned.
  if (pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC) || pipe2(in_pipe, O_CLOEXEC)) {
    ADD_FAILURE() << "pipe failed";
    return result;
  }
  // Build the child's environment before fork: no allocation after it.
  std::vector<std::string> env;
  // An inherited entry is dropped when its name is in unset_env or is redefined in options.env,
  // and the additions are appended after. For example, PATH=/bin with env {"PATH=/x"} leaves only
  // PATH=/x. An entry without '=' uses the whole string as its name.
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool drop = std::find(options.unset_env.begin(), options.unset_env.end(), name) !=
                options.unset_env.end();
    for (const std::string& add : options.env) drop |= add.substr(0, add.find('=')) == name;
    if (!drop) env.push_back(entry);
  }
  for (const std::string& add : options.env) env.push_back(add);
  std::vector<char*> envp, args;
  // These pointers point into env and argv_copy, so neither vector may change afterwards. argv is
  // copied because execve needs non-const char*.
  for (std::string& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (std::string& a : argv_copy) args.push_back(&a[0]);
  args.push_back(nullptr);

  pid_t pid = fork();
  // Setup failures in the child map to distinct exit codes: chdir gives 126, a rejected rlimit
  // 124, the identity change 125, and a failed execve 127.
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    if (options.file_size_limit >= 0) {
      struct rlimit limit;
      limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.file_size_limit);
      // An ignored disposition survives execve, so a write past the limit fails with EFBIG instead
      // of killing the program.
      signal(SIGXFSZ, SIG_IGN);
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(124);
    }
    if (options.open_files_limit >= 0) {
      struct rlimit limit;
      limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.open_files_limit);
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(124);
    }
    if (options.uid != 0) {
      // Groups are changed before the uid, because once root's uid is dropped the process can no
      // longer change its groups.
      if (setgroups(0, nullptr) != 0 || setresgid(options.gid, options.gid, options.gid) != 0 ||
          setresuid(options.uid, options.uid, options.uid) != 0) {
        _exit(125);
      }
    }
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // The parent's copies of the child's write ends must be closed, or the reads below would never
  // see EOF.
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(in_pipe[0]);
  if (!options.stdin_data.empty()) {
    ssize_t ignored = write(in_pipe[1], options.stdin_data.data(), options.stdin_data.size());
    (void)ignored;
  }
  // Closing the write end gives the child EOF on its standard input.
  close(in_pipe[1]);

  bool out_open = true, err_open = true;
  // With a timeout_signal other than SIGKILL, the first expiry sends it and moves the deadline 30
  // s on, and the second sends SIGKILL. For example, 1000 ms with SIGTERM gives SIGTERM at about 1
  // s and SIGKILL at about 31 s.
  int64_t deadline = NowMs() + options.timeout_ms;
  while (out_open || err_open) {
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int64_t left = deadline - NowMs();
    if (left <= 0 && options.timeout_signal != SIGKILL && !result.timed_out) {
      result.timed_out = true;
      kill(pid, options.timeout_signal);
      deadline = NowMs() + 30000;
      continue;
    }
    if (left <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    // Each wait is capped at 1 s, so the deadline is rechecked at least once a second. EINTR just
    // loops.
    int n = poll(fds, 2, static_cast<int>(std::min<int64_t>(left, 1000)));
    if (n < 0 && errno != EINTR) break;
    // POLLHUP is included so that the read returning 0 at EOF actually happens.
    if (out_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      DrainInto(out_pipe[0], &result.out, &out_open);
    }
    if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      DrainInto(err_pipe[0], &result.err, &err_open);
    }
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  struct rusage usage = {};
  // The output pipes close before the child is gone only when it hands them on;
  // bound the wait for the exit as well.
  while (wait4(pid, &status, WNOHANG, &usage) == 0) {
    if (NowMs() > deadline) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, &usage);
      break;
    }
    usleep(2000);
  }
  // ru_maxrss is in kilobytes on Linux. exit_code stays -1 for a signalled child, and signal stays
  // 0 for one that exited.
  result.max_rss_kb = usage.ru_maxrss;
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

// Keys are paths relative to root, and each value is the kind, then " mode uid:gid", then the
// data. For example, file a/b at 0644, owned 0:0 and holding "hi", gives "file 0644 0:0 hi". lstat
// means a symlink to a directory is recorded as a link and not descended into.
static void AddTreeState(const std::string& root, const std::string& rel,
                         std::map<std::string, std::string>* state) {
  std::string dir = rel.empty() ? root : root + "/" + rel;
  for (const std::string& name : ListDir(dir)) {
    std::string path = dir + "/" + name;
    std::string key = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    // An entry that vanished between readdir and lstat is skipped.
    if (lstat(path.c_str(), &st) != 0) continue;
    char head[64];
    snprintf(head, sizeof head, " %04o %u:%u", static_cast<unsigned>(st.st_mode & 07777),
             static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid));
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      // readlink does not NUL-terminate, so its returned length is used. A failure records an
      // empty target.
      ssize_t n = readlink(path.c_str(), target, sizeof target);
      (*state)[key] = std::string("link") + head + " -> " +
                      std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    } else if (S_ISDIR(st.st_mode)) {
      (*state)[key] = std::string("dir") + head;
      AddTreeState(root, key, state);
    } else if (S_ISREG(st.st_mode)) {
      (*state)[key] = std::string("file") + head + " " + ReadFile(path);
    } else {
      (*state)[key] = std::string("other") + head;
    }
  }
}

std::map<std::string, std::string> TreeState(const std::string& root) {
  std::map<std::string, std::string> state;
  AddTreeState(root, "", &state);
  return state;
}

uid_t NobodyUid() {
  passwd* pw = getpwnam("nobody");
  // Falls back to 65534 when there is no "nobody" entry.
  return pw ? pw->pw_uid : 65534;
}

gid_t NobodyGid() {
  group* gr = getgrnam("nogroup");
  // Looks up the group named "nogroup", falling back to 65534.
  return gr ? gr->gr_gid : 65534;
}

}  // namespace qup_test
