/*
 * Serialises "QBDIFF10" patches. The layout is the 8-byte magic, six big-endian 32-bit header
 * fields, a control block of 12-byte triples, then the diff and extra blocks. qbs_build_patch
 * builds the whole patch in memory and computes the source length and CRC-32 itself.
 * qbs_write_patch streams the same layout from values the caller supplies, after checking that
 * each block length fits 32 bits.
 */
#include "tools/writers/qbs_write.h"

#include "common/crc32.h"
#include "common/errors.h"

namespace {

void AppendBE32(std::string* out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
  out->append(b, 4);
}

// The header is 32 bytes: 8 of magic plus six 4-byte fields, in the order source length, source
// CRC, dest length, then the control, diff and extra block lengths.
std::string Header(uint32_t source_length, uint32_t source_crc, uint32_t dest_length,
                   uint32_t control_length, uint32_t diff_length, uint32_t extra_length) {
  std::string out = "QBDIFF10";
  AppendBE32(&out, source_length);
  AppendBE32(&out, source_crc);
  AppendBE32(&out, dest_length);
  AppendBE32(&out, control_length);
  AppendBE32(&out, diff_length);
  AppendBE32(&out, extra_length);
  return out;
}

void AppendControl(std::string* out, const QbsTriple& t) {
  AppendBE32(out, t.diff_count);
  AppendBE32(out, t.extra_count);
  // seek is written as its two's-complement bit pattern, so -1 becomes FF FF FF FF.
  AppendBE32(out, static_cast<uint32_t>(t.seek));
}

}  // namespace

std::string qbs_build_patch(const std::string& source, uint32_t dest_length,
                            const std::vector<QbsTriple>& triples, const std::string& diff,
                            const std::string& extra) {
  std::string out =
      Header(static_cast<uint32_t>(source.size()),
             crc32_buffer(reinterpret_cast<const unsigned char*>(source.data()), source.size()),
             dest_length, static_cast<uint32_t>(triples.size() * 12),
             static_cast<uint32_t>(diff.size()), static_cast<uint32_t>(extra.size()));
  for (const QbsTriple& t : triples) AppendControl(&out, t);
  out += diff;
  out += extra;
  return out;
}

int qbs_write_patch(FILE* out, uint32_t source_length, uint32_t source_crc, uint32_t dest_length,
                    const std::vector<QbsTriple>& triples, const void* diff, size_t diff_length,
                    const void* extra, size_t extra_length) {
  // Computed in 64 bits so the product cannot wrap before it is compared with UINT32_MAX.
  const uint64_t control_length = static_cast<uint64_t>(triples.size()) * 12;
  if (control_length > UINT32_MAX || diff_length > UINT32_MAX || extra_length > UINT32_MAX) {
    return kErrBadData;
  }
  const std::string header =
      Header(source_length, source_crc, dest_length, static_cast<uint32_t>(control_length),
             static_cast<uint32_t>(diff_length), static_cast<uint32_t>(extra_length));
  if (fwrite(header.data(), 1, header.size(), out) != header.size()) return kErrWrite;
  // The control block goes out in slices so that it is never held whole twice.
  std::string chunk;
  // The chunk is flushed once it reaches 64 KiB, first after 5462 triples (65544 bytes), and again
  // after the last triple. With no triples nothing is written.
  for (size_t i = 0; i < triples.size(); ++i) {
    AppendControl(&chunk, triples[i]);
    if (chunk.size() >= 65536 || i + 1 == triples.size()) {
      if (fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size()) return kErrWrite;
      chunk.clear();
    }
  }
  // A zero-length block skips fwrite, so its pointer is never read.
  if (diff_length && fwrite(diff, 1, diff_length, out) != diff_length) return kErrWrite;
  if (extra_length && fwrite(extra, 1, extra_length, out) != extra_length) return kErrWrite;
  return 0;
}
