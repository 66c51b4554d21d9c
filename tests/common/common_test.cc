#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/crc32.h"
#include "common/tokenize.h"

namespace {

std::vector<std::string> Tokens(std::string text, const char* delims, bool* ended_null) {
  std::vector<std::string> out;
  char* cursor = &text[0];
  while (char* t = mstrtok(delims, &cursor)) out.push_back(t);
  *ended_null = cursor == nullptr;
  // Every further call keeps returning null.
  EXPECT_EQ(mstrtok(delims, &cursor), nullptr);
  return out;
}

TEST(Tokenize, TableOfCases) {
  struct Case {
    const char* text;
    const char* delims;
    std::vector<std::string> tokens;
    bool ends_null;  // the last token ran to the end of the text
  } cases[] = {
      {"", "\r\n", {}, false},
      {"\r\n\r\n", "\r\n", {}, false},
      {"a\r\nb\n\nc", "\r\n", {"a", "b", "c"}, true},
      {"a\n", "\r\n", {"a"}, false},
      {"  add\t x", " \t", {"add", "x"}, true},
      {"\"one\" \"two\"", "\"", {"one", " ", "two"}, false},
      {"\"\"two", "\"", {"two"}, true},
      {"bare", "\"", {"bare"}, true},
  };
  for (const Case& c : cases) {
    bool ended_null = false;
    EXPECT_EQ(Tokens(c.text, c.delims, &ended_null), c.tokens) << "text: " << c.text;
    EXPECT_EQ(ended_null, c.ends_null) << "text: " << c.text;
  }
}

TEST(Tokenize, ConsumesOnlyTheDelimiterThatEndsTheToken) {
  char text[] = "add  \"f\"";
  char* cursor = text;
  EXPECT_STREQ(mstrtok(" \t", &cursor), "add");
  // The argument text starts right behind the one blank that ended the keyword.
  EXPECT_STREQ(cursor, " \"f\"");
}

TEST(Tokenize, NullCursorStaysNull) {
  char* cursor = nullptr;
  EXPECT_EQ(mstrtok("\"", &cursor), nullptr);
  EXPECT_EQ(cursor, nullptr);
}

// The definition, bit by bit, with nothing shared with the product's tables.
uint32_t BitwiseCrc(const unsigned char* p, size_t n) {
  uint32_t reg = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    reg ^= static_cast<uint32_t>(p[i]) << 24;
    for (int bit = 0; bit < 8; ++bit)
      reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
  }
  return ~reg;
}

std::vector<unsigned char> PseudoRandomBytes(size_t n, uint32_t seed) {
  std::vector<unsigned char> out(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    out[i] = static_cast<unsigned char>(seed >> 16);
  }
  return out;
}

TEST(Crc32, CheckValueOfTheBzip2Rule) {
  const char* nine = "123456789";
  EXPECT_EQ(crc32_buffer(reinterpret_cast<const unsigned char*>(nine), 9), 0xFC891918u);
  EXPECT_EQ(crc32_buffer(nullptr, 0), 0u);
}

// Every length from empty to 64 bytes (below, at and across the block of
// bytes folded per step), each from every start offset within 16 bytes, so
// that unaligned loads and every tail length meet.
TEST(Crc32, TableOfLengthsAndStartsAgainstTheBitwiseRule) {
  const std::vector<unsigned char> data = PseudoRandomBytes(64 + 16, 7);
  const std::vector<unsigned char> ones(64 + 16, 0xFF);
  const std::vector<unsigned char> zeros(64 + 16, 0);
  for (const std::vector<unsigned char>* src : {&data, &ones, &zeros}) {
    for (size_t start = 0; start < 16; ++start) {
      for (size_t len = 0; len <= 64; ++len) {
        const unsigned char* p = src->data() + start;
        const uint32_t want = BitwiseCrc(p, len);
        EXPECT_EQ(crc32_buffer(p, len), want) << "start " << start << " len " << len;
        EXPECT_EQ(crc32_final(crc32_update_bytewise(kCrc32Init, p, len)), want)
            << "byte-wise, start " << start << " len " << len;
      }
    }
  }
}

TEST(Crc32, LargeBufferAgreesWithTheBytewiseFold) {
  const size_t size = (8u << 20) + 13;  // not a multiple of any step width
  const std::vector<unsigned char> data = PseudoRandomBytes(size, 99);
  for (size_t start : {0, 1, 3, 7}) {
    const unsigned char* p = data.data() + start;
    const size_t n = size - start;
    EXPECT_EQ(crc32_update(kCrc32Init, p, n), crc32_update_bytewise(kCrc32Init, p, n))
        << "start " << start;
  }
}

TEST(Crc32, IncrementalEqualsWholeAtEverySplit) {
  const std::vector<unsigned char> data = PseudoRandomBytes(100000, 3);
  const uint32_t whole = crc32_buffer(data.data(), data.size());
  for (size_t split : {0, 1, 15, 16, 17, 777, 65536, 99999, 100000}) {
    uint32_t reg = crc32_update(kCrc32Init, data.data(), split);
    reg = crc32_update(reg, data.data() + split, data.size() - split);
    EXPECT_EQ(crc32_final(reg), whole) << "split " << split;
  }
}

}  // namespace
