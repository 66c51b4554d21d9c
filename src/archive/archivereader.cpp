#include "archive/archivereader.h"

#include <bzlib.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "common/errors.h"

namespace {

// Extraction reads the archive and writes the file in large blocks: one
// write call per block, not one per few kilobytes. On the stack, so that
// an archive of many small items costs no allocation per item.
constexpr int kInSize = 1 << 16;
constexpr int kOutSize = 1 << 17;

// Releases the decoder on every way out of an extraction.
class Decoder {
 public:
  Decoder() {
    memset(&mStream, 0, sizeof mStream);
    mOk = BZ2_bzDecompressInit(&mStream, 0, 0) == BZ_OK;
  }
  ~Decoder() {
    if (mOk) BZ2_bzDecompressEnd(&mStream);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  bool ok() const { return mOk; }
  bz_stream* stream() { return &mStream; }

 private:
  bz_stream mStream;
  bool mOk;
};

// Item lengths of 2^31 or more cannot be read; treated as signed, they never
// exceed a count of bytes fetched, so nothing is fetched for them.
long ReadableLength(const QarItem_* item) {
  return item->data_length > 0x7FFFFFFFu ? -1 : static_cast<long>(item->data_length);
}

}  // namespace

int ArchiveReader::Open(const char* path) {
  Close();
  mHandle = qar_open(path);
  return mHandle ? 0 : kErrRead;
}

int ArchiveReader::OpenDescriptor(int fd) {
  Close();
  mHandle = qar_fdopen(fd);
  return mHandle ? 0 : kErrRead;
}

void ArchiveReader::Close() {
  if (!mHandle) return;
  qar_close(mHandle);
  mHandle = nullptr;
}

int ArchiveReader::ExtractFile(const char* name, const char* destPath) {
  return ExtractTo(name, AT_FDCWD, destPath, 0);
}

int ArchiveReader::ExtractFileAt(const char* name, int dirfd, const char* destName) {
  return ExtractTo(name, dirfd, destName, O_NOFOLLOW | O_CLOEXEC);
}

int ArchiveReader::ExtractTo(const char* name, int dirfd, const char* destPath, int flags) {
  const QarItem_* item = mHandle ? qar_find_item(mHandle, name) : nullptr;
  if (!item) return kErrRead;
  int fd = openat(dirfd, destPath, O_WRONLY | O_CREAT | O_TRUNC | flags, item->mode & 07777);
  if (fd < 0) return kErrWrite;
  FILE* stream = fdopen(fd, "wb");
  if (!stream) {
    close(fd);
    return kErrWrite;
  }
  int rv = ExtractItemToStream(item, stream);
  // The last buffered bytes reach the file only here: a file whose final
  // flush failed is incomplete.
  if (fclose(stream) != 0 && rv == 0) rv = kErrWrite;
  return rv;
}

int ArchiveReader::ExtractFileToStream(const char* name, FILE* stream) {
  const QarItem_* item = mHandle ? qar_find_item(mHandle, name) : nullptr;
  if (!item) return kErrRead;
  return ExtractItemToStream(item, stream);
}

int ArchiveReader::ExtractItemToStream(const QarItem_* item, FILE* stream) {
  if (!mHandle) return kErrRead;
  Decoder decoder;
  if (!decoder.ok()) return kErrBadData;
  bz_stream* bz = decoder.stream();
  char inbuf[kInSize];
  char outbuf[kOutSize];
  long length = ReadableLength(item);
  long fetched = 0;
  for (;;) {
    if (item->data_length == 0) return kErrBadData;
    if (fetched < length && bz->avail_in == 0) {
      int got = qar_read(mHandle, item, static_cast<int>(fetched), inbuf, kInSize);
      if (got <= 0) return kErrRead;
      fetched += got;
      bz->next_in = inbuf;
      bz->avail_in = static_cast<unsigned>(got);
    }
    bz->next_out = outbuf;
    bz->avail_out = kOutSize;
    int r = BZ2_bzDecompress(bz);
    if (r != BZ_OK && r != BZ_STREAM_END) return kErrBadData;
    size_t produced = kOutSize - bz->avail_out;
    if (produced && fwrite(outbuf, produced, 1, stream) != 1) return kErrWrite;
    if (r == BZ_STREAM_END) return 0;
    // With every item byte fetched and used, the decoder answers BZ_OK
    // forever without output: the item ends inside its stream.
    if (produced == 0 && bz->avail_in == 0 && fetched >= length) return kErrRead;
  }
}
