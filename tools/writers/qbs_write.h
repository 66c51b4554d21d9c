// Writes binary patches ("QBDIFF10"). Used by the diff generator and by tests;
// never linked into the updater.
#ifndef QUP_TOOLS_WRITERS_QBS_WRITE_H_
#define QUP_TOOLS_WRITERS_QBS_WRITE_H_

#include <stdint.h>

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

#endif  // QUP_TOOLS_WRITERS_QBS_WRITE_H_
