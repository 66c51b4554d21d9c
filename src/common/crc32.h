// CRC-32 as bzip2 computes it: polynomial 0x04C11DB7, most significant bit
// first, register starting at all ones and complemented at the end.
#ifndef QUP_COMMON_CRC32_H_
#define QUP_COMMON_CRC32_H_

#include <stddef.h>
#include <stdint.h>

// Folds len bytes into a running register. Start with kCrc32Init and pass the
// final register through crc32_final.
enum : uint32_t { kCrc32Init = 0xFFFFFFFFu };
uint32_t crc32_update(uint32_t reg, const unsigned char* buf, size_t len);

// The same fold one byte per step: the definition that crc32_update, which
// takes sixteen bytes per step, must agree with.
uint32_t crc32_update_bytewise(uint32_t reg, const unsigned char* buf, size_t len);
inline uint32_t crc32_final(uint32_t reg) { return ~reg; }

// The CRC of one whole buffer; 0 for an empty one.
inline uint32_t crc32_buffer(const unsigned char* buf, size_t len) {
  return crc32_final(crc32_update(kCrc32Init, buf, len));
}

#endif  // QUP_COMMON_CRC32_H_
