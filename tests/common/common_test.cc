#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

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

TEST(Crc32, CheckValueOfTheBzip2Rule) {
  const char* nine = "123456789";
  EXPECT_EQ(crc32_buffer(reinterpret_cast<const unsigned char*>(nine), 9), 0xFC891918u);
  EXPECT_EQ(crc32_buffer(nullptr, 0), 0u);
}

TEST(Crc32, IncrementalEqualsWhole) {
  std::string data(100000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 7));
  auto bytes = reinterpret_cast<const unsigned char*>(data.data());
  uint32_t reg = kCrc32Init;
  reg = crc32_update(reg, bytes, 777);
  reg = crc32_update(reg, bytes + 777, data.size() - 777);
  EXPECT_EQ(crc32_final(reg), crc32_buffer(bytes, data.size()));
}

}  // namespace
