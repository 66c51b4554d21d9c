/*
 * Tests the QAR archive reader and writer: opening and refusing malformed archives, name lookup
 * and enumeration over hashed chains, bounded raw reads, and bzip2 extraction to files and
 * streams, including damaged and truncated data. Archives are either made by the writer
 * (WriteArchive, QarWriter), which puts the index last, or assembled byte by byte with BE32, Entry
 * and IndexFirst, so the index comes first and fields can hold any value. Each test builds its
 * files in its own ScratchDir and checks results against kErrRead, kErrWrite and kErrBadData.
 * TestNameHash recomputes the name hash so tests can pick names that land in a chosen chain or
 * collide in all 32 bits.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archive/archivereader.h"
#include "archive/qar_read.h"
#include "common/errors.h"
#include "testutil.h"
#include "tools/writers/qar_write.h"

using qup_test::ArchiveItem;
using qup_test::ReadFile;
using qup_test::ScratchDir;
using qup_test::WriteArchive;
using qup_test::WriteFile;

namespace {

// Big-endian, most significant byte first: BE32(0x01020304) gives the bytes 01 02 03 04, which
// FieldsAreBigEndianAndUnchecked reads back as 0x01020304.
std::string BE32(uint32_t v) {
  std::string s(4, '\0');
  s[0] = static_cast<char>(v >> 24);
  s[1] = static_cast<char>(v >> 16);
  s[2] = static_cast<char>(v >> 8);
  s[3] = static_cast<char>(v);
  return s;
}

// One index entry as stored; the name gets its NUL unless told otherwise.
std::string Entry(uint32_t offset, uint32_t length, uint32_t mode, const std::string& name,
                  bool nul = true) {
  // Offset, length and mode take 4 bytes each, then the name, so an entry with its NUL is 13 +
  // name length bytes: "x" gives 14 and "item" gives 17.
  return BE32(offset) + BE32(length) + BE32(mode) + name + (nul ? std::string(1, '\0') : "");
}

// A header whose index follows right after it, then the given tail bytes.
std::string IndexFirst(const std::string& entries, const std::string& tail = "") {
  // The header is 12 bytes: magic, an index-offset field that is always 8 here, and the index
  // size. Entries begin at byte 12, so the tail starts at 12 + entries.size().
  return "QAR1" + BE32(8) + BE32(static_cast<uint32_t>(entries.size())) + entries + tail;
}

// A failed compression is reported through EXPECT_EQ, but the test goes on with whatever out
// holds.
std::string Compress(const std::string& data, int level = 9) {
  std::string out;
  EXPECT_EQ(qar_compress(data.data(), data.size(), level, &out), 0);
  return out;
}

// Deterministic data that bzip2 cannot shrink much, so streams span many
// 8192-byte chunks.
std::string Noise(size_t n, uint32_t seed = 1) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    // Each byte takes bits 16 to 23 of the running state. The same seed always yields the same
    // bytes, so tests rebuild the expected data by calling Noise again.
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

// Text-like data with repeats, for streams that shrink.
std::string Words(size_t n) {
  // Words are picked by the same state update as Noise with a fixed seed of 7. resize may cut the
  // last word, so the result is exactly n bytes.
  static const char* kWords[] = {"alpha ", "beta ", "gamma\n", "delta ", "epsilon ", "zeta\t"};
  std::string s;
  uint32_t seed = 7;
  while (s.size() < n) {
    seed = seed * 1103515245u + 12345u;
    s += kWords[(seed >> 16) % 6];
  }
  s.resize(n);
  return s;
}

// Extracts into memory; *rv receives the result.
std::string ExtractToString(ArchiveReader& reader, const char* name, int* rv) {
  // open_memstream grows buf as the extractor writes, and buf and size are final only after
  // fclose, so the string is built after it. If the stream cannot be opened, *rv keeps the
  // caller's value.
  char* buf = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&buf, &size);
  EXPECT_NE(f, nullptr);
  if (!f) return "";
  *rv = reader.ExtractFileToStream(name, f);
  fclose(f);
  std::string out(buf, size);
  free(buf);
  return out;
}

// Visitor for qar_enum_items: it records each name in walk order and returns 0, so the walk goes
// on over every entry.
int CollectNames(QarArchive*, const QarItem_* item, void* closure) {
  static_cast<std::vector<std::string>*>(closure)->push_back(item->item_name);
  return 0;
}

std::vector<std::string> EnumNames(QarArchive* archive) {
  std::vector<std::string> names;
  EXPECT_EQ(qar_enum_items(archive, CollectNames, &names), 0);
  return names;
}

TEST(QarOpen, MalformedArchivesAreRefused) {
  const std::string good = Entry(0, 0, 0644, "x");
  // Each case must be refused by ArchiveReader::Open, by qar_open and by OpenDescriptor. good is a
  // complete 14-byte entry, so the cases that carry it fail on the header fields or on the index
  // size.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty file", ""},
      {"7 bytes", std::string("QAR1\0\0\0", 7)},
      {"header only", "QAR1" + BE32(8)},
      {"wrong magic", "QAR2" + BE32(8) + BE32(static_cast<uint32_t>(good.size())) + good},
      {"lower-case magic", "qar1" + BE32(8) + BE32(static_cast<uint32_t>(good.size())) + good},
      {"index offset past end", "QAR1" + BE32(1000) + BE32(14) + good},
      {"index offset 2^31", "QAR1" + BE32(0x80000000u) + BE32(14) + good},
      {"index offset 2^32-1", "QAR1" + BE32(0xFFFFFFFFu) + BE32(14) + good},
      {"index size 0", IndexFirst("")},
      {"index size past end", "QAR1" + BE32(8) + BE32(15) + good},
      {"index size 2^32-1", "QAR1" + BE32(8) + BE32(0xFFFFFFFFu) + good},
      {"one entry with empty name (13 bytes)", IndexFirst(Entry(0, 0, 0644, ""))},
      {"name without NUL at end", IndexFirst(Entry(0, 0, 0644, "x") + Entry(0, 0, 0, "ab", false))},
      {"only name without NUL", IndexFirst(Entry(0, 0, 0644, "abc", false))},
      {"12-byte index", IndexFirst(good.substr(0, 12))},
      {"1-byte index", IndexFirst("Q")},
  };
  ScratchDir dir;
  std::string path = dir / "a.qar";
  for (const Case& c : cases) {
    WriteFile(path, c.bytes);
    ArchiveReader reader;
    EXPECT_EQ(reader.Open(path.c_str()), kErrRead) << c.what;
    EXPECT_EQ(reader.handle(), nullptr) << c.what;
    EXPECT_EQ(qar_open(path.c_str()), nullptr) << c.what;
    // Through a descriptor the same, and the descriptor is closed.
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(reader.OpenDescriptor(fd), kErrRead) << c.what;
    // F_GETFD on a closed descriptor returns -1. This checks that OpenDescriptor closes the
    // descriptor it was given even when it refuses the archive.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << c.what << ": descriptor left open";
  }
  // 1 to 13 stray bytes after the last complete entry.
  for (size_t stray = 1; stray <= 13; ++stray) {
    // good is 14 bytes. The 1 to 13 'z' bytes after it never form a whole entry, because none of
    // them is a NUL to end a name.
    WriteFile(path, IndexFirst(good + std::string(stray, 'z')));
    ArchiveReader reader;
    EXPECT_EQ(reader.Open(path.c_str()), kErrRead) << stray << " stray bytes";
  }
  ArchiveReader reader;
  EXPECT_EQ(reader.Open((dir / "missing.qar").c_str()), kErrRead);
  EXPECT_EQ(reader.Open(dir.path().c_str()), kErrRead) << "a directory";
}

TEST(QarOpen, SmallestIndexes) {
  ScratchDir dir;
  std::string path = dir / "a.qar";
  // One entry with a one-byte name: 14 bytes.
  WriteFile(path, IndexFirst(Entry(100, 5, 0600, "x")));
  QarArchive* archive = qar_open(path.c_str());
  ASSERT_NE(archive, nullptr);
  const QarItem_* x = qar_find_item(archive, "x");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->data_offset, 100u);
  EXPECT_EQ(x->data_length, 5u);
  EXPECT_EQ(x->mode, 0600u);
  // Only "x" is stored, so the empty name, whose hash is 0, finds nothing.
  EXPECT_EQ(qar_find_item(archive, ""), nullptr);
  qar_close(archive);

  // An empty name followed by a one-byte name: 27 bytes.
  WriteFile(path, IndexFirst(Entry(1, 2, 3, "") + Entry(4, 5, 6, "y")));
  // Here the empty name comes first and another entry follows it. This layout opens, unlike the
  // lone 13-byte empty-name index that MalformedArchivesAreRefused refuses.
  archive = qar_open(path.c_str());
  ASSERT_NE(archive, nullptr);
  const QarItem_* empty = qar_find_item(archive, "");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->data_offset, 1u);
  EXPECT_EQ(empty->data_length, 2u);
  EXPECT_EQ(empty->mode, 3u);
  const QarItem_* y = qar_find_item(archive, "y");
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(y->data_offset, 4u);
  EXPECT_EQ(EnumNames(archive).size(), 2u);
  qar_close(archive);
}

TEST(QarOpen, FieldsAreBigEndianAndUnchecked) {
  ScratchDir dir;
  std::string path = dir / "a.qar";
  // Offsets and lengths far past the file are accepted by the open.
  WriteFile(path, IndexFirst(Entry(0x01020304u, 0xA0B0C0D0u, 0x000081EDu, "big")));
  // The open keeps all three fields as stored. It does not bound them by the file size or mask the
  // mode. Reads of such items are covered in the QarRead tests.
  QarArchive* archive = qar_open(path.c_str());
  ASSERT_NE(archive, nullptr);
  const QarItem_* item = qar_find_item(archive, "big");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->data_offset, 0x01020304u);
  EXPECT_EQ(item->data_length, 0xA0B0C0D0u);
  EXPECT_EQ(item->mode, 0x000081EDu);
  qar_close(archive);
}

TEST(QarLookup, DuplicateNamesFindTheFirstAndEnumerateAll) {
  ScratchDir dir;
  std::string path = dir / "a.qar";
  // The two "dup" entries differ in data and in mode, so both the extracted text and the mode 0644
  // show that lookup returns the earlier entry.
  WriteArchive(path, {{"dup", "first", 0644}, {"other", "o", 0644}, {"dup", "second", 0755}});
  ArchiveReader reader;
  ASSERT_EQ(reader.Open(path.c_str()), 0);
  int rv = -1;
  EXPECT_EQ(ExtractToString(reader, "dup", &rv), "first");
  EXPECT_EQ(rv, 0);
  EXPECT_EQ(qar_find_item(reader.handle(), "dup")->mode, 0644u);
  std::vector<std::string> names = EnumNames(reader.handle());
  EXPECT_EQ(std::count(names.begin(), names.end(), "dup"), 2);
  EXPECT_EQ(names.size(), 3u);
}

TEST(QarLookup, SameBucketNamesInEitherOrder) {
  // "a" and "b7" hash to bucket 97, "update.manifest" to 56.
  for (bool aFirst : {true, false}) {
    ScratchDir dir;
    std::string path = dir / "a.qar";
    std::vector<ArchiveItem> items = {{"a", "item a"}, {"b7", "item b7"}};
    // Swapping the first two entries checks that lookup goes past the first entry of a shared
    // chain, whichever name that entry holds.
    if (!aFirst) std::swap(items[0], items[1]);
    items.push_back({"update.manifest", "m"});
    WriteArchive(path, items);
    ArchiveReader reader;
    ASSERT_EQ(reader.Open(path.c_str()), 0);
    int rv = -1;
    EXPECT_EQ(ExtractToString(reader, "a", &rv), "item a");
    EXPECT_EQ(rv, 0);
    EXPECT_EQ(ExtractToString(reader, "b7", &rv), "item b7");
    EXPECT_EQ(rv, 0);
    // Buckets in ascending order, each chain in index order.
    std::vector<std::string> expected = {"update.manifest", items[0].name, items[1].name};
    EXPECT_EQ(EnumNames(reader.handle()), expected);
  }
}

// h = h * 37 + b, computed here on its own; the chain is its low 8 bits.
uint32_t TestNameHash(const std::string& name) {
  // Unsigned 32-bit arithmetic wraps modulo 2^32. Example: "b7" is 98*37 + 55 = 3681, and 3681 mod
  // 256 = 97, the chain of "a".
  uint32_t h = 0;
  for (unsigned char b : name) h = h * 37 + b;
  return h;
}

// A name with the prefix whose hash falls into chain 97 ("a"'s chain): its
// last byte is chosen for that, and a NUL would end it, so a filler byte
// goes before it where needed.
std::string NameInChain97(std::string prefix) {
  for (;;) {
    // The chain of prefix + c is (h*37 + c) mod 256, so c = 97 - h*37 mod 256, and the cast to
    // unsigned char does the mod. If that gives 0, an 'x' is appended and the byte is computed
    // again from the longer prefix.
    const unsigned char last = static_cast<unsigned char>(97 - TestNameHash(prefix) * 37);
    if (last != 0) return prefix + static_cast<char>(last);
    prefix += 'x';
  }
}

// 100,000 entries: ordinary names, names that all share one of the 256
// chains, pairs whose whole 32-bit hash is equal, and repeated names later
// in the index. Every name is found as its first entry, a name that is
// absent is not found even where its hash is taken, and enumeration still
// walks chains 0 to 255, each in index order.
TEST(QarLookup, HundredThousandItemsIncludingCollidingNames) {
  // Entry i gets data offset i below, so a found entry reveals its position in the index.
  std::vector<std::string> names;
  for (int i = 0; i < 50000; ++i)
    names.push_back("dir" + std::to_string(i % 97) + "/file" + std::to_string(i));
  // These 40000 names all fall in chain 97, so a lookup there walks a long chain.
  for (int i = 0; i < 40000; ++i) names.push_back(NameInChain97("c/" + std::to_string(i)));
  // "bA" and "af" have the same 32-bit hash, and so does every pair of
  // names that only differs in such a prefix.
  for (int i = 0; i < 4000; ++i) {
    // "bA" hashes to 98*37 + 65 = 3691 and "af" to 97*37 + 102 = 3691. Equal states stay equal
    // after the same suffix, so each pair collides in all 32 bits and only a byte compare tells
    // them apart.
    names.push_back("bA" + std::to_string(i));
    names.push_back("af" + std::to_string(i));
  }
  ASSERT_EQ(TestNameHash("bA0"), TestNameHash("af0"));
  const size_t distinct = names.size();
  // i*49 is at most 97951, below the 98000 distinct names, so each repeat copies a name placed
  // earlier. Lookup must still return that earlier entry.
  for (size_t i = 0; i < 2000; ++i) names.push_back(names[i * 49]);  // repeats, found second
  ASSERT_EQ(names.size(), 100000u);

  std::string entries;
  for (size_t i = 0; i < names.size(); ++i)
    entries += Entry(static_cast<uint32_t>(i), 1, 0644, names[i]);
  ScratchDir dir;
  std::string path = dir / "big.qar";
  WriteFile(path, IndexFirst(entries));
  QarArchive* archive = qar_open(path.c_str());
  ASSERT_NE(archive, nullptr);

  for (size_t i = 0; i < distinct; ++i) {
    const QarItem_* item = qar_find_item(archive, names[i].c_str());
    ASSERT_NE(item, nullptr) << names[i];
    // The data offset holds the entry's index position: the first one wins.
    ASSERT_EQ(item->data_offset, i) << names[i];
    ASSERT_STREQ(item->item_name, names[i].c_str());
  }
  for (const std::string& absent :
       {std::string("bA4000"), std::string("af4000"), std::string("Af0"), NameInChain97("c/40000"),
        std::string("dir0/file50000")}) {
    // NameInChain97("c/40000") lands in the crowded chain 97, one past the stored range.
    // "dir0/file50000" lies one past the generated file numbers.
    EXPECT_EQ(qar_find_item(archive, absent.c_str()), nullptr) << absent;
  }

  // stable_sort by chain keeps index order within each chain, the repeats included. That is the
  // walk order the test expects from the reader.
  std::vector<std::string> expected = names;
  std::stable_sort(expected.begin(), expected.end(),
                   [](const std::string& a, const std::string& b) {
                     return (TestNameHash(a) & 0xFF) < (TestNameHash(b) & 0xFF);
                   });
  EXPECT_EQ(EnumNames(archive), expected);
  qar_close(archive);
}

TEST(QarLookup, NamesAreExactBytes) {
  ScratchDir dir;
  std::string path = dir / "a.qar";
  WriteArchive(path, {{"update.manifest", "m"}, {"dir/file", "f"}});
  ArchiveReader reader;
  ASSERT_EQ(reader.Open(path.c_str()), 0);
  for (const char* name : {"Update.manifest", "UPDATE.MANIFEST", "update.manifest ", "dir//file",
                           "./dir/file", "dir", ""}) {
    EXPECT_EQ(qar_find_item(reader.handle(), name), nullptr) << name;
    int rv = -1;
    ExtractToString(reader, name, &rv);
    EXPECT_EQ(rv, kErrRead) << name;
    EXPECT_EQ(reader.ExtractFile(name, (dir / "never").c_str()), kErrRead) << name;
    EXPECT_FALSE(qup_test::Exists(dir / "never"));
  }
}

TEST(QarEnum, VisitorResultStopsTheWalk) {
  ScratchDir dir;
  std::string path = dir / "a.qar";
  WriteArchive(path, {{"a", "1"}, {"b", "2"}, {"c", "3"}});
  QarArchive* archive = qar_open(path.c_str());
  ASSERT_NE(archive, nullptr);
  int calls = 0;
  // A non-zero visitor result ends the walk and becomes the return value of qar_enum_items.
  // Returning 42 on the second call checks both.
  auto stopAtSecond = [](QarArchive*, const QarItem_*, void* closure) -> int {
    int* n = static_cast<int*>(closure);
    return ++*n == 2 ? 42 : 0;
  };
  EXPECT_EQ(qar_enum_items(archive, stopAtSecond, &calls), 42);
  EXPECT_EQ(calls, 2);
  qar_close(archive);
}

TEST(QarRead, RawBytesAndBounds) {
  ScratchDir dir;
  std::string path = dir / "a.qar";
  std::string stored = "0123456789";
  // The item lies at the end of the file, so a longer length reads short.
  const uint32_t at = 8 + 4 + 17 + 17;
  WriteFile(path, IndexFirst(Entry(at, 10, 0, "item") + Entry(at, 15, 0, "long"), stored));
  QarArchive* archive = qar_open(path.c_str());
  ASSERT_NE(archive, nullptr);
  const QarItem_* item = qar_find_item(archive, "item");
  const QarItem_* longItem = qar_find_item(archive, "long");
  ASSERT_NE(item, nullptr);
  ASSERT_NE(longItem, nullptr);
  char buf[32];
  // qar_read takes an offset within the item and returns the number of bytes read, limited by the
  // item length. It returns 0 exactly at the end (offset 10), and -1 past the end or for a
  // negative offset.
  EXPECT_EQ(qar_read(archive, item, 0, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  EXPECT_EQ(qar_read(archive, item, 7, buf, 32), 3);
  EXPECT_EQ(std::string(buf, 3), "789");
  EXPECT_EQ(qar_read(archive, item, 2, buf, 3), 3) << "calls need not follow one another";
  EXPECT_EQ(std::string(buf, 3), "234");
  EXPECT_EQ(qar_read(archive, item, 10, buf, 32), 0);
  EXPECT_EQ(qar_read(archive, item, 11, buf, 32), -1);
  EXPECT_EQ(qar_read(archive, item, -1, buf, 32), -1);
  // long claims 15 bytes, but the file ends 10 bytes into it. From offset 5 only 5 bytes remain,
  // and from 10 or 15 the result is 0, not -1.
  EXPECT_EQ(qar_read(archive, longItem, 5, buf, 32), 5) << "short at end of file";
  EXPECT_EQ(qar_read(archive, longItem, 10, buf, 32), 0) << "nothing left in the file";
  EXPECT_EQ(qar_read(archive, longItem, 15, buf, 32), 0);
  qar_close(archive);
}

TEST(QarRead, OffsetsAndLengthsOf2To31AreUnreadable) {
  ScratchDir dir;
  std::string path = dir / "a.qar";
  // An offset of 2^31 or a length of 2^31 or more makes raw reads return -1. Extraction of such an
  // item gives kErrRead and no output.
  WriteFile(path,
            IndexFirst(Entry(0x80000000u, 10, 0644, "far") + Entry(8, 0x80000000u, 0644, "huge") +
                       Entry(8, 0xFFFFFFFFu, 0644, "max")));
  ArchiveReader reader;
  ASSERT_EQ(reader.Open(path.c_str()), 0);
  char buf[16];
  for (const char* name : {"far", "huge", "max"}) {
    const QarItem_* item = qar_find_item(reader.handle(), name);
    ASSERT_NE(item, nullptr) << name;
    EXPECT_EQ(qar_read(reader.handle(), item, 0, buf, sizeof buf), -1) << name;
    int rv = -1;
    EXPECT_EQ(ExtractToString(reader, name, &rv), "") << name;
    EXPECT_EQ(rv, kErrRead) << name;
  }
}

TEST(Extract, ContentsOfManySizes) {
  ScratchDir dir;
  std::string path = dir / "a.qar";
  // 8191, 8192 and 8193 sit around the 8192-byte chunk size named above Noise. The noise and words
  // items span many chunks.
  std::vector<ArchiveItem> items = {
      {"empty", ""},
      {"one", "x"},
      {"8191", Words(8191)},
      {"8192", Words(8192)},
      {"8193", Words(8193)},
      {"noise", Noise(100000)},
      {"words", Words(1000000)},
  };
  WriteArchive(path, items);
  ArchiveReader reader;
  ASSERT_EQ(reader.Open(path.c_str()), 0);
  for (const ArchiveItem& item : items) {
    int rv = -1;
    std::string out = ExtractToString(reader, item.name.c_str(), &rv);
    EXPECT_EQ(rv, 0) << item.name;
    EXPECT_TRUE(out == item.data) << item.name << ": " << out.size() << " bytes";
  }
}

// The reader takes a descriptor over wherever it stands, reads from the
// start, and closes it with the archive.
TEST(Reader, OpenDescriptorReadsFromTheStartAndOwnsIt) {
  ScratchDir dir;
  std::string path = dir / "a.qar";
  WriteArchive(path, {{"first", Words(5000)}, {"second", Noise(70000)}});
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The descriptor is left at the end of the file, so a reader that read from the current position
  // would see nothing.
  ASSERT_GT(lseek(fd, 0, SEEK_END), 0);
  ArchiveReader reader;
  ASSERT_EQ(reader.OpenDescriptor(fd), 0);
  // The path no longer matters: the open file does.
  ASSERT_EQ(unlink(path.c_str()), 0);
  int rv = -1;
  EXPECT_TRUE(ExtractToString(reader, "second", &rv) == Noise(70000));
  EXPECT_EQ(rv, 0);
  EXPECT_TRUE(ExtractToString(reader, "first", &rv) == Words(5000));
  reader.Close();
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "descriptor left open";
  EXPECT_EQ(reader.OpenDescriptor(-1), kErrRead);
}

TEST(Extract, ToFileWithModeUnderUmask) {
  ScratchDir dir;
  std::string path = dir / "a.qar";
  WriteArchive(path, {{"exe", "#!/bin/sh\n", 0755},
                      {"open", "data", 0666},
                      {"secret", "s", 0600},
                      {"empty", "", 0640}});
  ArchiveReader reader;
  ASSERT_EQ(reader.Open(path.c_str()), 0);
  // umask is process-wide, so it is restored right after the extractions. With 022, 0666 becomes
  // 0644, while 0755 and 0600 stay as they are.
  mode_t old = umask(022);
  EXPECT_EQ(reader.ExtractFile("exe", (dir / "exe").c_str()), 0);
  EXPECT_EQ(reader.ExtractFile("open", (dir / "open").c_str()), 0);
  EXPECT_EQ(reader.ExtractFile("secret", (dir / "secret").c_str()), 0);
  EXPECT_EQ(reader.ExtractFile("empty", (dir / "empty").c_str()), 0);
  umask(old);
  EXPECT_EQ(ReadFile(dir / "exe"), "#!/bin/sh\n");
  EXPECT_EQ(qup_test::ModeOf(dir / "exe"), 0755);
  EXPECT_EQ(ReadFile(dir / "open"), "data");
  EXPECT_EQ(qup_test::ModeOf(dir / "open"), 0644);
  EXPECT_EQ(qup_test::ModeOf(dir / "secret"), 0600);
  bool ok = false;
  EXPECT_EQ(ReadFile(dir / "empty", &ok), "");
  EXPECT_TRUE(ok);

  // An existing file is truncated, keeping its own mode.
  WriteFile(dir / "old", std::string(50000, 'o'), 0600);
  // old held 50000 bytes, so reading back only "data" shows that the file was truncated before
  // writing.
  EXPECT_EQ(reader.ExtractFile("open", (dir / "old").c_str()), 0);
  EXPECT_EQ(ReadFile(dir / "old"), "data");

  // Failing to create the output, in a missing directory or over a directory, is kErrWrite. An
  // item that is not in the archive is kErrRead.
  EXPECT_EQ(reader.ExtractFile("open", (dir / "no/such/dir/f").c_str()), kErrWrite);
  EXPECT_EQ(reader.ExtractFile("open", dir.path().c_str()), kErrWrite) << "a directory";
}

TEST(Extract, DamagedItems) {
  ScratchDir dir;
  std::string path = dir / "a.qar";
  // Compressing at level 1 gives bzip2 its smallest blocks, so the 300000 noisy bytes span several
  // blocks and a cut stream still holds whole ones to decode.
  std::string stream = Compress(Words(200000));
  std::string noisy = Compress(Noise(300000), 1);
  std::string flipped = stream;
  // XOR with 0x55 changes four bits in the middle of the stream. The test expects kErrBadData for
  // this.
  flipped[flipped.size() / 2] ^= 0x55;
  QarWriter w;
  ASSERT_EQ(w.Create(path.c_str()), 0);
  ASSERT_EQ(w.AddRaw("zero", "", 0, 0644), 0);
  ASSERT_EQ(w.AddRaw("plain", "this is not bzip2 at all", 24, 0644), 0);
  // BZh0 is a bzip2 header whose block-size digit lies outside 1 to 9.
  ASSERT_EQ(w.AddRaw("bad header", "BZh0xxxxxxxxxxxxxxx", 19, 0644), 0);
  ASSERT_EQ(w.AddRaw("flipped", flipped.data(), flipped.size(), 0644), 0);
  // Stored length shorter than the stream, with more archive bytes after it.
  ASSERT_EQ(w.AddRaw("cut", noisy.data(), noisy.size() * 2 / 3, 0644), 0);
  ASSERT_EQ(w.AddRaw("cut tiny", stream.data(), 5, 0644), 0);
  ASSERT_EQ(w.AddRaw("padding", std::string(20000, 'p').data(), 20000, 0644), 0);
  // Bytes after the end of the stream, in the same and in later chunks.
  std::string trailing = stream + std::string(20000, '\x42');
  ASSERT_EQ(w.AddRaw("trailing", trailing.data(), trailing.size(), 0644), 0);
  ASSERT_EQ(w.Finish(), 0);

  ArchiveReader reader;
  ASSERT_EQ(reader.Open(path.c_str()), 0);
  // Damaged or non-bzip2 bytes give kErrBadData. A stream that runs out of stored bytes before its
  // end gives kErrRead. Bytes after a complete stream are ignored.
  struct Case {
    const char* name;
    int rv;
  } cases[] = {{"zero", kErrBadData},    {"plain", kErrBadData}, {"bad header", kErrBadData},
               {"flipped", kErrBadData}, {"cut", kErrRead},      {"cut tiny", kErrRead},
               {"trailing", 0}};
  for (const Case& c : cases) {
    int rv = -1;
    std::string out = ExtractToString(reader, c.name, &rv);
    EXPECT_EQ(rv, c.rv) << c.name;
    if (c.rv == 0) {
      EXPECT_TRUE(out == Words(200000)) << c.name;
    }
  }
  // What the complete blocks of a cut stream give is written before the failure.
  int rv = -1;
  std::string out = ExtractToString(reader, "cut", &rv);
  // Compared as a prefix: the output up to the failure matches the original noise byte for byte.
  EXPECT_GT(out.size(), 0u);
  EXPECT_LT(out.size(), 300000u);
  EXPECT_TRUE(Noise(300000).compare(0, out.size(), out) == 0);

  // A zero-length item leaves an empty file behind.
  EXPECT_EQ(reader.ExtractFile("zero", (dir / "zero").c_str()), kErrBadData);
  bool ok = false;
  EXPECT_EQ(ReadFile(dir / "zero", &ok), "");
  EXPECT_TRUE(ok);
  // The archive stays usable after failures.
  EXPECT_EQ(ExtractToString(reader, "trailing", &rv).size(), 200000u);
  EXPECT_EQ(rv, 0);
}

TEST(Extract, StreamCutByTheEndOfTheFile) {
  ScratchDir dir;
  std::string path = dir / "a.qar";
  std::string data = Noise(300000);
  std::string stream = Compress(data, 1);
  // The index comes first, so the file can end inside the item.
  std::string entries = Entry(8 + 4 + 17, static_cast<uint32_t>(stream.size()), 0644, "item");
  // 29 is the 12-byte header plus the 17-byte entry. The file holds only two thirds of the stream,
  // so the reader meets end of file inside the item, returns kErrRead and keeps what it decoded
  // before.
  WriteFile(path, IndexFirst(entries, stream.substr(0, stream.size() * 2 / 3)));
  ArchiveReader reader;
  ASSERT_EQ(reader.Open(path.c_str()), 0);
  int rv = -1;
  std::string out = ExtractToString(reader, "item", &rv);
  EXPECT_EQ(rv, kErrRead);
  EXPECT_GT(out.size(), 0u);
  EXPECT_TRUE(data.compare(0, out.size(), out) == 0);
}

TEST(Extract, StreamStaysOpenAndPositioned) {
  ScratchDir dir;
  std::string path = dir / "a.qar";
  std::string data = Words(20000);
  WriteArchive(path, {{"item", data}});
  ArchiveReader reader;
  ASSERT_EQ(reader.Open(path.c_str()), 0);
  std::string outPath = dir / "out";
  FILE* f = fopen(outPath.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fputs("head:", f);
  EXPECT_EQ(reader.ExtractFileToStream("item", f), 0);
  // Extraction writes at the stream's current position after "head:" and leaves the stream there,
  // so the second extraction appends.
  EXPECT_EQ(ftell(f), static_cast<long>(5 + data.size()));
  EXPECT_EQ(reader.ExtractFileToStream("item", f), 0);
  EXPECT_EQ(fputs(":tail", f), 1) << "stream still open";
  EXPECT_EQ(fclose(f), 0);
  EXPECT_EQ(ReadFile(outPath), "head:" + data + data + ":tail");
}

TEST(Extract, WriteFailure) {
  ScratchDir dir;
  std::string path = dir / "a.qar";
  WriteArchive(path, {{"item", Words(50000)}});
  WriteFile(dir / "ro", "");
  ArchiveReader reader;
  ASSERT_EQ(reader.Open(path.c_str()), 0);
  // A stream opened read-only takes no writes, so extraction fails with kErrWrite. Closing the
  // stream stays the caller's job.
  FILE* f = fopen((dir / "ro").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(reader.ExtractFileToStream("item", f), kErrWrite);
  fclose(f);
}

TEST(Reader, OpenTwiceAndCloseTwice) {
  ScratchDir dir;
  std::string first = dir / "first.qar";
  std::string second = dir / "second.qar";
  WriteArchive(first, {{"one", "1"}});
  WriteArchive(second, {{"two", "2"}});
  ArchiveReader reader;
  EXPECT_EQ(reader.handle(), nullptr);
  int rv = -1;
  // Before any Open, both extraction paths fail with kErrRead.
  ExtractToString(reader, "one", &rv);
  EXPECT_EQ(rv, kErrRead) << "nothing open";
  EXPECT_EQ(reader.ExtractFile("one", (dir / "x").c_str()), kErrRead);
  ASSERT_EQ(reader.Open(first.c_str()), 0);
  // Opening a second archive replaces the first, so "one" is no longer found.
  ASSERT_EQ(reader.Open(second.c_str()), 0);
  EXPECT_EQ(qar_find_item(reader.handle(), "one"), nullptr);
  EXPECT_EQ(ExtractToString(reader, "two", &rv), "2");
  EXPECT_EQ(rv, 0);
  // A failed open leaves the reader closed.
  EXPECT_EQ(reader.Open((dir / "missing").c_str()), kErrRead);
  EXPECT_EQ(reader.handle(), nullptr);
  ASSERT_EQ(reader.Open(first.c_str()), 0);
  reader.Close();
  EXPECT_EQ(reader.handle(), nullptr);
  reader.Close();
  EXPECT_EQ(reader.handle(), nullptr);
}

// The writer puts the index last, so no proper prefix of its archive opens.
TEST(Truncation, EveryPrefixOfAWrittenArchiveIsRefused) {
  ScratchDir dir;
  std::string full = dir / "full.qar";
  WriteArchive(full, {{"update.manifest", "add \"a\"\n"}, {"a", Words(3000)}, {"b", ""}});
  std::string bytes = ReadFile(full);
  std::string path = dir / "cut.qar";
  WriteFile(path, bytes);
  // len counts down from size - 1 to 0, covering every proper prefix, the empty file included.
  for (size_t len = bytes.size(); len-- > 0;) {
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(len)), 0);
    ArchiveReader reader;
    EXPECT_EQ(reader.Open(path.c_str()), kErrRead) << len;
  }
  ArchiveReader reader;
  EXPECT_EQ(reader.Open(full.c_str()), 0);
}

// Closure for ExtractAndCheck: the reader that extracts, the expected items, and how many of them
// came out whole.
struct WalkResult {
  ArchiveReader* reader;
  const std::vector<ArchiveItem>* items;
  size_t extracted = 0;
};

int ExtractAndCheck(QarArchive*, const QarItem_* item, void* closure) {
  WalkResult* walk = static_cast<WalkResult*>(closure);
  char* buf = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&buf, &size);
  EXPECT_NE(f, nullptr);
  if (!f) return 1;
  // Extraction by the item pointer that the walk hands over, so entries with equal or empty names
  // are each reached.
  int rv = walk->reader->ExtractItemToStream(item, f);
  fclose(f);
  std::string out(buf, size);
  free(buf);
  EXPECT_TRUE(rv == 0 || rv == kErrRead || rv == kErrBadData) << rv;
  // Any of the three results is allowed for a cut file, but partial output must be a prefix of the
  // item's data. Only full successes are counted.
  for (const ArchiveItem& want : *walk->items) {
    if (want.name != item->item_name) continue;
    if (rv == 0) {
      EXPECT_TRUE(out == want.data) << want.name;
      ++walk->extracted;
    } else {
      EXPECT_TRUE(want.data.compare(0, out.size(), out) == 0) << want.name;
    }
  }
  return 0;
}

// With the index first, prefixes open and end inside items.
TEST(Truncation, EveryPrefixOfAnIndexFirstArchive) {
  ScratchDir dir;
  std::vector<ArchiveItem> items = {
      {"first", Words(1200)}, {"", ""}, {"noise", Noise(700)}, {"last", "tail"}};
  std::vector<std::string> streams;
  std::string entries;
  size_t indexBytes = 0;
  // Each entry takes 13 bytes plus its name, so data starts at 12 + indexBytes. For names of 5, 0,
  // 5 and 4 bytes that is 12 + 66 = 78.
  for (const ArchiveItem& item : items) indexBytes += 13 + item.name.size();
  uint32_t offset = static_cast<uint32_t>(12 + indexBytes);
  std::string data;
  for (const ArchiveItem& item : items) {
    std::string s = Compress(item.data, 1);
    entries += Entry(offset, static_cast<uint32_t>(s.size()), 0644, item.name);
    offset += static_cast<uint32_t>(s.size());
    data += s;
  }
  std::string bytes = IndexFirst(entries, data);
  std::string path = dir / "cut.qar";
  WriteFile(path, bytes);
  // A prefix shorter than 12 + indexBytes loses part of the index and is refused. So the number
  // that open is the number of data bytes plus one.
  size_t opened = 0;
  // len starts at bytes.size(), the whole file, and goes down to 0.
  for (size_t len = bytes.size() + 1; len-- > 0;) {
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(len)), 0);
    ArchiveReader reader;
    int rv = reader.Open(path.c_str());
    ASSERT_TRUE(rv == 0 || rv == kErrRead) << len;
    if (rv != 0) continue;
    ++opened;
    WalkResult walk{&reader, &items};
    EXPECT_EQ(qar_enum_items(reader.handle(), ExtractAndCheck, &walk), 0);
    if (len == bytes.size()) {
      EXPECT_EQ(walk.extracted, items.size());
    }
  }
  EXPECT_EQ(opened, data.size() + 1) << "every prefix holding the whole index opens";
}

TEST(Writer, RefusesArchivesTheReaderCannotOpen) {
  ScratchDir dir;
  {
    QarWriter w;
    ASSERT_EQ(w.Create((dir / "none.qar").c_str()), 0);
    // With no items the index would have size 0, which the reader refuses. Finish fails, and the
    // Exists check below shows that the file is removed.
    EXPECT_EQ(w.Finish(), kErrWrite) << "no items: an index of size 0";
  }
  EXPECT_FALSE(qup_test::Exists(dir / "none.qar"));
  {
    QarWriter w;
    ASSERT_EQ(w.Create((dir / "empty-last.qar").c_str()), 0);
    ASSERT_EQ(w.AddBuffer("x", "1", 1, 0644), 0);
    // With an empty name as the last entry, Finish fails and the file is removed.
    ASSERT_EQ(w.AddBuffer("", "2", 1, 0644), 0);
    EXPECT_EQ(w.Finish(), kErrWrite) << "an empty name last";
  }
  EXPECT_FALSE(qup_test::Exists(dir / "empty-last.qar"));
  // An empty name followed by another item is fine.
  WriteArchive(dir / "ok.qar", {{"", "2"}, {"x", "1"}});
  ArchiveReader reader;
  ASSERT_EQ(reader.Open((dir / "ok.qar").c_str()), 0);
  int rv = -1;
  // An empty name that is not last is stored and looked up like any other.
  EXPECT_EQ(ExtractToString(reader, "", &rv), "2");
  EXPECT_EQ(rv, 0);
}

}  // namespace
