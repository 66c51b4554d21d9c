#include "patch/bspatch.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/errors.h"
#include "common/writeall.h"

namespace {

const char kMagic[8] = {'Q', 'B', 'D', 'I', 'F', 'F', '1', '0'};
const uint32_t kTripleSize = 12;

uint32_t ReadBE32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

}  // namespace

int QBS_ReadHeader(int fd, QBSPatchHeader_* header) {
  if (read(fd, header, sizeof(*header)) != static_cast<ssize_t>(sizeof(*header))) return kErrRead;

  header->source_length = ntohl(header->source_length);
  header->source_crc = ntohl(header->source_crc);
  header->dest_length = ntohl(header->dest_length);
  header->control_length = ntohl(header->control_length);
  header->diff_length = ntohl(header->diff_length);
  header->extra_length = ntohl(header->extra_length);

  struct stat st;
  if (fstat(fd, &st) != 0) return kErrRead;

  if (memcmp(header->magic, kMagic, sizeof(kMagic)) != 0) return kErrBadData;

  const uint64_t expected = 32 + static_cast<uint64_t>(header->control_length) +
                            header->diff_length + header->extra_length;
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) != expected) return kErrBadData;
  return 0;
}

namespace {

// Bounded buffers: a patch of any size is applied with a few MB of memory
// besides the source, and the destination is written in large blocks.
constexpr size_t kControlBuffer = kTripleSize * 4096;
constexpr size_t kBlockBuffer = 1 << 20;
constexpr size_t kOutputBuffer = 1 << 20;

// One of the three blocks, fetched piece by piece with pread from its own
// place in the patch file, or, when the descriptor cannot seek, lying whole
// in memory (nothing left to fetch).
struct BlockStream {
  int fd;
  off_t next;          // file offset of the first byte not yet fetched
  uint64_t unfetched;  // bytes of the block not yet fetched
  unsigned char* buf;
  size_t cap;
  size_t pos;  // first byte not yet used
  size_t end;  // end of the fetched bytes
};

// Makes at least want bytes available (want <= cap) unless the block has
// fewer left; the caller's counts have already checked that it does not.
int Fill(BlockStream* b, size_t want) {
  if (b->end - b->pos >= want) return 0;
  memmove(b->buf, b->buf + b->pos, b->end - b->pos);
  b->end -= b->pos;
  b->pos = 0;
  while (b->end < want && b->unfetched > 0) {
    size_t ask = b->cap - b->end;
    if (ask > b->unfetched) ask = static_cast<size_t>(b->unfetched);
    const ssize_t n = pread(b->fd, b->buf + b->end, ask, b->next);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kErrRead;
    }
    if (n == 0) return kErrBadData;
    b->end += static_cast<size_t>(n);
    b->next += n;
    b->unfetched -= static_cast<uint64_t>(n);
  }
  return b->end - b->pos >= want ? 0 : kErrBadData;
}

struct Output {
  int fd;
  unsigned char* buf;
  size_t cap;
  size_t len;
};

int Flush(Output* out) {
  if (out->len == 0) return 0;
  if (write_all(out->fd, out->buf, out->len) != 0) return kErrWrite;
  out->len = 0;
  return 0;
}

// The triples, with the three blocks as streams. Output is buffered, so
// that the bytes of the triples before a failure are flushed before the
// failure is reported: the destination holds that prefix, and a failing
// write is reported before a later triple's bad data, as it happened first.
int ApplyTriples(const QBSPatchHeader_* header, BlockStream* control, BlockStream* diff,
                 BlockStream* extra, const unsigned char* source, Output* out) {
  const uint64_t source_length = header->source_length;
  uint64_t s = 0;
  uint64_t d = 0;
  uint64_t e = 0;
  for (uint32_t c = 0; c < header->control_length; c += kTripleSize) {
    if (int r = Fill(control, kTripleSize)) return r;
    const unsigned char* triple = control->buf + control->pos;
    control->pos += kTripleSize;
    const uint32_t x = ReadBE32(triple);
    const uint32_t y = ReadBE32(triple + 4);
    const int32_t z = static_cast<int32_t>(ReadBE32(triple + 8));

    if (x > source_length - s) return kErrBadData;
    if (x > header->diff_length - d) return kErrBadData;
    for (uint32_t left = x; left > 0;) {
      if (int r = Fill(diff, 1)) return r;
      if (out->len == out->cap) {
        if (int r = Flush(out)) return r;
      }
      size_t n = diff->end - diff->pos;
      if (n > out->cap - out->len) n = out->cap - out->len;
      if (n > left) n = left;
      const unsigned char* from = diff->buf + diff->pos;
      const unsigned char* src = source + s + (x - left);
      unsigned char* to = out->buf + out->len;
      for (size_t i = 0; i < n; ++i) to[i] = static_cast<unsigned char>(from[i] + src[i]);
      diff->pos += n;
      out->len += n;
      left -= static_cast<uint32_t>(n);
    }

    if (y > header->extra_length - e) return kErrBadData;
    for (uint32_t left = y; left > 0;) {
      if (int r = Fill(extra, 1)) return r;
      if (out->len == out->cap) {
        if (int r = Flush(out)) return r;
      }
      size_t n = extra->end - extra->pos;
      if (n > out->cap - out->len) n = out->cap - out->len;
      if (n > left) n = left;
      memcpy(out->buf + out->len, extra->buf + extra->pos, n);
      extra->pos += n;
      out->len += n;
      left -= static_cast<uint32_t>(n);
    }

    const int64_t next = static_cast<int64_t>(s) + x + z;
    if (next < 0 || static_cast<uint64_t>(next) > source_length) return kErrBadData;
    s = static_cast<uint64_t>(next);
    d += x;
    e += y;
  }
  return 0;
}

size_t Smaller(uint64_t a, size_t b) {
  return a < b ? static_cast<size_t>(a) : b;
}

}  // namespace

int QBS_ApplyPatch(const QBSPatchHeader_* header, int patchfd, unsigned char* source, int destfd) {
  // A trailing partial triple would make the patch's meaning depend on how
  // the remainder is read; such a patch is refused before anything is written.
  if (header->control_length % kTripleSize != 0) return kErrBadData;

  const uint64_t control_length = header->control_length;
  const uint64_t diff_length = header->diff_length;
  const uint64_t extra_length = header->extra_length;
  const uint64_t total = control_length + diff_length + extra_length;

  // The blocks are read where they lie, each as a stream of its own; a
  // descriptor that cannot seek (a pipe) has them read whole into memory.
  const off_t base = lseek(patchfd, 0, SEEK_CUR);
  const bool streamed = base >= 0;
  if (streamed) {
    // Blocks that end early in a regular file are refused before anything
    // is written, as they would be if all were read first.
    struct stat st;
    if (fstat(patchfd, &st) != 0) return kErrRead;
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) < base + total) {
      return kErrBadData;
    }
  }

  const size_t control_cap = streamed ? Smaller(control_length, kControlBuffer) : 0;
  const size_t diff_cap = streamed ? Smaller(diff_length, kBlockBuffer) : 0;
  const size_t extra_cap = streamed ? Smaller(extra_length, kBlockBuffer) : 0;
  const size_t whole = streamed ? 0 : static_cast<size_t>(total);
  // The destination cannot outgrow the diff and extra blocks together.
  const size_t out_cap = Smaller(diff_length + extra_length, kOutputBuffer);
  const size_t size = control_cap + diff_cap + extra_cap + whole + out_cap;
  // malloc(0) may return null; a patch with three empty blocks is still valid.
  unsigned char* mem = static_cast<unsigned char*>(malloc(size ? size : 1));
  if (mem == nullptr) return kErrNoMemory;

  BlockStream control = {patchfd, base, control_length, mem, control_cap, 0, 0};
  BlockStream diff = {patchfd,
                      static_cast<off_t>(base + control_length),
                      diff_length,
                      mem + control_cap,
                      diff_cap,
                      0,
                      0};
  BlockStream extra = {patchfd,
                       static_cast<off_t>(base + control_length + diff_length),
                       extra_length,
                       mem + control_cap + diff_cap,
                       extra_cap,
                       0,
                       0};
  Output out = {destfd, mem + control_cap + diff_cap + extra_cap + whole, out_cap, 0};

  int r = 0;
  if (!streamed) {
    unsigned char* blocks = mem + control_cap + diff_cap + extra_cap;
    size_t have = 0;
    while (r == 0 && have < whole) {
      const ssize_t n = read(patchfd, blocks + have, whole - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) r = kErrRead;
      if (n == 0) r = kErrBadData;
      if (n > 0) have += static_cast<size_t>(n);
    }
    control = {patchfd, 0, 0, blocks, whole, 0, static_cast<size_t>(control_length)};
    diff = {patchfd, 0, 0, blocks + control_length, whole, 0, static_cast<size_t>(diff_length)};
    extra = {patchfd,
             0,
             0,
             blocks + control_length + diff_length,
             whole,
             0,
             static_cast<size_t>(extra_length)};
  }
  if (r == 0) r = ApplyTriples(header, &control, &diff, &extra, source, &out);
  // What the triples formed before a failure still goes out; a write that
  // fails outranks it.
  const int flushed = Flush(&out);
  free(mem);
  return flushed ? flushed : r;
}
