#include "libqup/partwriter.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "common/writeall.h"

PartWriter::PartWriter(int fd, SignatureCheck* signature) : mFd(fd), mSignature(signature) {}

PartWriter::~PartWriter() {
  StopSyncing();
  free(mBlock);
  EVP_MD_CTX_free(mSha);
}

bool PartWriter::Init() {
  mSha = EVP_MD_CTX_new();
  mShaOk = mSha && EVP_DigestInit_ex(mSha, EVP_sha256(), nullptr) == 1;
  // Page-aligned, so that every block but a resumed download's first lands
  // on whole pages of the page cache.
  void* p = nullptr;
  if (posix_memalign(&p, 4096, kBlockBytes) != 0) return false;
  mBlock = static_cast<char*>(p);
  // Without the thread the final flush does all the work; nothing is lost.
  mSyncing = pthread_create(&mSyncThread, nullptr, SyncMain, this) == 0;
  return mShaOk;
}

void* PartWriter::SyncMain(void* self) {
  PartWriter* w = static_cast<PartWriter*>(self);
  std::unique_lock<std::mutex> lock(w->mMutex);
  for (;;) {
    w->mChanged.wait(lock, [w] { return w->mStop || w->mSyncWanted > w->mSyncDone; });
    if (w->mStop) return nullptr;
    uint64_t wanted = w->mSyncWanted;
    lock.unlock();
    // An error that one flush reports is not reported again to the next on
    // the same file, so it is kept for Sync.
    int error = fdatasync(w->mFd) == 0 ? 0 : errno;
    lock.lock();
    w->mSyncDone = wanted;
    if (error && !w->mSyncError) w->mSyncError = error;
  }
}

void PartWriter::StopSyncing() {
  if (!mSyncing) return;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mStop = true;
  }
  mChanged.notify_all();
  pthread_join(mSyncThread, nullptr);
  mSyncing = false;
}

bool PartWriter::Sync() {
  StopSyncing();
  if (mSyncError) {
    errno = mSyncError;
    return false;
  }
  return fsync(mFd) == 0;
}

// SHA-256 from libcrypto, which uses the processor's SHA instructions where
// it has them: a portable SHA-256 is slower than a loopback or LAN transfer.
void PartWriter::Feed(const char* p, size_t n) {
  if (mShaOk) mShaOk = EVP_DigestUpdate(mSha, p, n) == 1;
  if (mSignature) mSignature->Update(p, n);
}

bool PartWriter::Flush() {
  if (mFill == 0) return true;
  size_t n = mFill;
  mFill = 0;
  if (write_all(mFd, mBlock, n) != 0) return false;
  Feed(mBlock, n);
  // The part file is flushed before it is placed. Started piece by piece
  // while the download runs, the writeback overlaps the transfer, and the
  // final flush waits only for the last piece.
  static const uint64_t kWritebackStep = 8u << 20;
  if (mSize - mWrittenBack >= kWritebackStep) {
    sync_file_range(mFd, static_cast<off_t>(mWrittenBack), static_cast<off_t>(mSize - mWrittenBack),
                    SYNC_FILE_RANGE_WRITE);
    mWrittenBack = mSize;
  }
  if (mSyncing && mSize - mSyncAsked >= kSyncStep) {
    mSyncAsked = mSize;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mSyncWanted = mSize;
    }
    mChanged.notify_all();
  }
  return true;
}

bool PartWriter::Append(const char* p, size_t n) {
  while (n > 0) {
    size_t take = kBlockBytes - mFill < n ? kBlockBytes - mFill : n;
    memcpy(mBlock + mFill, p, take);
    mFill += take;
    mSize += take;
    p += take;
    n -= take;
    if (mFill == kBlockBytes && !Flush()) return false;
  }
  return true;
}

bool PartWriter::TakeExisting(uint64_t n, std::string* error) {
  if (lseek(mFd, 0, SEEK_SET) != 0) {
    *error = std::string("cannot read the partial download: ") + strerror(errno);
    return false;
  }
  while (n > 0) {
    ssize_t r = read(mFd, mBlock, n < kBlockBytes ? n : kBlockBytes);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      *error =
          std::string("cannot read the partial download: ") + (r < 0 ? strerror(errno) : "short");
      return false;
    }
    Feed(mBlock, static_cast<size_t>(r));
    mSize += static_cast<uint64_t>(r);
    n -= static_cast<uint64_t>(r);
  }
  return true;
}

bool PartWriter::Restart() {
  mFill = 0;
  mSize = 0;
  mWrittenBack = 0;
  mSyncAsked = 0;
  mShaOk = EVP_DigestInit_ex(mSha, EVP_sha256(), nullptr) == 1;
  if (mSignature) mSignature->Restart();
  return ftruncate(mFd, 0) == 0 && lseek(mFd, 0, SEEK_SET) == 0;
}

std::string PartWriter::Digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!mShaOk || EVP_DigestFinal_ex(mSha, digest, &size) != 1) return "";
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 15];
  }
  return hex;
}
