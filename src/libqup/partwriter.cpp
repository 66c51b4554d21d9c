#include "libqup/partwriter.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    if (w == 0) {
      errno = EIO;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

PartWriter::PartWriter(int fd, SignatureCheck* signature) : mFd(fd), mSignature(signature) {}

PartWriter::~PartWriter() {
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
  return mShaOk;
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
  if (!WriteAll(mFd, mBlock, n)) return false;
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
