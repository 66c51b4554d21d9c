/*
 * Checks the patch reader and applier, QBS_ReadHeader and QBS_ApplyPatch, on patches built by
 * qbs_build_patch. Such a patch is a 32-byte header of magic and big-endian lengths, then 12-byte
 * control triples, a diff block and an extra block. Most tests go through RunPatch, which writes
 * the patch to a scratch file, reads the header and applies the rest only when the header is
 * accepted. Others decode the header with HeaderOf and feed the blocks through a pipe or an odd
 * descriptor. A replacement write() caps writes to one chosen descriptor, and GeneratePatch yields
 * large random patches with the destination they must produce.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "common/crc32.h"
#include "common/errors.h"
#include "patch/bspatch.h"
#include "testutil.h"
#include "tools/writers/qbs_write.h"

// Partial writes on demand: while sShortWriteFd names a descriptor, every
// write to it (from the code under test, through this definition, which
// takes the place of the C library's) moves at most sShortWriteMax bytes.
static int sShortWriteFd = -1;
static size_t sShortWriteMax = 0;
static long sShortWrites = 0;
static size_t sLargestWrite = 0;  // the most bytes one call asked for
// Goes to the kernel through syscall(SYS_write), because calling write here would recurse into
// this definition. While sShortWriteFd is -1 no descriptor matches, so every other write in the
// process, the tests' own pipe writes included, passes through unchanged.
extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  if (fd == sShortWriteFd && n > sLargestWrite) sLargestWrite = n;
  // The caller gets a short count, as the kernel may give, and must send the rest itself: with a
  // cap of 1000, a request of 65536 bytes moves 1000 and returns 1000.
  if (fd == sShortWriteFd && n > sShortWriteMax) {
    ++sShortWrites;
    n = sShortWriteMax;
  }
  return syscall(SYS_write, fd, buf, n);
}

namespace {

using qup_test::ReadFile;
using qup_test::ScratchDir;
using qup_test::WriteFile;

// Byte offsets of big-endian 32-bit header fields. The magic fills bytes 0 to 7 and the source CRC
// sits at 12, so the header ends at 32, where the control block starts.
const size_t kSourceLengthAt = 8;
const size_t kDestLengthAt = 16;
const size_t kControlLengthAt = 20;
const size_t kDiffLengthAt = 24;
const size_t kExtraLengthAt = 28;

// Stores v most significant byte first, so 0x01020304 at offset 20 becomes the bytes 01 02 03 04
// at 20 to 23. The string must already hold at + 4 bytes.
void SetBE32(std::string* s, size_t at, uint32_t v) {
  (*s)[at] = static_cast<char>(v >> 24);
  (*s)[at + 1] = static_cast<char>(v >> 16);
  (*s)[at + 2] = static_cast<char>(v >> 8);
  (*s)[at + 3] = static_cast<char>(v);
}

uint32_t GetBE32(const std::string& s, size_t at) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data()) + at;
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Puts 0 in the destination length field; DestinationLengthFieldIsNotConsulted shows that this
// field does not change the result.
std::string Patch(const std::string& source, const std::vector<QbsTriple>& triples,
                  const std::string& diff, const std::string& extra) {
  return qbs_build_patch(source, 0, triples, diff, extra);
}

// Inserts bytes at the end of the control block and counts them in its length.
std::string WithControlRemainder(std::string patch, size_t n) {
  // 32 + control is just past the last triple and before the diff block. The filler is 0x01, so a
  // 12-byte insertion reads as one more triple whose counts are all 0x01010101.
  const uint32_t control = GetBE32(patch, kControlLengthAt);
  patch.insert(32 + control, std::string(n, '\x01'));
  SetBE32(&patch, kControlLengthAt, static_cast<uint32_t>(control + n));
  return patch;
}

struct Outcome {
  int header = -1;
  int apply = -1;  // -1: not called because the header was refused
  std::string dest;
};

// Runs both operations as the patch action does: a patch file read from its
// start and a freshly created destination file.
Outcome RunPatch(const std::string& source, const std::string& patch) {
  ScratchDir dir;
  WriteFile(dir / "p", patch);
  Outcome out;
  const int patchfd = open((dir / "p").c_str(), O_RDONLY);
  EXPECT_GE(patchfd, 0);
  QBSPatchHeader_ header;
  out.header = QBS_ReadHeader(patchfd, &header);
  if (out.header == 0) {
    // The applier reads from the descriptor's current position, so the header reader must leave it
    // at the control block.
    EXPECT_EQ(lseek(patchfd, 0, SEEK_CUR), 32);
    EXPECT_EQ(header.source_length, source.size());
    std::vector<unsigned char> src(source.begin(), source.end());
    const int destfd = open((dir / "d").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(destfd, 0);
    out.apply = QBS_ApplyPatch(&header, patchfd, src.data(), destfd);
    close(destfd);
    out.dest = ReadFile(dir / "d");
  }
  close(patchfd);
  return out;
}

// A triple {x, y, z} adds x diff bytes to x source bytes, copies y extra bytes, then moves the
// source position by z. In "diff then extra", a+1, b+1 and c+1 give "bcd" and "XY" follows; in
// wrap-around, 0xC8 + 0x64 = 300 is stored as 300 - 256 = 0x2C. A seek may reach the source's end
// (4 for "abcd") but not 5 or -1, and a failing case keeps what earlier steps wrote.
TEST(Patch, TableOfCases) {
  const std::string z2(2, '\0');
  struct Case {
    const char* name;
    std::string source;
    std::string patch;
    int header;
    int apply;
    std::string dest;
  } cases[] = {
      {"empty patch", "abc", Patch("abc", {}, "", ""), 0, 0, ""},
      {"triple 0,0,0", "abc", Patch("abc", {{0, 0, 0}}, "", ""), 0, 0, ""},
      {"copy", "hello world", Patch("hello world", {{11, 0, 0}}, std::string(11, '\0'), ""), 0, 0,
       "hello world"},
      {"diff then extra", "abcd", Patch("abcd", {{3, 2, 1}}, std::string("\x01\x01\x01", 3), "XY"),
       0, 0, "bcdXY"},
      {"wrap-around addition", "\xC8", Patch("\xC8", {{1, 0, 0}}, "\x64", ""), 0, 0, "\x2C"},
      {"seek to the end", "abcd", Patch("abcd", {{2, 1, 2}, {0, 1, 0}}, z2, "XY"), 0, 0, "abXY"},
      {"seek one past the end", "abcd", Patch("abcd", {{2, 0, 3}, {0, 1, 0}}, z2, "X"), 0,
       kErrBadData, "ab"},
      {"seek to -1", "abcd", Patch("abcd", {{2, 1, -3}, {0, 1, 0}}, z2, "XY"), 0, kErrBadData,
       "abX"},
      {"seek back re-reads", "abcd",
       Patch("abcd", {{2, 0, -2}, {2, 0, 0}}, std::string("\0\0\x01\x01", 4), ""), 0, 0, "abbc"},
      {"seek from the end back to 0", "ab",
       Patch("ab", {{2, 0, -2}, {1, 0, 0}}, std::string(3, '\0'), ""), 0, 0, "aba"},
      {"diff count one past the source", "abcd",
       Patch("abcd", {{2, 1, 0}, {3, 0, 0}}, std::string(5, '\0'), "X"), 0, kErrBadData, "abX"},
      {"diff count past the diff block", "abcd", Patch("abcd", {{1, 0, 0}, {2, 0, 0}}, z2, ""), 0,
       kErrBadData, "a"},
      {"extra count past the extra block", "abcd", Patch("abcd", {{2, 3, 0}}, z2, "XY"), 0,
       kErrBadData, "ab"},
      {"leftover diff and extra ignored", "abcd",
       Patch("abcd", {{1, 1, 0}}, std::string(3, '\0'), "XYZ"), 0, 0, "aX"},
      {"empty source", "", Patch("", {{0, 2, 0}}, "", "XY"), 0, 0, "XY"},
      {"diff count on an empty source", "", Patch("", {{1, 0, 0}}, std::string(1, '\0'), ""), 0,
       kErrBadData, ""},
      {"file one byte long", "abc", Patch("abc", {{0, 1, 0}}, "", "X") + "!", kErrBadData, -1, ""},
  };
  for (const Case& c : cases) {
    const Outcome got = RunPatch(c.source, c.patch);
    EXPECT_EQ(got.header, c.header) << c.name;
    EXPECT_EQ(got.apply, c.apply) << c.name;
    EXPECT_EQ(got.dest, c.dest) << c.name;
  }
}

// The field says 0, says 3 (short of the 4 bytes produced) or says the largest value, and the
// result is "abc!" each time.
TEST(Patch, DestinationLengthFieldIsNotConsulted) {
  for (uint32_t dest_length : {0u, 3u, 0xFFFFFFFFu}) {
    std::string patch = qbs_build_patch("abc", dest_length, {{3, 1, 0}}, std::string(3, '\0'), "!");
    const Outcome got = RunPatch("abc", patch);
    EXPECT_EQ(got.header, 0);
    EXPECT_EQ(got.apply, 0);
    EXPECT_EQ(got.dest, "abc!");
  }
}

// 0x01020304 has four different bytes, so a field read in the wrong byte order would come out as
// 0x04030201. A control length of 24 means two 12-byte triples.
TEST(Patch, HeaderFieldsConvertedToHostOrder) {
  const std::string source = "some source bytes";
  std::string patch =
      qbs_build_patch(source, 0x01020304u, {{1, 2, 0}, {0, 0, 0}}, "\x05\x06", "xyz");
  ScratchDir dir;
  WriteFile(dir / "p", patch);
  const int fd = open((dir / "p").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  QBSPatchHeader_ h;
  ASSERT_EQ(QBS_ReadHeader(fd, &h), 0);
  close(fd);
  EXPECT_EQ(memcmp(h.magic, "QBDIFF10", 8), 0);
  EXPECT_EQ(h.source_length, source.size());
  EXPECT_EQ(h.source_crc,
            crc32_buffer(reinterpret_cast<const unsigned char*>(source.data()), source.size()));
  EXPECT_EQ(h.dest_length, 0x01020304u);
  EXPECT_EQ(h.control_length, 24u);
  EXPECT_EQ(h.diff_length, 2u);
  EXPECT_EQ(h.extra_length, 3u);
}

// Without its last extra byte the file is one byte shorter than 32 plus the three block lengths;
// the table shows one byte too many is refused as well.
TEST(Patch, FileOneByteShort) {
  std::string patch = Patch("abc", {{0, 2, 0}}, "", "XY");
  patch.pop_back();
  EXPECT_EQ(RunPatch("abc", patch).header, kErrBadData);
}

TEST(Patch, BlockLengthsThatWrapAroundAreRefused) {
  // The file really holds a 4-byte extra block; the header's lengths add up to
  // 4 only modulo 2^32.
  std::string patch = Patch("abc", {}, "", "WXYZ");
  // 0 + 0xFFFFFFFF + 5 is 0x100000004, which a 32-bit sum would cut to 4, matching the real 4-byte
  // extra block; 0x80000000 twice plus 4 below wraps the same way.
  SetBE32(&patch, kDiffLengthAt, 0xFFFFFFFFu);
  SetBE32(&patch, kExtraLengthAt, 5);
  EXPECT_EQ(RunPatch("abc", patch).header, kErrBadData);

  std::string three = Patch("abc", {}, "", "WXYZ");
  SetBE32(&three, kControlLengthAt, 0x80000000u);
  SetBE32(&three, kDiffLengthAt, 0x80000000u);
  SetBE32(&three, kExtraLengthAt, 4);
  EXPECT_EQ(RunPatch("abc", three).header, kErrBadData);
}

TEST(Patch, EveryMagicByteMatters) {
  const std::string good = Patch("abc", {{3, 0, 0}}, std::string(3, '\0'), "");
  ASSERT_EQ(RunPatch("abc", good).apply, 0);
  // Flipping the lowest bit changes one byte at a time, so all 8 magic bytes must be compared; the
  // lower-case copy shows the comparison is case-sensitive.
  for (size_t i = 0; i < 8; ++i) {
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    EXPECT_EQ(RunPatch("abc", bad).header, kErrBadData) << "byte " << i;
  }
  std::string lower = good;
  memcpy(&lower[0], "qbdiff10", 8);
  EXPECT_EQ(RunPatch("abc", lower).header, kErrBadData);
}

TEST(Patch, ControlRemainderRefusedBeforeAnyWrite) {
  const std::string base = Patch("abcd", {{2, 1, 0}}, std::string(2, '\0'), "X");
  // 1 to 11 added bytes leave a control length that is no multiple of 12. The header is still
  // accepted, but the apply fails with the destination empty, so this check comes before any
  // triple runs.
  for (size_t n = 1; n < 12; ++n) {
    const Outcome got = RunPatch("abcd", WithControlRemainder(base, n));
    EXPECT_EQ(got.header, 0) << n;
    EXPECT_EQ(got.apply, kErrBadData) << n;
    EXPECT_EQ(got.dest, "") << n;
  }
  // A whole extra triple is no remainder: it is applied.
  const Outcome whole = RunPatch("abcd", WithControlRemainder(base, 12));
  EXPECT_EQ(whole.header, 0);
  EXPECT_EQ(whole.apply, kErrBadData);  // its diff count 0x01010101 runs past the source
  EXPECT_EQ(whole.dest, "abX");
}

TEST(Patch, ShortHeaderIsAReadError) {
  const std::string good = Patch("abc", {}, "", "");
  for (size_t len : {0, 1, 8, 31}) {
    EXPECT_EQ(RunPatch("abc", good.substr(0, len)).header, kErrRead) << len;
  }
  // Shortness wins over a wrong magic.
  EXPECT_EQ(RunPatch("abc", std::string(31, 'x')).header, kErrRead);
}

TEST(Patch, EveryPrefixOfAPatchIsRefusedByTheHeader) {
  const std::string good = Patch("abcdef", {{3, 2, 1}, {2, 1, -4}}, "\x01\x02\x03\x04\x05", "XYZ");
  ASSERT_EQ(RunPatch("abcdef", good).apply, 0);
  // Any prefix of at least 32 bytes holds a full header whose block lengths exceed what the file
  // holds, hence bad data rather than a read error.
  for (size_t len = 0; len < good.size(); ++len) {
    EXPECT_EQ(RunPatch("abcdef", good.substr(0, len)).header, len < 32 ? kErrRead : kErrBadData)
        << len;
  }
}

TEST(Patch, ReadErrorInTheHeader) {
  ScratchDir dir;
  const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  QBSPatchHeader_ h;
  EXPECT_EQ(QBS_ReadHeader(fd, &h), kErrRead);
  close(fd);
}

// Fills a header record as QBS_ReadHeader would, for calls that feed
// QBS_ApplyPatch from descriptors that are no plain patch file.
QBSPatchHeader_ HeaderOf(const std::string& patch) {
  QBSPatchHeader_ h;
  memcpy(h.magic, patch.data(), 8);
  h.source_length = GetBE32(patch, kSourceLengthAt);
  h.source_crc = GetBE32(patch, 12);
  h.dest_length = GetBE32(patch, kDestLengthAt);
  h.control_length = GetBE32(patch, kControlLengthAt);
  h.diff_length = GetBE32(patch, kDiffLengthAt);
  h.extra_length = GetBE32(patch, kExtraLengthAt);
  return h;
}

TEST(Patch, BlocksReadInManyPieces) {
  // A pipe hands the blocks over in small pieces: every read must ask for
  // what is still missing and place it behind the bytes already read.
  std::string source(4000, '\0');
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>(i * 7);
  std::string diff(3000, '\0');
  for (size_t i = 0; i < diff.size(); ++i) diff[i] = static_cast<char>(i % 3);
  const std::string extra(2000, 'e');
  // The first triple uses source 0 to 999 and seeks from 1000 to 1500. The second uses 1500 to
  // 3499 and ends at 3500 - 3000 = 500, still in range.
  const std::string patch = Patch(source, {{1000, 1000, 500}, {2000, 1000, -3000}}, diff, extra);
  const QBSPatchHeader_ h = HeaderOf(patch);

  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::thread writer([&] {
    // The patch is 32 + 24 + 3000 + 2000 = 5056 bytes, so 5024 bytes go out in 51 pieces of 97 and
    // one of 77. 97 divides none of the block lengths, so pieces straddle block boundaries.
    for (size_t at = 32; at < patch.size(); at += 97) {
      const size_t n = std::min<size_t>(97, patch.size() - at);
      ASSERT_EQ(write(p[1], patch.data() + at, n), static_cast<ssize_t>(n));
      usleep(100);
    }
    close(p[1]);
  });
  ScratchDir dir;
  const int destfd = open((dir / "d").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(destfd, 0);
  std::vector<unsigned char> src(source.begin(), source.end());
  EXPECT_EQ(QBS_ApplyPatch(&h, p[0], src.data(), destfd), 0);
  writer.join();
  close(p[0]);
  close(destfd);

  std::string want;
  for (size_t i = 0; i < 1000; ++i) want += static_cast<char>(source[i] + diff[i]);
  want += extra.substr(0, 1000);
  for (size_t i = 0; i < 2000; ++i) want += static_cast<char>(source[1500 + i] + diff[1000 + i]);
  want += extra.substr(1000, 1000);
  EXPECT_EQ(ReadFile(dir / "d"), want);
}

TEST(Patch, BlocksEndEarly) {
  // The descriptor ends before the blocks the header announces.
  const std::string patch = Patch("abc", {{3, 0, 0}}, std::string(3, '\0'), "");
  QBSPatchHeader_ h = HeaderOf(patch);
  // The file holds no extra bytes, yet the header claims 10, and the empty destination shows the
  // failure comes before any of the 3 copied bytes is written.
  h.extra_length = 10;
  ScratchDir dir;
  WriteFile(dir / "p", patch);
  const int patchfd = open((dir / "p").c_str(), O_RDONLY);
  ASSERT_EQ(lseek(patchfd, 32, SEEK_SET), 32);
  const int destfd = open((dir / "d").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  unsigned char src[] = {'a', 'b', 'c'};
  EXPECT_EQ(QBS_ApplyPatch(&h, patchfd, src, destfd), kErrBadData);
  close(patchfd);
  close(destfd);
  EXPECT_EQ(ReadFile(dir / "d"), "");
}

TEST(Patch, BlocksCannotBeRead) {
  const std::string patch = Patch("abc", {{3, 0, 0}}, std::string(3, '\0'), "");
  const QBSPatchHeader_ h = HeaderOf(patch);
  ScratchDir dir;
  WriteFile(dir / "p", patch);
  // Opened write-only, so every read fails: a read error, unlike the file that ends early above,
  // which is bad data.
  const int patchfd = open((dir / "p").c_str(), O_WRONLY);
  const int destfd = open((dir / "d").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  unsigned char src[] = {'a', 'b', 'c'};
  EXPECT_EQ(QBS_ApplyPatch(&h, patchfd, src, destfd), kErrRead);
  close(patchfd);
  close(destfd);
}

// Writes the patch, reads its header, and applies it to the descriptor given.
int ApplyTo(const std::string& source, const std::string& patch, int destfd) {
  ScratchDir dir;
  WriteFile(dir / "p", patch);
  const int patchfd = open((dir / "p").c_str(), O_RDONLY);
  QBSPatchHeader_ h;
  EXPECT_EQ(QBS_ReadHeader(patchfd, &h), 0);
  std::vector<unsigned char> src(source.begin(), source.end());
  const int r = QBS_ApplyPatch(&h, patchfd, src.data(), destfd);
  close(patchfd);
  return r;
}

TEST(Patch, WriteFailures) {
  ScratchDir dir;
  WriteFile(dir / "d", "");
  // Every write to a read-only descriptor fails. The first patch fails on diff output and the
  // second on extra output.
  const int readonly = open((dir / "d").c_str(), O_RDONLY);
  ASSERT_GE(readonly, 0);
  EXPECT_EQ(ApplyTo("abc", Patch("abc", {{3, 0, 0}}, std::string(3, '\0'), ""), readonly),
            kErrWrite);
  EXPECT_EQ(ApplyTo("abc", Patch("abc", {{0, 1, 0}}, "", "X"), readonly), kErrWrite);
  close(readonly);

  // A reader that went away: the write fails with EPIPE (SIGPIPE is ignored
  // here as the updater's worker would see it as a failed write).
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // With the read end closed the pipe has no reader, so the first write fails with EPIPE.
  close(p[0]);
  EXPECT_EQ(ApplyTo("abc", Patch("abc", {{3, 0, 0}}, std::string(3, '\0'), ""), p[1]), kErrWrite);
  close(p[1]);
  sigaction(SIGPIPE, &old, nullptr);
}

struct Generated {
  std::string source;
  std::string patch;
  std::string want;  // the destination by a straightforward reading of the format
};

// Many triples with all kinds of moves over a pseudo-random source.
Generated GeneratePatch(size_t source_size, int triple_count, uint32_t max_diff,
                        uint32_t max_extra) {
  Generated g;
  g.source.resize(source_size);
  uint32_t r = 12345;
  auto next = [&r] { return r = r * 1103515245u + 12345u; };
  for (char& c : g.source) c = static_cast<char>(next() >> 16);
  std::vector<QbsTriple> triples;
  std::string diff, extra;
  int64_t s = 0;
  for (int t = 0; t < triple_count; ++t) {
    const uint32_t x = next() % max_diff;
    if (s + x > static_cast<int64_t>(source_size)) break;
    const uint32_t y = next() % max_extra;
    for (uint32_t i = 0; i < x; ++i) {
      const char dbyte = static_cast<char>(next() >> 20);
      diff += dbyte;
      g.want += static_cast<char>(g.source[s + i] + dbyte);
    }
    for (uint32_t i = 0; i < y; ++i) extra += static_cast<char>('a' + (next() >> 28));
    g.want += extra.substr(extra.size() - y);
    const int64_t after = s + x;
    const int64_t target = static_cast<int64_t>(next() % (source_size + 1));
    // The seek is relative to the position after the diff bytes: from 1200 to a target of 300 it
    // is -900. Sources of a few megabytes keep it within int32_t.
    triples.push_back({x, y, static_cast<int32_t>(target - after)});
    s = target;
  }
  g.patch = Patch(g.source, triples, diff, extra);
  return g;
}

// Every write delivers only part of its bytes: the destination still comes
// out whole, written in large blocks rather than a write per triple.
TEST(Patch, PartialWritesAreContinued) {
  // Diff counts under 400 and extra counts under 300 keep each triple under 700 bytes, below the
  // 1000-byte cap, so only gathered output can be cut.
  const Generated g = GeneratePatch(1u << 20, 4000, 400, 300);
  ScratchDir dir;
  WriteFile(dir / "p", g.patch);
  const int patchfd = open((dir / "p").c_str(), O_RDONLY);
  ASSERT_GE(patchfd, 0);
  QBSPatchHeader_ h;
  ASSERT_EQ(QBS_ReadHeader(patchfd, &h), 0);
  const int destfd = open((dir / "d").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(destfd, 0);
  std::vector<unsigned char> src(g.source.begin(), g.source.end());
  sShortWriteFd = destfd;
  sShortWriteMax = 1000;
  sShortWrites = 0;
  sLargestWrite = 0;
  const int r = QBS_ApplyPatch(&h, patchfd, src.data(), destfd);
  // Cleared right after the call and before any other write, so nothing else in the process is
  // capped.
  sShortWriteFd = -1;
  close(destfd);
  close(patchfd);
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(ReadFile(dir / "d") == g.want);
  EXPECT_GT(sShortWrites, 0);
  // Triples make parts of at most 700 bytes; the writes gather many of them.
  EXPECT_GE(sLargestWrite, 64u * 1024);
}

// Small patches, and patches whose control, diff and extra blocks and whose
// destination are each several times larger than the buffers they pass
// through: read from a patch file (streamed) and from a pipe (read whole).
TEST(Patch, PatchesAgainstReference) {
  struct Case {
    size_t source_size;
    int triples;
    uint32_t max_diff;
    uint32_t max_extra;
  } cases[] = {
      {5000, 200, 40, 10},
      {3u << 20, 20000, 400, 300},
      {4u << 20, 3, 3u << 20, 3u << 20},
  };
  // The third case allows at most 3 triples, with diff and extra counts of up to 3 MiB against a 4
  // MiB source.
  for (const Case& c : cases) {
    const Generated g = GeneratePatch(c.source_size, c.triples, c.max_diff, c.max_extra);
    const Outcome got = RunPatch(g.source, g.patch);
    EXPECT_EQ(got.header, 0) << c.source_size;
    EXPECT_EQ(got.apply, 0) << c.source_size;
    EXPECT_TRUE(got.dest == g.want)
        << c.source_size << ": " << got.dest.size() << " bytes, want " << g.want.size();

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // One write carries the whole body and blocks until the applier drains the pipe, so it must
    // run on its own thread.
    std::thread writer([&] {
      ASSERT_EQ(write(p[1], g.patch.data() + 32, g.patch.size() - 32),
                static_cast<ssize_t>(g.patch.size() - 32));
      close(p[1]);
    });
    ScratchDir dir;
    const int destfd = open((dir / "d").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(destfd, 0);
    const QBSPatchHeader_ h = HeaderOf(g.patch);
    std::vector<unsigned char> src(g.source.begin(), g.source.end());
    EXPECT_EQ(QBS_ApplyPatch(&h, p[0], src.data(), destfd), 0);
    writer.join();
    close(p[0]);
    close(destfd);
    EXPECT_TRUE(ReadFile(dir / "d") == g.want) << "from a pipe, " << c.source_size;
  }
}

}  // namespace
