#include "updater/signcheck.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/errors.h"
#include "sign/minisign.h"
#include "updater/log.h"

namespace {

// Closes the descriptor it holds on every path out.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : mFd(fd) {}
  ~Descriptor() {
    if (mFd >= 0) close(mFd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return mFd; }
  int release() {
    const int fd = mFd;
    mFd = -1;
    return fd;
  }

 private:
  int mFd;
};

int SignatureFailed(const char* what, const char* why) {
  LogPrintf("signature check failed: %s: %s\n", what, why);
  return kErrSignature;
}

// Opens a file that must be a regular one. A FIFO planted in its place must
// not make the run wait forever, hence O_NONBLOCK until its type is known.
int OpenRegular(const char* path) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// A file without a name in the update directory (in memory where the file
// system cannot make one): no other process can open it, so what is written
// to it stays what was checked.
int OpenPrivateCopy(const char* sourcePath) {
  int fd = open(sourcePath, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    fd = memfd_create("update.qar", MFD_CLOEXEC);
  }
  return fd;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads the package to its end, feeding every byte both to the check and to
// the private copy.
int CopyAndCheck(int package, int copy, MinisignVerify_* check) {
  static const size_t kChunk = 1 << 16;
  char* buffer = static_cast<char*>(malloc(kChunk));
  if (!buffer) return kErrNoMemory;
  int rv = 0;
  for (;;) {
    const ssize_t n = read(package, buffer, kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      LogPrintf("signature check: failed to read the package: %d (%s)\n", errno, strerror(errno));
      rv = kErrRead;
      break;
    }
    if (n == 0) break;
    rv = minisign_verify_update(check, buffer, static_cast<size_t>(n));
    if (rv != 0) break;
    if (!WriteAll(copy, buffer, static_cast<size_t>(n))) {
      LogPrintf("signature check: failed to write the private copy: %d (%s)\n", errno,
                strerror(errno));
      rv = kErrWrite;
      break;
    }
  }
  free(buffer);
  return rv;
}

int CheckAndOpen(ArchiveReader* reader, const MinisignKeyList_* keys, const char* sourcePath) {
  char path[4096];
  char why[kMinisignWhySize];

  snprintf(path, sizeof path, "%s/update.qar", sourcePath);
  Descriptor package(OpenRegular(path));
  if (package.get() < 0) {
    LogPrintf("signature check: cannot open %s: %d (%s)\n", path, errno, strerror(errno));
    return kErrRead;
  }

  snprintf(path, sizeof path, "%s/update.qar.minisig", sourcePath);
  MinisignSignature_* sig = static_cast<MinisignSignature_*>(malloc(sizeof *sig));
  if (!sig) return kErrNoMemory;
  int rv = 0;
  {
    Descriptor sigFile(OpenRegular(path));
    if (sigFile.get() < 0) {
      snprintf(why, sizeof why, "cannot open: %d (%s)", errno, strerror(errno));
      rv = kErrSignature;
    } else {
      rv = minisign_read_signature(sigFile.get(), sig, why, sizeof why);
    }
  }
  MinisignVerify_ check;
  if (rv == 0) {
    rv = minisign_verify_init(&check, keys, sig, why, sizeof why);
    if (rv != 0) minisign_verify_free(&check);
  }
  if (rv != 0) {
    free(sig);
    return rv == kErrNoMemory ? rv : SignatureFailed(path, why);
  }

  Descriptor copy(OpenPrivateCopy(sourcePath));
  if (copy.get() < 0) {
    LogPrintf("signature check: cannot create the private copy in %s: %d (%s)\n", sourcePath, errno,
              strerror(errno));
    rv = kErrWrite;
  }
  if (rv == 0) rv = CopyAndCheck(package.get(), copy.get(), &check);
  if (rv == 0) {
    rv = minisign_verify_final(&check, why, sizeof why);
    if (rv != 0) {
      snprintf(path, sizeof path, "%s/update.qar", sourcePath);
      SignatureFailed(path, why);
    }
  }
  if (rv == 0) {
    char id[17];
    minisign_key_id_text(check.key.key_id, id);
    LogPrintf("signature verified: key %s\n", id);
    LogPrintf("trusted comment: %s\n", sig->trusted_comment);
  }
  minisign_verify_free(&check);
  free(sig);
  if (rv != 0) return rv;
  return reader->OpenDescriptor(copy.release());
}

}  // namespace

int OpenCheckedArchive(ArchiveReader* reader, const char* programPath, const char* sourcePath) {
  // A program given more rights than its starter (file capabilities,
  // set-user-ID) does not trust that starter, who also chose argv[0]: the
  // keys would be wherever the starter pointed, or nowhere. Such a run takes
  // the keys from beside the executable itself.
  char self[4096];
  if (getauxval(AT_SECURE)) {
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
      char why[kMinisignWhySize];
      snprintf(why, sizeof why, "cannot find the program's own path: %d (%s)", errno,
               strerror(errno));
      return SignatureFailed("/proc/self/exe", why);
    }
    self[n] = '\0';
    programPath = self;
  }
  char path[4096];
  if (snprintf(path, sizeof path, "%s.pub", programPath ? programPath : "") >=
      static_cast<int>(sizeof path)) {
    // A cut path names another file: no answer about the keys is sure.
    return SignatureFailed(programPath, "the program's path is too long to find its keys");
  }
  Descriptor keysFile(programPath ? OpenRegular(path) : -1);
  if (keysFile.get() < 0) {
    // Only a keys file that is not there at all (not even as a dangling link)
    // means an installation that does not check signatures.
    struct stat st;
    if (!programPath || (errno == ENOENT && lstat(path, &st) != 0)) {
      snprintf(path, sizeof path, "%s/update.qar", sourcePath);
      return reader->Open(path);
    }
    char why[kMinisignWhySize];
    snprintf(why, sizeof why, "cannot open: %d (%s)", errno, strerror(errno));
    return SignatureFailed(path, why);
  }

  MinisignKeyList_* keys = static_cast<MinisignKeyList_*>(malloc(sizeof *keys));
  if (!keys) return kErrNoMemory;
  char why[kMinisignWhySize];
  int rv = minisign_read_public_keys(keysFile.get(), keys, why, sizeof why);
  if (rv != 0) {
    rv = rv == kErrNoMemory ? rv : SignatureFailed(path, why);
  } else {
    rv = CheckAndOpen(reader, keys, sourcePath);
  }
  free(keys);
  return rv;
}
