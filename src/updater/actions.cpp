#include "updater/actions.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "common/crc32.h"
#include "common/errors.h"
#include "common/tokenize.h"
#include "updater/fileops.h"
#include "updater/log.h"

ArchiveReader gArchiveReader;

bool IsInstallationPath(const char* path) {
  if (path[0] == '/') return false;
  for (const char* p = path; *p;) {
    const char* end = strchr(p, '/');
    size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
    if (len == 2 && p[0] == '.' && p[1] == '.') return false;
    if (!end) break;
    p = end + 1;
  }
  return true;
}

namespace {

// Takes the path of a file that the action writes, replaces or removes.
int TakeInstallationPath(char* token, char** out) {
  if (!token) return kErrSyntax;
  if (!IsInstallationPath(token)) {
    LogPrintf("path outside the installation: %s\n", token);
    return kErrSyntax;
  }
  *out = token;
  return 0;
}

// Takes one argument and the separator behind it.
int TakeArgumentAndSeparator(char** text, char** out) {
  char* arg = mstrtok(kQuote, text);
  if (!arg || !mstrtok(kQuote, text)) return kErrSyntax;
  *out = arg;
  return 0;
}

bool Exists(const char* path) { return access(path, F_OK) == 0; }

}  // namespace

// --- add -------------------------------------------------------------------

int AddFile::Parse(char* text) { return TakeInstallationPath(mstrtok(kQuote, &text), &mFile); }

int AddFile::Prepare() {
  LogPrintf("PREPARE ADD %s\n", mFile);
  return 0;
}

int AddFile::Execute() {
  LogPrintf("EXECUTE ADD %s\n", mFile);
  bool existed = Exists(mFile);
  if (existed) {
    if (int rv = backup_create(mFile)) return rv;
    if (ensure_remove(mFile) != 0) return kErrWrite;
  } else if (int rv = ensure_parent_dir(mFile)) {
    LogPrintf("mkdir failed: %d (%s)\n", errno, mFile);
    return rv;
  }
  int rv = gArchiveReader.ExtractFile(mFile, mFile);
  // The archive code does not log: say here why the file could not be made.
  if (rv == kErrWrite) LogPrintf("extract failed: %d,%d (%s)\n", rv, errno, mFile);
  // A new file that was only partly extracted is corrupt, and no backup can
  // put anything back: take it away.
  if (rv != 0 && !existed && Exists(mFile)) ensure_remove(mFile);
  return rv;
}

void AddFile::Finish(int status) {
  LogPrintf("FINISH ADD %s\n", mFile);
  backup_finish(mFile, status);
}

int AddIfFile::Parse(char* text) {
  if (int rv = TakeArgumentAndSeparator(&text, &mTestFile)) return rv;
  return AddFile::Parse(text);
}

int AddIfFile::Prepare() {
  if (!Exists(mTestFile)) {
    mTestFile = nullptr;
    return 0;
  }
  return AddFile::Prepare();
}

int AddIfFile::Execute() { return mTestFile ? AddFile::Execute() : 0; }

void AddIfFile::Finish(int status) {
  if (mTestFile) AddFile::Finish(status);
}

// --- remove ----------------------------------------------------------------

int RemoveFile::Parse(char* text) { return TakeInstallationPath(mstrtok(kQuote, &text), &mFile); }

int RemoveFile::Prepare() {
  LogPrintf("PREPARE REMOVE %s\n", mFile);
  if (!Exists(mFile)) {
    LogPrintf("file cannot be removed because it does not exist; skipping\n");
    mSkip = 1;
    return 0;
  }
  int rv;
  if (char* slash = strrchr(mFile, '/')) {
    *slash = '\0';
    rv = access(mFile, W_OK);
    *slash = '/';
  } else {
    rv = access(".", W_OK);
  }
  if (rv != 0) {
    LogPrintf("access failed: %d\n", errno);
    return kErrWrite;
  }
  return 0;
}

int RemoveFile::Execute() {
  LogPrintf("EXECUTE REMOVE %s\n", mFile);
  if (mSkip) return 0;
  if (!Exists(mFile)) {
    LogPrintf("file cannot be removed because it does not exist; skipping\n");
    mSkip = 1;
    return 0;
  }
  if (int rv = backup_create(mFile)) {
    LogPrintf("backup_create failed: %d\n", rv);
    return rv;
  }
  return ensure_remove(mFile) != 0 ? kErrWrite : 0;
}

void RemoveFile::Finish(int status) {
  LogPrintf("FINISH REMOVE %s\n", mFile);
  if (mSkip) return;
  backup_finish(mFile, status);
}

// --- patch -----------------------------------------------------------------

int PatchFile::sPatchIndex = 0;

namespace {

void PatchFileName(int index, char (&name)[4096]) {
  snprintf(name, sizeof name, "%s/%d.patch", gSourcePath, index);
}

}  // namespace

PatchFile::~PatchFile() {
  if (mPatchFD >= 0) close(mPatchFD);
  char name[4096];
  PatchFileName(mPatchIndex, name);
  remove(name);
  free(mSourceBuffer);
}

int PatchFile::Parse(char* text) {
  if (int rv = TakeArgumentAndSeparator(&text, &mPatchItem)) return rv;
  return TakeInstallationPath(mstrtok(kQuote, &text), &mFile);
}

int PatchFile::Prepare() {
  LogPrintf("PREPARE PATCH %s\n", mFile);
  mPatchIndex = sPatchIndex++;
  char name[4096];
  PatchFileName(mPatchIndex, name);
  remove(name);  // a file left by an earlier run is replaced, not appended to

  FILE* stream = fopen(name, "wb");
  if (!stream) {
    LogPrintf("open failed: %d (%s)\n", errno, name);
    return kErrWrite;
  }
  int rv = gArchiveReader.ExtractFileToStream(mPatchItem, stream);
  // The patch's last bytes reach the file only at the close.
  if (fclose(stream) != 0 && rv == 0) {
    LogPrintf("close failed: %d (%s)\n", errno, name);
    rv = kErrWrite;
  }
  if (rv) return rv;
  if ((rv = OpenPatch(&mHeader)) != 0) return rv;

  int fd = open(mFile, O_RDONLY);
  if (fd < 0) {
    // A missing file is the common case and needs no words beside its code;
    // any other reason (no descriptors left, no permission) is told.
    if (errno != ENOENT) LogPrintf("open failed: %d (%s)\n", errno, mFile);
    return kErrRead;
  }
  rv = CheckSource(fd, nullptr);
  if (rv) LogPrintf("LoadSourceFile failed\n");
  close(fd);
  // Every patch is tested before any file changes, but only one at a time is
  // held: a package may patch more files than a process may keep open, and
  // more bytes than fit in memory. Execute reads both again.
  Release();
  return rv;
}

int PatchFile::OpenPatch(QBSPatchHeader_* header) {
  char name[4096];
  PatchFileName(mPatchIndex, name);
  mPatchFD = open(name, O_RDONLY | O_CLOEXEC);
  if (mPatchFD < 0) {
    LogPrintf("open failed: %d (%s)\n", errno, name);
    return kErrRead;
  }
  return QBS_ReadHeader(mPatchFD, header);
}

void PatchFile::Release() {
  if (mPatchFD >= 0) close(mPatchFD);
  mPatchFD = -1;
  free(mSourceBuffer);
  mSourceBuffer = nullptr;
}

int PatchFile::CheckSource(int fd, unsigned char* into) {
  struct stat st;
  if (fstat(fd, &st) != 0) return kErrRead;
  if (static_cast<uint64_t>(st.st_size) != mHeader.source_length) return kErrBadData;

  // Without a destination the bytes pass through a bounded buffer, read in
  // large blocks.
  const size_t kChunk = 1 << 20;
  std::unique_ptr<unsigned char[]> chunk;
  if (!into) {
    chunk.reset(new (std::nothrow) unsigned char[kChunk]);
    if (!chunk) return kErrNoMemory;
  }
  const size_t length = mHeader.source_length;
  uint32_t crc = kCrc32Init;
  for (size_t done = 0; done < length;) {
    unsigned char* at = into ? into + done : chunk.get();
    size_t want = length - done < kChunk ? length - done : kChunk;
    ssize_t n = read(fd, at, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kErrRead;
    if (n == 0) return kErrBadData;
    crc = crc32_update(crc, at, static_cast<size_t>(n));
    done += static_cast<size_t>(n);
  }
  if (crc32_final(crc) != mHeader.source_crc) {
    LogPrintf("CRC check failed\n");
    return kErrChecksum;
  }
  return 0;
}

int PatchFile::LoadSourceFile(int fd) {
  free(mSourceBuffer);
  // One byte more than needed keeps malloc(0) from returning null for an
  // empty file, which would read as a failed allocation.
  mSourceBuffer =
      static_cast<unsigned char*>(malloc(static_cast<size_t>(mHeader.source_length) + 1));
  if (!mSourceBuffer) return kErrNoMemory;
  return CheckSource(fd, mSourceBuffer);
}

int PatchFile::Reload() {
  // The patch and the file as they were before the run (an earlier action
  // may have replaced the file since: its backup holds the old contents),
  // tested again: either may have changed since Prepare.
  QBSPatchHeader_ again;
  if (int rv = OpenPatch(&again)) return rv;
  if (memcmp(&again, &mHeader, sizeof again) != 0) {
    LogPrintf("patch file changed since it was prepared\n");
    return kErrBadData;
  }
  int fd = open_original(mFile);
  if (fd < 0) {
    LogPrintf("open failed: %d (%s)\n", errno, mFile);
    return kErrRead;
  }
  int rv = LoadSourceFile(fd);
  if (rv) LogPrintf("LoadSourceFile failed\n");
  close(fd);
  return rv;
}

int PatchFile::Execute() {
  LogPrintf("EXECUTE PATCH %s\n", mFile);
  struct stat st;
  if (stat(mFile, &st) != 0) return kErrRead;
  if (int rv = backup_create(mFile)) return rv;
  int rv = Reload();
  if (rv == 0 && ensure_remove(mFile) != 0) rv = kErrWrite;
  int fd = -1;
  if (rv == 0) {
    fd = ensure_open(mFile, O_WRONLY | O_CREAT | O_TRUNC, st.st_mode);
    if (fd < 0) rv = kErrWrite;
  }
  if (rv == 0) {
    rv = QBS_ApplyPatch(&mHeader, mPatchFD, mSourceBuffer, fd);
    // A close that reports a lost write leaves a patched file that is not whole.
    if (close(fd) != 0 && rv == 0) {
      LogPrintf("close failed: %d\n", errno);
      rv = kErrWrite;
    }
  }
  Release();
  return rv;
}

void PatchFile::Finish(int status) {
  LogPrintf("FINISH PATCH %s\n", mFile);
  backup_finish(mFile, status);
}

int PatchIfFile::Parse(char* text) {
  if (int rv = TakeArgumentAndSeparator(&text, &mTestFile)) return rv;
  return PatchFile::Parse(text);
}

int PatchIfFile::Prepare() {
  if (access(mTestFile, F_OK) != 0) {
    mTestFile = nullptr;
    return 0;
  }
  return PatchFile::Prepare();
}

int PatchIfFile::Execute() { return mTestFile ? PatchFile::Execute() : 0; }

void PatchIfFile::Finish(int status) {
  if (mTestFile) PatchFile::Finish(status);
}
