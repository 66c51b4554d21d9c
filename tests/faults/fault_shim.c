// Preloaded into the updater by the fault tests: counts the file calls that
// concern chosen paths and makes the Nth of them fail, or kills the process
// there. Configured by the environment:
//   QUP_FAULT_OPS     comma list of call classes that count: open, read,
//                     write, close, unlink, rename, chmod, mkdir
//   QUP_FAULT_PATHS   colon list of path substrings ("...$": path endings);
//                     "REL" stands for every relative path (the
//                     installation). A descriptor or
//                     stream counts when it was opened by a matching path.
//   QUP_FAULT_AT      the number (from 1) of the counted call that fails;
//                     0 or unset: nothing fails, calls are only counted
//   QUP_FAULT_MODE    "fail" (default), "sticky" (that call and every later
//                     counted call fail) or "kill" (SIGKILL at that call)
//   QUP_FAULT_ERRNO   errno of a failing call (default ENOSPC)
//   QUP_FAULT_REPORT  file that receives "count <n>" at exit and a line for
//                     each injected fault
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

enum {
  kOpOpen = 1 << 0,
  kOpRead = 1 << 1,
  kOpWrite = 1 << 2,
  kOpClose = 1 << 3,
  kOpUnlink = 1 << 4,
  kOpRename = 1 << 5,
  kOpChmod = 1 << 6,
  kOpMkdir = 1 << 7,
};

#define kMaxFD 4096
#define kMaxPaths 8

static int sOps;
static char sPathBuf[4096];
static const char* sPaths[kMaxPaths];
static int sPathCount;
static int sMatchRelative;
static long sAt;
static int sMode;  // 0 fail, 1 sticky, 2 kill
static int sErrno = ENOSPC;
static const char* sReport;
static long sCount;
static unsigned char sTracked[kMaxFD];
static int sReady;

static void Report(const char* text) {
  if (!sReport) return;
  int fd = (int)syscall(SYS_openat, AT_FDCWD, sReport, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                        0644);
  if (fd < 0) return;
  syscall(SYS_write, fd, text, strlen(text));
  syscall(SYS_close, fd);
}

__attribute__((constructor)) static void ShimInit(void) {
  const char* ops = getenv("QUP_FAULT_OPS");
  if (ops) {
    static const struct {
      const char* name;
      int bit;
    } kNames[] = {{"open", kOpOpen},     {"read", kOpRead},     {"write", kOpWrite},
                  {"close", kOpClose},   {"unlink", kOpUnlink}, {"rename", kOpRename},
                  {"chmod", kOpChmod},   {"mkdir", kOpMkdir}};
    for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
      const char* p = strstr(ops, kNames[i].name);
      if (p) sOps |= kNames[i].bit;
    }
  }
  const char* paths = getenv("QUP_FAULT_PATHS");
  if (paths) {
    snprintf(sPathBuf, sizeof sPathBuf, "%s", paths);
    for (char* save = NULL, *tok = strtok_r(sPathBuf, ":", &save); tok && sPathCount < kMaxPaths;
         tok = strtok_r(NULL, ":", &save)) {
      if (strcmp(tok, "REL") == 0) {
        sMatchRelative = 1;
      } else {
        sPaths[sPathCount++] = tok;
      }
    }
  }
  const char* at = getenv("QUP_FAULT_AT");
  sAt = at ? atol(at) : 0;
  const char* mode = getenv("QUP_FAULT_MODE");
  if (mode && strcmp(mode, "sticky") == 0) sMode = 1;
  if (mode && strcmp(mode, "kill") == 0) sMode = 2;
  const char* err = getenv("QUP_FAULT_ERRNO");
  if (err) sErrno = atoi(err);
  sReport = getenv("QUP_FAULT_REPORT");
  __atomic_store_n(&sReady, 1, __ATOMIC_SEQ_CST);
}

__attribute__((destructor)) static void ShimExit(void) {
  char line[64];
  snprintf(line, sizeof line, "count %ld\n", __atomic_load_n(&sCount, __ATOMIC_SEQ_CST));
  Report(line);
}

static int PathMatches(const char* path) {
  if (!path || !__atomic_load_n(&sReady, __ATOMIC_SEQ_CST)) return 0;
  if (sMatchRelative && path[0] != '/') return 1;
  for (int i = 0; i < sPathCount; ++i) {
    size_t n = strlen(sPaths[i]);
    if (n > 1 && sPaths[i][n - 1] == '$') {
      size_t len = strlen(path);
      if (len >= n - 1 && memcmp(path + len - (n - 1), sPaths[i], n - 1) == 0) return 1;
    } else if (strstr(path, sPaths[i])) {
      return 1;
    }
  }
  return 0;
}

static int FDMatches(int fd) { return fd >= 0 && fd < kMaxFD && sTracked[fd]; }

static void Track(int fd, int matches) {
  if (fd >= 0 && fd < kMaxFD) sTracked[fd] = (unsigned char)matches;
}

static const char* OpName(int op) {
  switch (op) {
    case kOpOpen: return "open";
    case kOpRead: return "read";
    case kOpWrite: return "write";
    case kOpClose: return "close";
    case kOpUnlink: return "unlink";
    case kOpRename: return "rename";
    case kOpChmod: return "chmod";
    default: return "mkdir";
  }
}

// Counts one call of class op on a matching target; returns 1 when it must
// fail (errno is then set).
static int Fault(int op, int matches, const char* what) {
  if (!matches || !(sOps & op)) return 0;
  long n = __atomic_add_fetch(&sCount, 1, __ATOMIC_SEQ_CST);
  if (sAt <= 0 || n < sAt || (n > sAt && sMode != 1)) return 0;
  if (n == sAt) {
    char line[4300];
    snprintf(line, sizeof line, "fault %ld %s %s\n", n, OpName(op), what ? what : "");
    Report(line);
    if (sMode == 2) {
      kill(getpid(), SIGKILL);
      for (;;) pause();
    }
  }
  errno = sErrno;
  return 1;
}

#define REAL(name) \
  static __typeof__(name)* real_##name; \
  if (!real_##name) real_##name = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

static const char* FDName(int fd) {
  static __thread char name[32];
  snprintf(name, sizeof name, "fd %d", fd);
  return name;
}

static int OpenCommon(int dirfd, const char* path, int flags, mode_t mode, int at) {
  int matches = PathMatches(path);
  if (Fault(kOpOpen, matches, path)) return -1;
  int fd = (int)syscall(SYS_openat, at ? dirfd : AT_FDCWD, path, flags, mode);
  if (fd < 0) return -1;
  Track(fd, matches);
  return fd;
}

static mode_t ModeArg(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  return OpenCommon(AT_FDCWD, path, flags, mode, 0);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  return OpenCommon(AT_FDCWD, path, flags, mode, 0);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  return OpenCommon(dirfd, path, flags, mode, 1);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  return OpenCommon(dirfd, path, flags, mode, 1);
}

int creat(const char* path, mode_t mode) {
  return OpenCommon(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode, 0);
}

int creat64(const char* path, mode_t mode) {
  return OpenCommon(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode, 0);
}

static FILE* FopenCommon(const char* path, const char* how, FILE* (*real)(const char*, const char*)) {
  int matches = PathMatches(path);
  if (Fault(kOpOpen, matches, path)) return NULL;
  FILE* f = real(path, how);
  if (f) Track(fileno(f), matches);
  return f;
}

FILE* fopen(const char* path, const char* how) {
  REAL(fopen);
  return FopenCommon(path, how, real_fopen);
}

FILE* fopen64(const char* path, const char* how) {
  REAL(fopen64);
  return FopenCommon(path, how, real_fopen64);
}

ssize_t read(int fd, void* buf, size_t count) {
  if (Fault(kOpRead, FDMatches(fd), FDName(fd))) return -1;
  REAL(read);
  return real_read(fd, buf, count);
}

ssize_t write(int fd, const void* buf, size_t count) {
  if (Fault(kOpWrite, FDMatches(fd), FDName(fd))) return -1;
  REAL(write);
  return real_write(fd, buf, count);
}

size_t fread(void* buf, size_t size, size_t n, FILE* f) {
  if (Fault(kOpRead, FDMatches(fileno(f)), FDName(fileno(f)))) return 0;
  REAL(fread);
  return real_fread(buf, size, n, f);
}

size_t fwrite(const void* buf, size_t size, size_t n, FILE* f) {
  if (Fault(kOpWrite, FDMatches(fileno(f)), FDName(fileno(f)))) return 0;
  REAL(fwrite);
  return real_fwrite(buf, size, n, f);
}

// A failing close reports a write error that the kernel found late: the
// descriptor is gone all the same.
int close(int fd) {
  int failed = Fault(kOpClose, FDMatches(fd), FDName(fd));
  int saved = errno;
  Track(fd, 0);
  REAL(close);
  int rv = real_close(fd);
  if (failed) {
    errno = saved;
    return -1;
  }
  return rv;
}

// A failing fclose is a final flush that found the disk full: what was still
// buffered is lost, and the stream is closed all the same.
int fclose(FILE* f) {
  int fd = fileno(f);
  int failed = Fault(kOpClose, FDMatches(fd), FDName(fd));
  int saved = errno;
  if (failed) __fpurge(f);
  Track(fd, 0);
  REAL(fclose);
  int rv = real_fclose(f);
  if (failed) {
    errno = saved;
    return EOF;
  }
  return rv;
}

int unlink(const char* path) {
  if (Fault(kOpUnlink, PathMatches(path), path)) return -1;
  REAL(unlink);
  return real_unlink(path);
}

int remove(const char* path) {
  if (Fault(kOpUnlink, PathMatches(path), path)) return -1;
  REAL(remove);
  return real_remove(path);
}

int rename(const char* from, const char* to) {
  if (Fault(kOpRename, PathMatches(from) || PathMatches(to), to)) return -1;
  REAL(rename);
  return real_rename(from, to);
}

int chmod(const char* path, mode_t mode) {
  if (Fault(kOpChmod, PathMatches(path), path)) return -1;
  REAL(chmod);
  return real_chmod(path, mode);
}

int mkdir(const char* path, mode_t mode) {
  if (Fault(kOpMkdir, PathMatches(path), path)) return -1;
  REAL(mkdir);
  return real_mkdir(path, mode);
}

// The *at forms that the file operations use beneath the installation: the
// name is relative to a directory of the installation, so it matches "REL".
int unlinkat(int dirfd, const char* path, int flags) {
  if (Fault(kOpUnlink, PathMatches(path), path)) return -1;
  REAL(unlinkat);
  return real_unlinkat(dirfd, path, flags);
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
  if (Fault(kOpRename, PathMatches(from) || PathMatches(to), to)) return -1;
  REAL(renameat);
  return real_renameat(fromfd, from, tofd, to);
}

int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
  if (Fault(kOpChmod, PathMatches(path), path)) return -1;
  REAL(fchmodat);
  return real_fchmodat(dirfd, path, mode, flags);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  if (Fault(kOpMkdir, PathMatches(path), path)) return -1;
  REAL(mkdirat);
  return real_mkdirat(dirfd, path, mode);
}
