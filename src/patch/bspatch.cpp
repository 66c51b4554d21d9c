#include "patch/bspatch.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/errors.h"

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

// The body of QBS_ApplyPatch once the block buffer exists, so that the caller
// frees it on every path.
int ApplyBlocks(const QBSPatchHeader_* header, int patchfd, const unsigned char* source, int destfd,
                unsigned char* blocks, size_t total) {
  size_t have = 0;
  while (have < total) {
    const ssize_t n = read(patchfd, blocks + have, total - have);
    if (n < 0) return kErrRead;
    if (n == 0) return kErrBadData;
    have += static_cast<size_t>(n);
  }

  // A trailing partial triple would make the patch's meaning depend on how
  // the remainder is read; such a patch is refused before anything is written.
  if (header->control_length % kTripleSize != 0) return kErrBadData;

  const unsigned char* control = blocks;
  unsigned char* diff = blocks + header->control_length;
  const unsigned char* extra = diff + header->diff_length;

  const uint64_t source_length = header->source_length;
  uint64_t s = 0;
  uint64_t d = 0;
  uint64_t e = 0;
  for (uint32_t c = 0; c < header->control_length; c += kTripleSize) {
    const uint32_t x = ReadBE32(control + c);
    const uint32_t y = ReadBE32(control + c + 4);
    const int32_t z = static_cast<int32_t>(ReadBE32(control + c + 8));

    if (x > source_length - s) return kErrBadData;
    if (x > header->diff_length - d) return kErrBadData;
    unsigned char* out = diff + d;
    for (uint32_t i = 0; i < x; ++i) out[i] = static_cast<unsigned char>(out[i] + source[s + i]);
    if (write(destfd, out, x) != static_cast<ssize_t>(x)) return kErrWrite;

    if (y > header->extra_length - e) return kErrBadData;
    if (write(destfd, extra + e, y) != static_cast<ssize_t>(y)) return kErrWrite;

    const int64_t next = static_cast<int64_t>(s) + x + z;
    if (next < 0 || static_cast<uint64_t>(next) > source_length) return kErrBadData;
    s = static_cast<uint64_t>(next);
    d += x;
    e += y;
  }
  return 0;
}

}  // namespace

int QBS_ApplyPatch(const QBSPatchHeader_* header, int patchfd, unsigned char* source, int destfd) {
  const size_t total =
      static_cast<size_t>(header->control_length) + header->diff_length + header->extra_length;
  // malloc(0) may return null; a patch with three empty blocks is still valid.
  unsigned char* blocks = static_cast<unsigned char*>(malloc(total ? total : 1));
  if (blocks == nullptr) return kErrNoMemory;
  const int r = ApplyBlocks(header, patchfd, source, destfd, blocks, total);
  free(blocks);
  return r;
}
