#include "tools/writers/qbs_write.h"

#include "common/crc32.h"

namespace {

void AppendBE32(std::string* out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
  out->append(b, 4);
}

}  // namespace

std::string qbs_build_patch(const std::string& source, uint32_t dest_length,
                            const std::vector<QbsTriple>& triples, const std::string& diff,
                            const std::string& extra) {
  std::string out = "QBDIFF10";
  AppendBE32(&out, static_cast<uint32_t>(source.size()));
  AppendBE32(&out, crc32_buffer(reinterpret_cast<const unsigned char*>(source.data()),
                                source.size()));
  AppendBE32(&out, dest_length);
  AppendBE32(&out, static_cast<uint32_t>(triples.size() * 12));
  AppendBE32(&out, static_cast<uint32_t>(diff.size()));
  AppendBE32(&out, static_cast<uint32_t>(extra.size()));
  for (const QbsTriple& t : triples) {
    AppendBE32(&out, t.diff_count);
    AppendBE32(&out, t.extra_count);
    AppendBE32(&out, static_cast<uint32_t>(t.seek));
  }
  out += diff;
  out += extra;
  return out;
}
