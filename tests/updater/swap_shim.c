// Preloaded into the updater by the signature tests: changes the package on
// disk while the updater is reading it, the way another writer of the update
// directory could. Configured by the environment:
//   QUP_SWAP_PATH    the package's path
//   QUP_SWAP_WITH    a file whose bytes replace the package's
//   QUP_SWAP_WHEN    "first-read": right after the first read of the package
//                    that returns bytes; "end": when a read of it reaches its end
//   QUP_SWAP_HOW     "inplace": the package file itself is rewritten;
//                    "rename": QUP_SWAP_WITH is renamed over it
//   QUP_SWAP_REPORT  receives "swapped\n" once the change is made
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static int sDone;

static int IsPackage(int fd, const char* path) {
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return 0;
  target[n] = '\0';
  return strcmp(target, path) == 0;
}

static void Swap(const char* path) {
  const char* with = getenv("QUP_SWAP_WITH");
  const char* how = getenv("QUP_SWAP_HOW");
  if (!with || !how) return;
  if (strcmp(how, "rename") == 0) {
    if (rename(with, path) != 0) return;
  } else {
    int in = (int)syscall(SYS_openat, AT_FDCWD, with, O_RDONLY | O_CLOEXEC);
    int out = (int)syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    char buf[65536];
    long n;
    while (in >= 0 && out >= 0 && (n = syscall(SYS_read, in, buf, sizeof buf)) > 0) {
      if (syscall(SYS_write, out, buf, n) != n) break;
    }
    if (in >= 0) syscall(SYS_close, in);
    if (out < 0) return;
    syscall(SYS_close, out);
  }
  const char* report = getenv("QUP_SWAP_REPORT");
  if (!report) return;
  int fd =
      (int)syscall(SYS_openat, AT_FDCWD, report, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  syscall(SYS_write, fd, "swapped\n", 8);
  syscall(SYS_close, fd);
}

ssize_t read(int fd, void* buf, size_t count) {
  static ssize_t (*real)(int, void*, size_t);
  if (!real) real = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
  ssize_t n = real(fd, buf, count);
  const char* path = getenv("QUP_SWAP_PATH");
  const char* when = getenv("QUP_SWAP_WHEN");
  if (sDone || !path || !when || n < 0 || !IsPackage(fd, path)) return n;
  if ((strcmp(when, "first-read") == 0 && n > 0) || (strcmp(when, "end") == 0 && n == 0)) {
    sDone = 1;
    Swap(path);
  }
  return n;
}
