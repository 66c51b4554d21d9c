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

#include "common/beneath.h"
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

// True when a component of the path ends in the backup suffix: the run keeps
// those names for itself, and a package that wrote one could put its own
// bytes in place of a file's backup, or make its backup impossible.
bool NamesBackup(const char* path) {
  static const char kSuffix[] = ".qup-backup";
  const size_t suffix = sizeof kSuffix - 1;
  for (const char* p = path; *p;) {
    const char* end = strchr(p, '/');
    size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
    if (len >= suffix && memcmp(p + len - suffix, kSuffix, suffix) == 0) return true;
    if (!end) break;
    p = end + 1;
  }
  return false;
}

// True when the update directory lies inside the installation and the path
// leads into it: the run's log, package, status, manifest copy and patch
// files are no files of the application. Decided on the directories
// themselves (device and inode), so a link to the update directory, or a name
// spelled another way, does not get past it.
bool IntoUpdateDirectory(const char* path) {
  struct stat st;
  if (!gSourcePath || stat(gSourcePath, &st) != 0) return false;
  return beneath_passes_through(AT_FDCWD, path, st.st_dev, st.st_ino);
}

// Takes the path of a file that the action writes, replaces or removes.
int TakeInstallationPath(char* token, char** out) {
  if (!token) return kErrSyntax;
  if (!IsInstallationPath(token) || NamesBackup(token) || IntoUpdateDirectory(token)) {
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

// Whether anything, a link too, is at a path of the installation: 1, 0, or
// a code when the path leads outside it.
int Presence(const char* path, bool* present) {
  int rv = path_exists(path);
  if (rv < 0) return kErrWrite;
  *present = rv == 1;
  return 0;
}

}  // namespace

// --- add -------------------------------------------------------------------

int AddFile::Parse(char* text) { return TakeInstallationPath(mstrtok(kQuote, &text), &mFile); }

int AddFile::Prepare() {
  LogPrintf("PREPARE ADD %s\n", mFile);
  // A path that a link leads out of the installation fails the run before
  // anything changes.
  return path_check(mFile);
}

int AddFile::Execute() {
  LogPrintf("EXECUTE ADD %s\n", mFile);
  bool existed = false;
  if (int rv = Presence(mFile, &existed)) return rv;
  if (existed) {
    if (int rv = backup_create(mFile)) return rv;
    if (ensure_remove(mFile) != 0) return kErrWrite;
  } else if (int rv = ensure_parent_dir(mFile)) {
    LogPrintf("mkdir failed: %d (%s)\n", errno, mFile);
    return rv;
  }
  int rv = extract_file(&gArchiveReader, mFile, mFile);
  // The archive code does not log: say here why the file could not be made.
  if (rv == kErrWrite) LogPrintf("extract failed: %d,%d (%s)\n", rv, errno, mFile);
  // A new file that was only partly extracted is corrupt, and no backup can
  // put anything back: take it away.
  if (rv != 0 && !existed && path_exists(mFile) == 1) ensure_remove(mFile);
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
  bool present = false;
  if (int rv = Presence(mFile, &present)) return rv;
  if (!present) {
    LogPrintf("file cannot be removed because it does not exist; skipping\n");
    mSkip = 1;
    return 0;
  }
  // The directory that the path resolves to inside the installation.
  int rv = -1;
  BeneathParent parent;
  if (beneath_open_parent(AT_FDCWD, mFile, false, &parent) == 0) {
    rv = faccessat(parent.fd(), ".", W_OK, 0);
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
  bool present = false;
  if (int rv = Presence(mFile, &present)) return rv;
  if (!present) {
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

  int fd = open_for_reading(mFile);
  if (fd < 0) {
    // A path that leads out was logged where it was found. A missing file is
    // the common case and needs no words beside its code; any other reason
    // (no descriptors left, no permission) is told.
    if (errno == EXDEV) return kErrWrite;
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
    if (errno == EXDEV) return kErrWrite;  // logged where it was found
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
  // Only the mode is wanted: no descriptor that could be read or written.
  int source = beneath_open(AT_FDCWD, mFile, O_PATH);
  if (source < 0) return errno == EXDEV ? kErrWrite : kErrRead;
  int stat_rv = fstat(source, &st);
  close(source);
  if (stat_rv != 0) return kErrRead;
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

// --- link ------------------------------------------------------------------

int AddLink::Parse(char* text) {
  if (int rv = TakeArgumentAndSeparator(&text, &mTarget)) return rv;
  // A link needs a text; the kernel refuses an empty one.
  if (!mTarget[0]) return kErrSyntax;
  return TakeInstallationPath(mstrtok(kQuote, &text), &mFile);
}

int AddLink::Prepare() {
  LogPrintf("PREPARE LINK %s\n", mFile);
  return path_check(mFile);
}

int AddLink::Execute() {
  LogPrintf("EXECUTE LINK %s -> %s\n", mFile, mTarget);
  bool existed = false;
  if (int rv = Presence(mFile, &existed)) return rv;
  if (existed) {
    if (int rv = backup_create(mFile)) return rv;
    if (ensure_remove(mFile) != 0) return kErrWrite;
  } else if (int rv = ensure_parent_dir(mFile)) {
    LogPrintf("mkdir failed: %d (%s)\n", errno, mFile);
    return rv;
  }
  return link_create(mTarget, mFile);
}

void AddLink::Finish(int status) {
  LogPrintf("FINISH LINK %s\n", mFile);
  backup_finish(mFile, status);
}

// --- mkdir -----------------------------------------------------------------

int MakeDirectory::Parse(char* text) { return TakeInstallationPath(mstrtok(kQuote, &text), &mDir); }

int MakeDirectory::Prepare() {
  LogPrintf("PREPARE MKDIR %s\n", mDir);
  return path_check(mDir);
}

int MakeDirectory::Execute() {
  LogPrintf("EXECUTE MKDIR %s\n", mDir);
  return directory_make(mDir);
}

// A directory that the run made goes again by the journal's undo.
void MakeDirectory::Finish(int) { LogPrintf("FINISH MKDIR %s\n", mDir); }

// --- rmdir -----------------------------------------------------------------

int RemoveDirectory::Parse(char* text) {
  return TakeInstallationPath(mstrtok(kQuote, &text), &mDir);
}

int RemoveDirectory::Prepare() {
  LogPrintf("PREPARE RMDIR %s\n", mDir);
  bool present = false;
  if (int rv = Presence(mDir, &present)) return rv;
  if (!present) {
    LogPrintf("directory cannot be removed because it does not exist; skipping\n");
    mSkip = 1;
  }
  return 0;
}

int RemoveDirectory::Execute() {
  LogPrintf("EXECUTE RMDIR %s\n", mDir);
  if (mSkip) return 0;
  return directory_remove(mDir, &mRemoved);
}

void RemoveDirectory::Finish(int status) {
  LogPrintf("FINISH RMDIR %s\n", mDir);
  if (mRemoved) directory_finish(mDir, status);
}
