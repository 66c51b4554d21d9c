#include "common/crc32.h"

namespace {

constexpr int kSlices = 16;

// entry[0] is the byte-wise table of the polynomial; entry[k][b] is the
// register contribution of byte b followed by k zero bytes, which lets one
// step fold kSlices bytes with independent look-ups.
struct CrcTables {
  uint32_t entry[kSlices][256];
  CrcTables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i << 24;
      for (int bit = 0; bit < 8; ++bit) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
      entry[0][i] = c;
    }
    for (int k = 1; k < kSlices; ++k) {
      for (uint32_t i = 0; i < 256; ++i) {
        const uint32_t prev = entry[k - 1][i];
        entry[k][i] = (prev << 8) ^ entry[0][prev >> 24];
      }
    }
  }
};

// Built once, before main, from the polynomial.
const CrcTables sTables;

inline uint32_t Step(uint32_t reg, unsigned char b) {
  return (reg << 8) ^ sTables.entry[0][(reg >> 24) ^ b];
}

}  // namespace

uint32_t crc32_update_bytewise(uint32_t reg, const unsigned char* buf, size_t len) {
  for (size_t i = 0; i < len; ++i) reg = Step(reg, buf[i]);
  return reg;
}

uint32_t crc32_update(uint32_t reg, const unsigned char* buf, size_t len) {
  const uint32_t(*t)[256] = sTables.entry;
  while (len >= kSlices) {
    // The register lines up with the first four bytes, most significant first.
    const uint32_t x =
        reg ^ ((static_cast<uint32_t>(buf[0]) << 24) | (static_cast<uint32_t>(buf[1]) << 16) |
               (static_cast<uint32_t>(buf[2]) << 8) | buf[3]);
    reg = t[15][x >> 24] ^ t[14][(x >> 16) & 0xFF] ^ t[13][(x >> 8) & 0xFF] ^ t[12][x & 0xFF] ^
          t[11][buf[4]] ^ t[10][buf[5]] ^ t[9][buf[6]] ^ t[8][buf[7]] ^ t[7][buf[8]] ^
          t[6][buf[9]] ^ t[5][buf[10]] ^ t[4][buf[11]] ^ t[3][buf[12]] ^ t[2][buf[13]] ^
          t[1][buf[14]] ^ t[0][buf[15]];
    buf += kSlices;
    len -= kSlices;
  }
  return crc32_update_bytewise(reg, buf, len);
}
