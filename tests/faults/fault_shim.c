// Preloaded into the updater by the fault tests: counts the file calls that
// concern chosen paths and makes the Nth of them fail, kills the process
// there or sends it a signal; and records the calls that change files, with
// their data, so that a test can rebuild what a power cut would leave.
// Configured by the environment:
//   QUP_FAULT_OPS     comma list of call classes that count: open, read,
//                     write, close, unlink (rmdir too), rename (link too),
//                     hardlink (link and linkat alone), chmod, mkdir,
//                     sync (fsync, fdatasync, syncfs, sync)
//   QUP_FAULT_PATHS   colon list of path substrings ("...$": path endings);
//                     "REL" stands for every relative path (the
//                     installation). A descriptor or
//                     stream counts when it was opened by a matching path.
//   QUP_FAULT_AT      the number (from 1) of the counted call that fails;
//                     0 or unset: nothing fails, calls are only counted
//   QUP_FAULT_MODE    "fail" (default), "sticky" (that call and every later
//                     counted call fail), "kill" (SIGKILL at that call) or
//                     "signal" (QUP_FAULT_SIGNAL sent to the process there;
//                     the call itself goes on)
//   QUP_FAULT_ERRNO   errno of a failing call (default ENOSPC)
//   QUP_FAULT_REPORT  file that receives "count <n>" at exit and a line for
//                     each injected fault
//   QUP_FAULT_DELAY_US  microseconds to sleep at every counted call (a slow
//                     disk, to hold a run's locks longer)
//   QUP_FAULT_LINK_ERRNO  every link and linkat fails with this errno, as on
//                     a file system without hard links (EPERM, EXDEV, EMLINK,
//                     EOPNOTSUPP), whatever else is configured; such a
//                     call is not counted
//   QUP_FAULT_NOSYNC  "1": fsync, fdatasync, syncfs and sync do nothing (the
//                     power-cut tests judge flushes from the record instead)
//   QUP_FAULT_RECORD  file that receives a record of every call that changes
//                     a file or directory under QUP_FAULT_RECORD_ROOT (an
//                     absolute path): one text line per call, a write's
//                     bytes right after its line. While recording, streams
//                     under the root are unbuffered, so that a write reaches
//                     the kernel when the program makes it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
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
  kOpSync = 1 << 8,
  kOpLink = 1 << 9,
};

#define kMaxFD 4096
#define kMaxPaths 8

static int sOps;
static char sPathBuf[4096];
static const char* sPaths[kMaxPaths];
static int sPathCount;
static int sMatchRelative;
static long sAt;
static int sMode;  // 0 fail, 1 sticky, 2 kill, 3 signal
static int sSignal = SIGTERM;
static int sErrno = ENOSPC;
static const char* sReport;
static long sCount;
static unsigned char sTracked[kMaxFD];
static int sReady;
static int sNoSync;
static long sDelayUs;
static int sLinkErrno;

// Recording.
static int sRecordFD = -1;
static char sRoot[4096];
static size_t sRootLength;
static unsigned char sRecorded[kMaxFD];
static pthread_mutex_t sRecordLock = PTHREAD_MUTEX_INITIALIZER;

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
    } kNames[] = {{"open", kOpOpen},    {"read", kOpRead},     {"write", kOpWrite},
                  {"close", kOpClose},  {"unlink", kOpUnlink}, {"rename", kOpRename},
                  {"chmod", kOpChmod},  {"mkdir", kOpMkdir},   {"sync", kOpSync},
                  {"hardlink", kOpLink}};
    // Whole names of the comma list: "unlink" must not count as "link".
    char list[256];
    snprintf(list, sizeof list, "%s", ops);
    for (char *save = NULL, *tok = strtok_r(list, ",", &save); tok;
         tok = strtok_r(NULL, ",", &save)) {
      for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
        if (strcmp(tok, kNames[i].name) == 0) sOps |= kNames[i].bit;
      }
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
  if (mode && strcmp(mode, "signal") == 0) sMode = 3;
  const char* sig = getenv("QUP_FAULT_SIGNAL");
  if (sig) sSignal = atoi(sig);
  const char* err = getenv("QUP_FAULT_ERRNO");
  if (err) sErrno = atoi(err);
  sReport = getenv("QUP_FAULT_REPORT");
  const char* delay = getenv("QUP_FAULT_DELAY_US");
  sDelayUs = delay ? atol(delay) : 0;
  const char* link_errno = getenv("QUP_FAULT_LINK_ERRNO");
  sLinkErrno = link_errno ? atoi(link_errno) : 0;
  const char* nosync = getenv("QUP_FAULT_NOSYNC");
  sNoSync = nosync && strcmp(nosync, "1") == 0;
  const char* record = getenv("QUP_FAULT_RECORD");
  const char* root = getenv("QUP_FAULT_RECORD_ROOT");
  if (record && root && root[0] == '/') {
    snprintf(sRoot, sizeof sRoot, "%s", root);
    sRootLength = strlen(sRoot);
    while (sRootLength > 1 && sRoot[sRootLength - 1] == '/') sRoot[--sRootLength] = '\0';
    sRecordFD = (int)syscall(SYS_openat, AT_FDCWD, record,
                             O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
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
  if (op & kOpLink) return "link";
  switch (op) {
    case kOpOpen: return "open";
    case kOpRead: return "read";
    case kOpWrite: return "write";
    case kOpClose: return "close";
    case kOpUnlink: return "unlink";
    case kOpRename: return "rename";
    case kOpChmod: return "chmod";
    case kOpSync: return "sync";
    default: return "mkdir";
  }
}

// Counts one call of class op on a matching target; returns 1 when it must
// fail (errno is then set).
static int Fault(int op, int matches, const char* what) {
  if (!matches || !(sOps & op)) return 0;
  long n = __atomic_add_fetch(&sCount, 1, __ATOMIC_SEQ_CST);
  if (sDelayUs > 0) usleep((useconds_t)sDelayUs);
  if (sAt <= 0 || n < sAt || (n > sAt && sMode != 1)) return 0;
  if (n == sAt) {
    char line[4300];
    snprintf(line, sizeof line, "fault %ld %s %s\n", n, OpName(op), what ? what : "");
    Report(line);
    if (sMode == 2) {
      kill(getpid(), SIGKILL);
      for (;;) pause();
    }
    if (sMode == 3) {
      kill(getpid(), sSignal);
      return 0;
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

// ---- Recording -------------------------------------------------------------

static int Recording(void) { return sRecordFD >= 0 && __atomic_load_n(&sReady, __ATOMIC_SEQ_CST); }

// The absolute path of path as seen from dirfd, with "." components and
// doubled slashes taken out; "" when it cannot be told.
static void AbsPath(int dirfd, const char* path, char* out, size_t size) {
  char base[PATH_MAX];
  out[0] = '\0';
  if (!path) return;
  if (path[0] == '/') {
    base[0] = '\0';
  } else if (dirfd == AT_FDCWD) {
    if (!getcwd(base, sizeof base)) return;
  } else {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    ssize_t n = readlink(link, base, sizeof base - 1);
    if (n <= 0) return;
    base[n] = '\0';
  }
  char joined[2 * PATH_MAX + 2];
  snprintf(joined, sizeof joined, "%s/%s", base, path);
  size_t o = 0;
  for (const char* p = joined; *p;) {
    while (*p == '/') ++p;
    if (!*p) break;
    const char* end = strchr(p, '/');
    size_t len = end ? (size_t)(end - p) : strlen(p);
    if (!(len == 1 && p[0] == '.') && o + len + 2 < size) {
      out[o++] = '/';
      memcpy(out + o, p, len);
      o += len;
    }
    p += len;
  }
  if (o == 0 && size > 1) out[o++] = '/';
  out[o] = '\0';
}

static int UnderRoot(const char* abs) {
  return sRootLength && strncmp(abs, sRoot, sRootLength) == 0 &&
         (abs[sRootLength] == '/' || abs[sRootLength] == '\0');
}

static void RecordRaw(const char* line, const void* data, size_t len) {
  pthread_mutex_lock(&sRecordLock);
  syscall(SYS_write, sRecordFD, line, strlen(line));
  const char* p = (const char*)data;
  while (len > 0) {
    long n = syscall(SYS_write, sRecordFD, p, len);
    if (n <= 0) break;
    p += n;
    len -= (size_t)n;
  }
  pthread_mutex_unlock(&sRecordLock);
}

static void RecordLine(const char* format, ...) {
  char line[3 * PATH_MAX];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  RecordRaw(line, NULL, 0);
}

static int Recorded(int fd) { return Recording() && fd >= 0 && fd < kMaxFD && sRecorded[fd]; }

static unsigned long long InodeOfFD(int fd) {
  struct stat st;
  return syscall(SYS_fstat, fd, &st) == 0 ? (unsigned long long)st.st_ino : 0;
}

// Where the next write of fd lands: its position, or its end when appending.
static long long WriteOffset(int fd) {
  long flags = syscall(SYS_fcntl, fd, F_GETFL);
  if (flags >= 0 && (flags & O_APPEND)) {
    struct stat st;
    return syscall(SYS_fstat, fd, &st) == 0 ? (long long)st.st_size : 0;
  }
  return (long long)syscall(SYS_lseek, fd, 0, SEEK_CUR);
}

static void RecordWrite(int fd, long long offset, const void* data, size_t len) {
  char line[128];
  snprintf(line, sizeof line, "write\t%llu\t%lld\t%zu\n", InodeOfFD(fd), offset, len);
  RecordRaw(line, data, len);
}

// State of a path before a call that may create or replace it.
struct PathState {
  char abs[PATH_MAX];
  int under;
  int existed;
  unsigned long long ino;
};

static void PathBefore(int dirfd, const char* path, struct PathState* ps) {
  ps->under = 0;
  ps->existed = 0;
  ps->ino = 0;
  if (!Recording()) return;
  AbsPath(dirfd, path, ps->abs, sizeof ps->abs);
  ps->under = UnderRoot(ps->abs);
  struct stat st;
  if (ps->under && syscall(SYS_newfstatat, AT_FDCWD, ps->abs, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    ps->existed = 1;
    ps->ino = st.st_ino;
  }
}

// After an open that gave fd: a created file, or a truncated one.
static void RecordOpened(const struct PathState* ps, int fd, int flags) {
  if (!ps->under || fd < 0) return;
  if (fd < kMaxFD) sRecorded[fd] = 1;
  struct stat st;
  if (syscall(SYS_fstat, fd, &st) != 0) return;
  if ((flags & O_CREAT) && !ps->existed) {
    RecordLine("create\t%s\t%llu\t%o\n", ps->abs, (unsigned long long)st.st_ino,
               (unsigned)(st.st_mode & 07777));
  } else if ((flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY) {
    RecordLine("trunc\t%llu\t0\n", (unsigned long long)st.st_ino);
  }
}

static int FlagsOfMode(const char* how) {
  int flags = 0;
  if (how[0] == 'w') flags = O_WRONLY | O_CREAT | O_TRUNC;
  if (how[0] == 'a') flags = O_WRONLY | O_CREAT | O_APPEND;
  if (strchr(how, '+')) flags = (flags & ~O_ACCMODE) | O_RDWR;
  return flags;
}

static void Unbuffer(FILE* f) {
  if (f && Recorded(fileno(f))) setvbuf(f, NULL, _IONBF, 0);
}

// ---- Opening ---------------------------------------------------------------

static int OpenCommon(int dirfd, const char* path, int flags, mode_t mode, int at) {
  int matches = PathMatches(path);
  if (Fault(kOpOpen, matches, path)) return -1;
  struct PathState ps;
  PathBefore(at ? dirfd : AT_FDCWD, path, &ps);
  int fd = (int)syscall(SYS_openat, at ? dirfd : AT_FDCWD, path, flags, mode);
  if (fd < 0) return -1;
  Track(fd, matches);
  if (fd < kMaxFD) sRecorded[fd] = 0;
  RecordOpened(&ps, fd, flags);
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
  struct PathState ps;
  PathBefore(AT_FDCWD, path, &ps);
  FILE* f = real(path, how);
  if (f) {
    Track(fileno(f), matches);
    if (fileno(f) < kMaxFD) sRecorded[fileno(f)] = 0;
    RecordOpened(&ps, fileno(f), FlagsOfMode(how));
    Unbuffer(f);
  }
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

FILE* fdopen(int fd, const char* how) {
  REAL(fdopen);
  FILE* f = real_fdopen(fd, how);
  Unbuffer(f);
  return f;
}

// ---- Reading and writing ---------------------------------------------------

ssize_t read(int fd, void* buf, size_t count) {
  if (Fault(kOpRead, FDMatches(fd), FDName(fd))) return -1;
  REAL(read);
  return real_read(fd, buf, count);
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  if (Fault(kOpRead, FDMatches(fd), FDName(fd))) return -1;
  REAL(pread);
  return real_pread(fd, buf, count, offset);
}

ssize_t pread64(int fd, void* buf, size_t count, off_t offset) {
  if (Fault(kOpRead, FDMatches(fd), FDName(fd))) return -1;
  REAL(pread64);
  return real_pread64(fd, buf, count, offset);
}

ssize_t write(int fd, const void* buf, size_t count) {
  if (Fault(kOpWrite, FDMatches(fd), FDName(fd))) return -1;
  REAL(write);
  if (!Recorded(fd)) return real_write(fd, buf, count);
  long long offset = WriteOffset(fd);
  ssize_t n = real_write(fd, buf, count);
  if (n > 0) RecordWrite(fd, offset, buf, (size_t)n);
  return n;
}

static ssize_t PwriteCommon(int fd, const void* buf, size_t count, off_t offset) {
  if (Fault(kOpWrite, FDMatches(fd), FDName(fd))) return -1;
  ssize_t n = (ssize_t)syscall(SYS_pwrite64, fd, buf, count, offset);
  if (n > 0 && Recorded(fd)) RecordWrite(fd, offset, buf, (size_t)n);
  return n;
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  return PwriteCommon(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) {
  return PwriteCommon(fd, buf, count, offset);
}

ssize_t writev(int fd, const struct iovec* iov, int n) {
  if (Fault(kOpWrite, FDMatches(fd), FDName(fd))) return -1;
  long long offset = Recorded(fd) ? WriteOffset(fd) : 0;
  ssize_t done = (ssize_t)syscall(SYS_writev, fd, iov, n);
  if (done > 0 && Recorded(fd)) {
    size_t left = (size_t)done;
    for (int i = 0; i < n && left > 0; ++i) {
      size_t part = iov[i].iov_len < left ? iov[i].iov_len : left;
      RecordWrite(fd, offset, iov[i].iov_base, part);
      offset += (long long)part;
      left -= part;
    }
  }
  return done;
}

size_t fread(void* buf, size_t size, size_t n, FILE* f) {
  if (Fault(kOpRead, FDMatches(fileno(f)), FDName(fileno(f)))) return 0;
  REAL(fread);
  return real_fread(buf, size, n, f);
}

// The stream is unbuffered while recording: its bytes go to the kernel now,
// where the stream stands.
static long long StreamOffset(FILE* f) {
  long long pos = (long long)ftello(f);
  long flags = syscall(SYS_fcntl, fileno(f), F_GETFL);
  if (flags >= 0 && (flags & O_APPEND)) pos = WriteOffset(fileno(f));
  return pos;
}

size_t fwrite(const void* buf, size_t size, size_t n, FILE* f) {
  if (Fault(kOpWrite, FDMatches(fileno(f)), FDName(fileno(f)))) return 0;
  REAL(fwrite);
  if (!Recorded(fileno(f))) return real_fwrite(buf, size, n, f);
  long long offset = StreamOffset(f);
  size_t done = real_fwrite(buf, size, n, f);
  if (done > 0) RecordWrite(fileno(f), offset, buf, done * size);
  return done;
}

// Formatted output to a recorded stream is formatted here and written as one
// piece, so that its bytes are seen.
static int RecordedVprintf(FILE* f, const char* format, va_list ap) {
  char small[1024];
  va_list copy;
  va_copy(copy, ap);
  int len = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (len < 0) return len;
  char* text = small;
  if ((size_t)len >= sizeof small) {
    text = (char*)malloc((size_t)len + 1);
    if (!text) return -1;
    vsnprintf(text, (size_t)len + 1, format, ap);
  }
  REAL(fwrite);
  long long offset = StreamOffset(f);
  size_t done = real_fwrite(text, 1, (size_t)len, f);
  if (done > 0) RecordWrite(fileno(f), offset, text, done);
  if (text != small) free(text);
  return done == (size_t)len ? len : -1;
}

int vfprintf(FILE* f, const char* format, va_list ap) {
  if (Recorded(fileno(f))) return RecordedVprintf(f, format, ap);
  REAL(vfprintf);
  return real_vfprintf(f, format, ap);
}

int fprintf(FILE* f, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int rv = vfprintf(f, format, ap);
  va_end(ap);
  return rv;
}

int fputs(const char* s, FILE* f) {
  REAL(fputs);
  if (!Recorded(fileno(f))) return real_fputs(s, f);
  size_t len = strlen(s);
  return fwrite(s, 1, len, f) == len ? 1 : EOF;
}

int fputc(int c, FILE* f) {
  REAL(fputc);
  if (!Recorded(fileno(f))) return real_fputc(c, f);
  unsigned char byte = (unsigned char)c;
  return fwrite(&byte, 1, 1, f) == 1 ? byte : EOF;
}

int putc(int c, FILE* f) { return fputc(c, f); }

int vdprintf(int fd, const char* format, va_list ap) {
  char text[4096];
  int len = vsnprintf(text, sizeof text, format, ap);
  if (len < 0) return len;
  if ((size_t)len >= sizeof text) len = sizeof text - 1;
  return write(fd, text, (size_t)len) == len ? len : -1;
}

int dprintf(int fd, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int rv = vdprintf(fd, format, ap);
  va_end(ap);
  return rv;
}

static void RecordTruncate(int fd, off_t length) {
  if (Recorded(fd)) RecordLine("trunc\t%llu\t%lld\n", InodeOfFD(fd), (long long)length);
}

int ftruncate(int fd, off_t length) {
  if (Fault(kOpWrite, FDMatches(fd), FDName(fd))) return -1;
  int rv = (int)syscall(SYS_ftruncate, fd, length);
  if (rv == 0) RecordTruncate(fd, length);
  return rv;
}

int ftruncate64(int fd, off_t length) { return ftruncate(fd, length); }

int truncate(const char* path, off_t length) {
  if (Fault(kOpWrite, PathMatches(path), path)) return -1;
  struct PathState ps;
  PathBefore(AT_FDCWD, path, &ps);
  int rv = (int)syscall(SYS_truncate, path, length);
  if (rv == 0 && ps.under && ps.existed) RecordLine("trunc\t%llu\t%lld\n", ps.ino, (long long)length);
  return rv;
}

// A failing close reports a write error that the kernel found late: the
// descriptor is gone all the same.
int close(int fd) {
  int failed = Fault(kOpClose, FDMatches(fd), FDName(fd));
  int saved = errno;
  Track(fd, 0);
  if (fd >= 0 && fd < kMaxFD) sRecorded[fd] = 0;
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
  if (fd >= 0 && fd < kMaxFD) sRecorded[fd] = 0;
  REAL(fclose);
  int rv = real_fclose(f);
  if (failed) {
    errno = saved;
    return EOF;
  }
  return rv;
}

// ---- Names -----------------------------------------------------------------

static int RemoveCommon(int dirfd, const char* path, int how) {
  // how: 0 unlink, 1 rmdir, 2 either (remove)
  if (Fault(kOpUnlink, PathMatches(path), path)) return -1;
  struct PathState ps;
  PathBefore(dirfd, path, &ps);
  int dir = 0;
  if (how == 2) {
    struct stat st;
    dir = syscall(SYS_newfstatat, dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
  } else {
    dir = how == 1;
  }
  int rv = (int)syscall(SYS_unlinkat, dirfd, path, dir ? AT_REMOVEDIR : 0);
  if (rv != 0 && how == 2 && !dir && errno == EISDIR) {
    dir = 1;
    rv = (int)syscall(SYS_unlinkat, dirfd, path, AT_REMOVEDIR);
  }
  if (rv == 0 && ps.under) RecordLine("%s\t%s\n", dir ? "rmdir" : "unlink", ps.abs);
  return rv;
}

int unlink(const char* path) { return RemoveCommon(AT_FDCWD, path, 0); }
int rmdir(const char* path) { return RemoveCommon(AT_FDCWD, path, 1); }
int remove(const char* path) { return RemoveCommon(AT_FDCWD, path, 2); }
int unlinkat(int dirfd, const char* path, int flags) {
  return RemoveCommon(dirfd, path, (flags & AT_REMOVEDIR) ? 1 : 0);
}

static int RenameCommon(int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
  if (Fault(kOpRename, PathMatches(from) || PathMatches(to), to)) return -1;
  struct PathState a, b;
  PathBefore(fromfd, from, &a);
  PathBefore(tofd, to, &b);
  int rv = (int)syscall(SYS_renameat2, fromfd, from, tofd, to, flags);
  if (rv == 0 && (a.under || b.under)) RecordLine("rename\t%s\t%s\n", a.abs, b.abs);
  return rv;
}

int rename(const char* from, const char* to) { return RenameCommon(AT_FDCWD, from, AT_FDCWD, to, 0); }
int renameat(int fromfd, const char* from, int tofd, const char* to) {
  return RenameCommon(fromfd, from, tofd, to, 0);
}
int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
  return RenameCommon(fromfd, from, tofd, to, flags);
}

static int LinkCommon(int fromfd, const char* from, int tofd, const char* to, int flags) {
  // Where links cannot be made at all, no link is counted either.
  if (sLinkErrno) {
    errno = sLinkErrno;
    return -1;
  }
  // Counted as a change of names, and on its own.
  if (Fault(kOpRename | kOpLink, PathMatches(from) || PathMatches(to), to)) return -1;
  struct PathState a, b;
  PathBefore(fromfd, from, &a);
  PathBefore(tofd, to, &b);
  int rv = (int)syscall(SYS_linkat, fromfd, from, tofd, to, flags);
  if (rv == 0 && b.under) RecordLine("link\t%s\t%s\n", a.abs, b.abs);
  return rv;
}

int link(const char* from, const char* to) { return LinkCommon(AT_FDCWD, from, AT_FDCWD, to, 0); }
int linkat(int fromfd, const char* from, int tofd, const char* to, int flags) {
  return LinkCommon(fromfd, from, tofd, to, flags);
}

static int MkdirCommon(int dirfd, const char* path, mode_t mode) {
  if (Fault(kOpMkdir, PathMatches(path), path)) return -1;
  struct PathState ps;
  PathBefore(dirfd, path, &ps);
  int rv = (int)syscall(SYS_mkdirat, dirfd, path, mode);
  struct stat st;
  if (rv == 0 && ps.under && syscall(SYS_newfstatat, AT_FDCWD, ps.abs, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    RecordLine("mkdir\t%s\t%llu\t%o\n", ps.abs, (unsigned long long)st.st_ino,
               (unsigned)(st.st_mode & 07777));
  }
  return rv;
}

int mkdir(const char* path, mode_t mode) { return MkdirCommon(AT_FDCWD, path, mode); }
int mkdirat(int dirfd, const char* path, mode_t mode) { return MkdirCommon(dirfd, path, mode); }

// ---- Modes -----------------------------------------------------------------

static void RecordModeOfPath(const struct PathState* ps) {
  struct stat st;
  if (ps->under && syscall(SYS_newfstatat, AT_FDCWD, ps->abs, &st, 0) == 0) {
    RecordLine("chmod\t%llu\t%o\n", (unsigned long long)st.st_ino, (unsigned)(st.st_mode & 07777));
  }
}

int chmod(const char* path, mode_t mode) {
  if (Fault(kOpChmod, PathMatches(path), path)) return -1;
  struct PathState ps;
  PathBefore(AT_FDCWD, path, &ps);
  int rv = (int)syscall(SYS_fchmodat, AT_FDCWD, path, mode);
  if (rv == 0) RecordModeOfPath(&ps);
  return rv;
}

int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
  if (Fault(kOpChmod, PathMatches(path), path)) return -1;
  struct PathState ps;
  PathBefore(dirfd, path, &ps);
  REAL(fchmodat);
  int rv = real_fchmodat(dirfd, path, mode, flags);
  if (rv == 0) RecordModeOfPath(&ps);
  return rv;
}

int fchmod(int fd, mode_t mode) {
  if (Fault(kOpChmod, FDMatches(fd), FDName(fd))) return -1;
  int rv = (int)syscall(SYS_fchmod, fd, mode);
  struct stat st;
  if (rv == 0 && Recorded(fd) && syscall(SYS_fstat, fd, &st) == 0) {
    RecordLine("chmod\t%llu\t%o\n", (unsigned long long)st.st_ino, (unsigned)(st.st_mode & 07777));
  }
  return rv;
}

// ---- Flushes ---------------------------------------------------------------

int fsync(int fd) {
  if (Fault(kOpSync, FDMatches(fd), FDName(fd))) return -1;
  int rv = sNoSync ? 0 : (int)syscall(SYS_fsync, fd);
  if (rv == 0 && Recorded(fd)) RecordLine("fsync\t%llu\n", InodeOfFD(fd));
  return rv;
}

int fdatasync(int fd) {
  if (Fault(kOpSync, FDMatches(fd), FDName(fd))) return -1;
  int rv = sNoSync ? 0 : (int)syscall(SYS_fdatasync, fd);
  if (rv == 0 && Recorded(fd)) RecordLine("fdatasync\t%llu\n", InodeOfFD(fd));
  return rv;
}

int syncfs(int fd) {
  if (Fault(kOpSync, FDMatches(fd) || sMatchRelative, FDName(fd))) return -1;
  int rv = sNoSync ? 0 : (int)syscall(SYS_syncfs, fd);
  if (rv == 0 && Recording()) RecordLine("syncfs\n");
  return rv;
}

void sync(void) {
  Fault(kOpSync, sMatchRelative, "sync");
  if (!sNoSync) syscall(SYS_sync);
  if (Recording()) RecordLine("syncfs\n");
}
