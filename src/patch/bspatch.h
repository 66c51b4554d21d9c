// Binary patches ("QBDIFF10"): a 32-byte big-endian header followed by the
// control, diff and extra blocks. Neither function logs; both work on
// descriptors and report only a code of common/errors.h.
#ifndef QUP_PATCH_BSPATCH_H_
#define QUP_PATCH_BSPATCH_H_

#include <stdint.h>

// Laid out like the header in the file so that one read of 32 bytes fills it;
// the six numbers are converted to host order in place.
struct QBSPatchHeader_ {
  char magic[8];
  uint32_t source_length;
  uint32_t source_crc;
  uint32_t dest_length;  // carried, never consulted
  uint32_t control_length;
  uint32_t diff_length;
  uint32_t extra_length;
};
static_assert(sizeof(QBSPatchHeader_) == 32, "header must match the file layout");

// Reads and tests the header at fd's current position (the start of the
// patch file). 0, kErrRead (short read, fstat failure) or kErrBadData (magic,
// or a file size other than 32 plus the three block lengths).
int QBS_ReadHeader(int fd, QBSPatchHeader_* header);

// Reads the blocks from patchfd (standing right behind the header), builds the
// destination from source (source_length bytes) and writes it to destfd.
// The blocks are read as streams through bounded buffers where patchfd can
// seek (its position is left alone), whole otherwise.
// 0, kErrNoMemory, kErrRead, kErrWrite or kErrBadData. On failure destfd holds
// a prefix of the destination.
int QBS_ApplyPatch(const QBSPatchHeader_* header, int patchfd, unsigned char* source, int destfd);

#endif  // QUP_PATCH_BSPATCH_H_
