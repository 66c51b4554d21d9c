#include "common/crc32.h"

namespace {

struct CrcTable {
  uint32_t entry[256];
  CrcTable() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i << 24;
      for (int bit = 0; bit < 8; ++bit) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
      entry[i] = c;
    }
  }
};

// Built once, before main, from the polynomial.
const CrcTable sTable;

}  // namespace

uint32_t crc32_update(uint32_t reg, const unsigned char* buf, size_t len) {
  for (size_t i = 0; i < len; ++i) reg = (reg << 8) ^ sTable.entry[(reg >> 24) ^ buf[i]];
  return reg;
}
