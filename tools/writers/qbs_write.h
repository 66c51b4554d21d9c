// Writes binary patches ("QBDIFF10"). Used by the diff generator and by tests;
// never linked into the updater.
#ifndef QUP_TOOLS_WRITERS_QBS_WRITE_H_
#define QUP_TOOLS_WRITERS_QBS_WRITE_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

struct QbsTriple {
  uint32_t diff_count;   // bytes formed as diff byte + source byte
  uint32_t extra_count;  // bytes copied from the extra block
  int32_t seek;          // move of the source position after the diff bytes
};

// Serialises a whole patch: the header (source length and CRC-32 taken from
// source, dest_length as given), then the control, diff and extra blocks.
std::string qbs_build_patch(const std::string& source, uint32_t dest_length,
                            const std::vector<QbsTriple>& triples, const std::string& diff,
                            const std::string& extra);

// Streams the same layout to out, for patches too large to hold twice in
// memory. 0, kErrBadData (a block, or the control block of these triples,
// does not fit a 32-bit length) or kErrWrite.
int qbs_write_patch(FILE* out, uint32_t source_length, uint32_t source_crc, uint32_t dest_length,
                    const std::vector<QbsTriple>& triples, const void* diff, size_t diff_length,
                    const void* extra, size_t extra_length);

#endif  // QUP_TOOLS_WRITERS_QBS_WRITE_H_
