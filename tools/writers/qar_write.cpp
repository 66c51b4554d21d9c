/*
 * Writes "QAR1" archives. Create writes an 8-byte header: the magic and a zeroed slot for the
 * index offset. Each Add call then appends one item's bytes and records its name, offset, stored
 * length and mode in mEntries. Finish appends the index and patches its offset into the header.
 * Compressor drives a bzip2 stream and hands each output chunk to a sink: qar_compress collects
 * the chunks in a string, while AddFile writes them straight to the archive. Calls must go Create,
 * then Add calls, then Finish; the destructor deletes a file that was never finished.
 */
#include "tools/writers/qar_write.h"

#include <bzlib.h>
#include <string.h>
#include <unistd.h>

#include "common/errors.h"

namespace {

// Stores v most significant byte first, so 0x00010203 becomes 00 01 02 03; every index field and
// the header's index offset use this order.
void PutBE32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// The reader handles offsets and lengths as signed 32-bit values.
constexpr uint64_t kMaxArchiveSize = 0x7FFFFFFFu;

// Feeds input to a bzip2 encoder and hands every full output chunk to sink.
class Compressor {
 public:
  // level is bzlib's block size in units of 100 kB. If it lies outside 1 to 9, or memory runs out,
  // initialisation fails and ok() is false. The destructor ends the stream only if it was
  // initialised.
  explicit Compressor(int level) { mOk = BZ2_bzCompressInit(&mStream, level, 0, 0) == BZ_OK; }
  ~Compressor() {
    if (mOk) BZ2_bzCompressEnd(&mStream);
  }
  bool ok() const { return mOk; }

  // action is BZ_RUN for more input, BZ_FINISH for the last call.
  template <typename Sink>
  int Feed(const char* data, size_t len, int action, Sink&& sink) {
    mStream.next_in = const_cast<char*>(data);
    mStream.avail_in = static_cast<unsigned>(len);
    // Each pass gives the encoder a fresh 64 KiB stack buffer and forwards whatever it filled.
    // Under BZ_RUN the call returns once all input is consumed, even if some output is still held
    // inside the encoder. Under BZ_FINISH it keeps looping until BZ_STREAM_END, because flushing
    // can take several passes.
    for (;;) {
      char out[65536];
      mStream.next_out = out;
      mStream.avail_out = sizeof out;
      int r = BZ2_bzCompress(&mStream, action);
      // Negative bzlib codes are errors and map to kErrBadData; a sink failure maps to kErrWrite.
      if (r < 0) return kErrBadData;
      size_t produced = sizeof out - mStream.avail_out;
      if (produced && sink(out, produced) != 0) return kErrWrite;
      if (action == BZ_FINISH ? r == BZ_STREAM_END : mStream.avail_in == 0) return 0;
    }
  }

 private:
  bz_stream mStream = {};
  bool mOk = false;
};

}  // namespace

int qar_compress(const void* data, size_t len, int level, std::string* out) {
  Compressor c(level);
  if (!c.ok()) return kErrNoMemory;
  // Cleared only after the encoder has started, so on kErrNoMemory *out is left as it was.
  out->clear();
  auto sink = [out](const char* p, size_t n) {
    out->append(p, n);
    return 0;
  };
  const char* p = static_cast<const char*>(data);
  // bz_stream counts input in unsigned int: feed large buffers in slices.
  constexpr size_t kSlice = 1u << 30;
  // For example, a 2.5 GiB buffer is fed as two 1 GiB slices with BZ_RUN, then the last 0.5 GiB
  // with BZ_FINISH. A zero length skips the loop and still yields one finished, empty stream.
  while (len > kSlice) {
    if (int r = c.Feed(p, kSlice, BZ_RUN, sink)) return r;
    p += kSlice;
    len -= kSlice;
  }
  return c.Feed(p, len, BZ_FINISH, sink);
}

// Finish sets mFile to null, so only an archive that was created but not finished is closed and
// deleted here.
QarWriter::~QarWriter() {
  if (!mFile) return;
  fclose(mFile);
  unlink(mPath.c_str());
}

int QarWriter::Create(const char* path) {
  // Refuses to start a second archive while one is open.
  if (mFile) return kErrWrite;
  mFile = fopen(path, "wb");
  if (!mFile) return kErrWrite;
  mPath = path;
  mEntries.clear();
  // Magic, then a placeholder for the index offset that Finish fills in.
  static const unsigned char kHeader[8] = {'Q', 'A', 'R', '1', 0, 0, 0, 0};
  if (fwrite(kHeader, sizeof kHeader, 1, mFile) != 1) return kErrWrite;
  // mOffset is the file position where the next item starts; item offsets are absolute, so the
  // first item is at 8.
  mOffset = sizeof kHeader;
  return 0;
}

int QarWriter::AddRaw(const char* name, const void* stored, size_t len, uint32_t mode) {
  if (!mFile) return kErrWrite;
  // The check comes before the write, so an item that is too large leaves the file unchanged. It
  // also keeps the 32-bit casts below exact: with mOffset at 0x7FFFFF00, a 0x200-byte item is
  // refused.
  if (mOffset + len > kMaxArchiveSize) return kErrWrite;
  if (len && fwrite(stored, len, 1, mFile) != 1) return kErrWrite;
  mEntries.push_back({name, static_cast<uint32_t>(mOffset), static_cast<uint32_t>(len), mode});
  mOffset += len;
  return 0;
}

int QarWriter::AddBuffer(const char* name, const void* data, size_t len, uint32_t mode,
                         int level) {
  std::string packed;
  if (int r = qar_compress(data, len, level, &packed)) return r;
  return AddRaw(name, packed.data(), packed.size(), mode);
}

int QarWriter::AddFile(const char* name, const char* srcPath, uint32_t mode, int level) {
  if (!mFile) return kErrWrite;
  FILE* in = fopen(srcPath, "rb");
  if (!in) return kErrRead;
  Compressor c(level);
  if (!c.ok()) {
    fclose(in);
    return kErrNoMemory;
  }
  // The sink advances mOffset as each compressed chunk is written, so mOffset - start is the
  // item's stored length.
  uint64_t start = mOffset;
  auto sink = [this](const char* p, size_t n) -> int {
    // Every chunk is checked against the size limit before it is written. On any failure no entry
    // is recorded.
    if (mOffset + n > kMaxArchiveSize || fwrite(p, n, 1, mFile) != 1) return kErrWrite;
    mOffset += n;
    return 0;
  };
  std::vector<char> buf(1 << 16);
  int r = 0;
  for (;;) {
    size_t got = fread(buf.data(), 1, buf.size(), in);
    if (got < buf.size() && ferror(in)) {
      r = kErrRead;
      break;
    }
    // A short read without an error means end of file, so that chunk goes in with BZ_FINISH. A
    // 131072-byte file gives two full reads with BZ_RUN, then a zero-byte read that finishes the
    // stream.
    bool last = got < buf.size();
    if ((r = c.Feed(buf.data(), got, last ? BZ_FINISH : BZ_RUN, sink)) != 0 || last) break;
  }
  fclose(in);
  if (r) return r;
  mEntries.push_back({name, static_cast<uint32_t>(start), static_cast<uint32_t>(mOffset - start),
                      mode});
  return 0;
}

int QarWriter::Finish() {
  if (!mFile) return kErrWrite;
  // The reader refuses an empty index, and a last entry with an empty name
  // (it cannot be told from a remainder of an entry); such an archive would
  // never open, so it is not written.
  if (mEntries.empty() || mEntries.back().name.empty()) {
    fclose(mFile);
    mFile = nullptr;
    unlink(mPath.c_str());
    return kErrWrite;
  }
  std::string index;
  // Each index entry is offset, length and mode (12 big-endian bytes) followed by the name and its
  // NUL. An entry named "a" therefore takes 14 bytes.
  for (const Entry& e : mEntries) {
    unsigned char fixed[12];
    PutBE32(fixed, e.offset);
    PutBE32(fixed + 4, e.length);
    PutBE32(fixed + 8, e.mode);
    index.append(reinterpret_cast<char*>(fixed), sizeof fixed);
    index.append(e.name.c_str(), e.name.size() + 1);
  }
  unsigned char size[4], offset[4];
  PutBE32(size, static_cast<uint32_t>(index.size()));
  PutBE32(offset, static_cast<uint32_t>(mOffset));
  // Writes the index size at mOffset, then the index, then seeks back to byte 4 to replace the
  // placeholder with the index offset. The size check counts the 4-byte size field and the index.
  // The && chain stops at the first failure.
  bool ok = mOffset + 4 + index.size() <= kMaxArchiveSize && fwrite(size, 4, 1, mFile) == 1 &&
            (index.empty() || fwrite(index.data(), index.size(), 1, mFile) == 1) &&
            fseek(mFile, 4, SEEK_SET) == 0 && fwrite(offset, 4, 1, mFile) == 1;
  // fclose runs even after a failed write, and its own failure to flush buffered data also fails
  // the archive.
  ok = (fclose(mFile) == 0) && ok;
  mFile = nullptr;
  if (!ok) {
    unlink(mPath.c_str());
    return kErrWrite;
  }
  return 0;
}
