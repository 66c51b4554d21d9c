#include "tools/qbsdiff/qbsdiff.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "common/errors.h"
#include "patch/bspatch.h"
#include "testutil.h"
#include "tools/writers/qar_write.h"
#include "tools/writers/qbs_write.h"

namespace {

using qup_test::Exists;
using qup_test::ReadFile;
using qup_test::RunProgram;
using qup_test::RunResult;
using qup_test::ScratchDir;
using qup_test::WriteFile;

class Rng {
 public:
  explicit Rng(uint32_t seed) : mState(seed * 2654435761u + 1) {}
  uint32_t Next() {
    mState ^= mState << 13;
    mState ^= mState >> 17;
    mState ^= mState << 5;
    return mState;
  }
  std::string Bytes(size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(Next() >> 24);
    return s;
  }

 private:
  uint32_t mState;
};

void PutLE32(std::string* s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*s)[at + i] = static_cast<char>(v >> (8 * i));
}

// Something like machine code: short opcodes from a small alphabet, and
// 4-byte little-endian addresses into a data area. Relinking a new version
// moves the addresses, which is what the generator has to explain cheaply.
struct Code {
  std::string bytes;
  std::vector<size_t> address_at;
};
Code MakeCode(size_t n, uint32_t seed) {
  Rng rng(seed);
  Code c;
  static const char kOps[] = {'\x48', '\x89', '\x8b', '\xe8', '\xc3', '\x0f', '\x85', '\x31'};
  while (c.bytes.size() + 5 < n) {
    const uint32_t r = rng.Next();
    c.bytes += kOps[r % 8];
    if (r & 0x100) {
      c.address_at.push_back(c.bytes.size());
      c.bytes += std::string(4, '\0');
      PutLE32(&c.bytes, c.bytes.size() - 4, 0x400000 + (rng.Next() % 100000) * 8);
    }
  }
  c.bytes.resize(n, '\x90');
  return c;
}
// The same code with every address moved and a block inserted early on.
std::string Relink(const Code& c, uint32_t delta, const std::string& inserted, size_t at) {
  std::string out = c.bytes;
  for (size_t p : c.address_at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
      v |= static_cast<uint32_t>(static_cast<unsigned char>(out[p + i])) << (8 * i);
    PutLE32(&out, p, v + delta);
  }
  out.insert(at, inserted);
  return out;
}

uint32_t GetBE32(const std::string& s, size_t at) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data()) + at;
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Applies a patch file to old with the updater's own reader and applier.
std::string Apply(const std::string& old_data, const std::string& patch_path, int* result) {
  ScratchDir dir;
  const int patchfd = open(patch_path.c_str(), O_RDONLY);
  EXPECT_GE(patchfd, 0);
  QBSPatchHeader_ header;
  *result = QBS_ReadHeader(patchfd, &header);
  if (*result != 0) {
    close(patchfd);
    return "";
  }
  EXPECT_EQ(header.source_length, old_data.size());
  std::vector<unsigned char> source(old_data.begin(), old_data.end());
  const int destfd = open((dir / "dest").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  *result = QBS_ApplyPatch(&header, patchfd, source.data(), destfd);
  close(destfd);
  close(patchfd);
  return ReadFile(dir / "dest");
}

struct Pair {
  std::string name;
  std::string old_data;
  std::string new_data;
};

std::vector<Pair> Pairs() {
  std::vector<Pair> pairs;
  Rng rng(7);
  const Code code = MakeCode(60000, 1);
  pairs.push_back({"identical", code.bytes, code.bytes});
  pairs.push_back({"empty old", "", code.bytes.substr(0, 5000)});
  pairs.push_back({"empty new", code.bytes.substr(0, 5000), ""});
  pairs.push_back({"both empty", "", ""});
  pairs.push_back({"one byte old", "a", "ab"});
  std::string changed = code.bytes;
  changed[31337] = static_cast<char>(changed[31337] ^ 0x40);
  pairs.push_back({"one byte changed", code.bytes, changed});
  std::string inserted = code.bytes;
  inserted.insert(20000, rng.Bytes(5000));
  pairs.push_back({"inserted block", code.bytes, inserted});
  std::string deleted = code.bytes;
  deleted.erase(10000, 7000);
  pairs.push_back({"deleted block", code.bytes, deleted});
  std::string moved = code.bytes.substr(40000) + code.bytes.substr(0, 40000);
  pairs.push_back({"blocks swapped", code.bytes, moved});
  pairs.push_back({"shifted code", code.bytes, Relink(code, 0x1230, rng.Bytes(300), 100)});
  pairs.push_back({"random data", rng.Bytes(70000), rng.Bytes(70000)});
  pairs.push_back({"new is a prefix", code.bytes, code.bytes.substr(0, 33333)});
  pairs.push_back({"old is a prefix", code.bytes.substr(0, 33333), code.bytes});
  std::string zeros(100000, '\0');
  std::string zeros_changed = zeros;
  for (size_t i = 0; i < zeros_changed.size(); i += 997) zeros_changed[i] = '\x01';
  pairs.push_back({"runs of one byte", zeros, zeros_changed});
  pairs.push_back(
      {"repeated pattern", std::string(50000, 'a') + "b", "b" + std::string(50000, 'a')});
  for (size_t n : {8191, 8192, 8193}) {
    const std::string base = rng.Bytes(n);
    std::string edited = base;
    edited[n / 2] = 'x';
    edited[n - 1] = 'y';
    pairs.push_back({"size " + std::to_string(n), base, edited});
    pairs.push_back({"size 8192 to " + std::to_string(n), base.substr(0, 8192), edited});
  }
  // Large enough for the new file to be split between two threads, with
  // changes on both sides of the split and across it.
  const Code big = MakeCode(3000000, 2);
  std::string big_new = Relink(big, 0x40, rng.Bytes(20000), 1000000);
  big_new.erase(2500000, 30000);
  big_new.replace(big_new.size() / 2 - 50, 100, rng.Bytes(100));
  // The halves may also meet at a 64 KB boundary below the middle.
  big_new.replace(((big_new.size() / 2) & ~size_t{0xFFFF}) - 50, 100, rng.Bytes(100));
  pairs.push_back({"few MB of code", big.bytes, big_new});
  return pairs;
}

TEST(Qbsdiff, RoundTripsThroughTheCommand) {
  for (const Pair& p : Pairs()) {
    SCOPED_TRACE(p.name);
    ScratchDir dir;
    WriteFile(dir / "old", p.old_data);
    WriteFile(dir / "new", p.new_data);
    const RunResult run =
        RunProgram({QUP_QBSDIFF_PATH, "--no-progress", dir / "old", dir / "new", dir / "patch"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::string patch = ReadFile(dir / "patch");
    ASSERT_GE(patch.size(), 32u);
    EXPECT_EQ(patch.substr(0, 8), "QBDIFF10");
    EXPECT_EQ(GetBE32(patch, 8), p.old_data.size());
    EXPECT_EQ(
        GetBE32(patch, 12),
        crc32_buffer(reinterpret_cast<const unsigned char*>(p.old_data.data()), p.old_data.size()));
    EXPECT_EQ(GetBE32(patch, 16), p.new_data.size());
    int result = -1;
    const std::string rebuilt = Apply(p.old_data, dir / "patch", &result);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(rebuilt == p.new_data)
        << "rebuilt " << rebuilt.size() << " bytes, want " << p.new_data.size();
  }
}

TEST(Qbsdiff, SmallChangesMakeSmallPatches) {
  // Not a size benchmark: only that matching works at all, so an edit costs
  // bytes of the order of the edit, not of the file.
  const Code code = MakeCode(200000, 3);
  std::string changed = code.bytes;
  changed[100000] = static_cast<char>(changed[100000] + 1);
  std::string patch;
  ASSERT_EQ(qbs_diff_patch(code.bytes, changed, &patch), 0);
  EXPECT_LT(GetBE32(patch, 20), 12u * 8);  // a handful of triples
  EXPECT_LT(GetBE32(patch, 28), 64u);      // next to no extra bytes
  std::string relinked = Relink(code, 0x100, "", 0);
  ASSERT_EQ(qbs_diff_patch(code.bytes, relinked, &patch), 0);
  EXPECT_LT(GetBE32(patch, 28), 1000u);  // moved addresses go to the diff block
}

void PutLE64(std::string* s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s->push_back(static_cast<char>(v >> (8 * i)));
}

// Something like a shared library: code whose addresses move, followed by
// a table of 24-byte relocation records (place, kind, target) whose places
// and targets move with the code. A new release inserts code early on
// (everything behind it shifts), changes a few functions and adds records.
struct Library {
  std::string old_data, new_data;
};
// An array of 8-byte addresses that all move with the relinked code: the
// diff changes two bytes in every eight, so no alignment ever matches eight
// bytes in a row there (tables of function addresses in executables).
void AppendAddressArray(Library* lib, uint32_t seed, size_t count, uint64_t shift) {
  Rng rng(seed);
  uint64_t address = 0x401000;
  for (size_t r = 0; r < count; ++r) {
    address += 16 + rng.Next() % 512;
    PutLE64(&lib->old_data, address);
    PutLE64(&lib->new_data, address + shift);
  }
}
Library MakeLibrary(uint32_t seed) {
  Rng rng(seed);
  const Code code = MakeCode(200000, seed);
  const size_t records = 10000;
  std::vector<uint64_t> places(records), targets(records);
  for (size_t r = 0; r < records; ++r) {
    places[r] = 0x500000 + r * 8;
    targets[r] = 0x1000 + (rng.Next() % 200000);
  }
  auto table = [&](uint64_t place_shift, uint64_t target_shift, size_t added_every) {
    std::string t;
    for (size_t r = 0; r < records; ++r) {
      PutLE64(&t, places[r] + place_shift);
      PutLE64(&t, 8);
      PutLE64(&t, targets[r] + (targets[r] >= 0x2000 ? target_shift : 0));
      if (added_every && r % added_every == 0) {
        PutLE64(&t, places[r] + place_shift + 4);
        PutLE64(&t, 8);
        PutLE64(&t, 0x1000 + (rng.Next() % 200000));
      }
    }
    return t;
  };
  Library lib;
  lib.old_data = code.bytes + table(0, 0, 0);
  std::string new_code = Relink(code, 0x2a40, rng.Bytes(2000), 1500);
  for (size_t at = 50000; at + 300 < new_code.size(); at += 60000) {
    new_code.replace(at, 300, rng.Bytes(300));
  }
  lib.new_data = new_code + table(0x2a40, 0x2a40, 997);
  return lib;
}

size_t Bzip2Size(const std::string& data) {
  std::string packed;
  EXPECT_EQ(qar_compress(data.data(), data.size(), 9, &packed), 0);
  return packed.size();
}

TEST(Qbsdiff, MovedCodeAndRelocationTablesMakeASmallPatch) {
  // A regression bound, not a benchmark: the patch, compressed as the
  // archive stores it, against the new file compressed whole.
  for (uint32_t seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    const Library lib = MakeLibrary(seed);
    std::string patch;
    ASSERT_EQ(qbs_diff_patch(lib.old_data, lib.new_data, &patch), 0);
    ScratchDir dir;
    WriteFile(dir / "patch", patch);
    int result = -1;
    EXPECT_TRUE(Apply(lib.old_data, dir / "patch", &result) == lib.new_data);
    EXPECT_EQ(result, 0);
    const size_t patch_size = Bzip2Size(patch), whole = Bzip2Size(lib.new_data);
    RecordProperty("patch_bytes", static_cast<int>(patch_size));
    EXPECT_LT(patch_size * 2, whole) << patch_size << " vs " << whole;
  }
}

TEST(Qbsdiff, LibraryPatchesAreNoLargerThanBsdiffs) {
  // The peer's patch is three bzip2 streams; ours is compressed whole by
  // the archive. Relinked code, relocation tables and moved address arrays
  // (with some unrelated bytes between them so that the array must be
  // found again) are what shared libraries and executables are made of.
  struct Case {
    const char* name;
    uint32_t seed;
    size_t addresses;
  };
  const Case cases[] = {
      {"code and relocations", 1, 0},
      {"code, relocations and address arrays", 2, 30000},
      {"code, relocations and address arrays", 3, 60000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.seed));
    Library lib = MakeLibrary(c.seed);
    Rng rng(c.seed + 100);
    if (c.addresses) {
      AppendAddressArray(&lib, c.seed, c.addresses, 0x2a40);
      lib.old_data += rng.Bytes(3000);
      lib.new_data += rng.Bytes(3000);
      AppendAddressArray(&lib, c.seed + 1, c.addresses, 0x2a40);
    }
    ScratchDir dir;
    WriteFile(dir / "old", lib.old_data);
    WriteFile(dir / "new", lib.new_data);
    const RunResult ours =
        RunProgram({QUP_QBSDIFF_PATH, "--no-progress", dir / "old", dir / "new", dir / "ours"});
    ASSERT_EQ(ours.exit_code, 0) << ours.err;
    const RunResult peer = RunProgram({"/usr/bin/bsdiff", dir / "old", dir / "new", dir / "peer"});
    ASSERT_EQ(peer.exit_code, 0) << peer.err;
    int result = -1;
    EXPECT_TRUE(Apply(lib.old_data, dir / "ours", &result) == lib.new_data);
    EXPECT_EQ(result, 0);
    const size_t ours_size = Bzip2Size(ReadFile(dir / "ours"));
    const size_t peer_size = ReadFile(dir / "peer").size();
    RecordProperty("patch_bytes", static_cast<int>(ours_size));
    RecordProperty("peer_bytes", static_cast<int>(peer_size));
    EXPECT_LE(ours_size, peer_size);
  }
}

TEST(Qbsdiff, OneAndTwoThreadsBothRoundTrip) {
  const Code code = MakeCode(300000, 4);
  const std::string changed = Relink(code, 0x88, "inserted text", 150000);
  for (int threads : {1, 2}) {
    QbsDiffOptions options;
    options.threads = threads;
    std::string patch;
    ASSERT_EQ(qbs_diff_patch(code.bytes, changed, &patch, options), 0);
    ScratchDir dir;
    WriteFile(dir / "patch", patch);
    int result = -1;
    EXPECT_TRUE(Apply(code.bytes, dir / "patch", &result) == changed) << threads;
    EXPECT_EQ(result, 0);
  }
}

TEST(Qbsdiff, SameInputsMakeTheSamePatchWhateverTheThreads) {
  // The new file is cut into parts that two threads take in turn; which
  // thread takes which part depends on timing, the patch must not. Runs
  // with and without a progress callback (one more thread) are compared.
  const Code code = MakeCode(3000000, 6);
  std::string changed = Relink(code, 0x1230, "inserted text", 700000);
  changed.erase(2000000, 5000);
  std::string first;
  ASSERT_EQ(qbs_diff_patch(code.bytes, changed, &first), 0);
  QbsDiffOptions with_progress;
  with_progress.progress = [](void*, QbsDiffPhase, uint64_t, uint64_t) {};
  for (int run = 0; run < 3; ++run) {
    std::string again;
    ASSERT_EQ(
        qbs_diff_patch(code.bytes, changed, &again, run == 1 ? with_progress : QbsDiffOptions()),
        0);
    EXPECT_TRUE(again == first) << "run " << run << ": " << again.size() << " bytes, first "
                                << first.size();
  }
  ScratchDir dir;
  WriteFile(dir / "patch", first);
  int result = -1;
  EXPECT_TRUE(Apply(code.bytes, dir / "patch", &result) == changed);
  EXPECT_EQ(result, 0);
}

TEST(Qbsdiff, ProgressReportsBothPhases) {
  const Code code = MakeCode(200000, 5);
  struct Seen {
    bool sorting = false;
    bool matching_done = false;
  } seen;
  QbsDiffOptions options;
  options.progress_context = &seen;
  options.progress = [](void* context, QbsDiffPhase phase, uint64_t done, uint64_t total) {
    Seen* s = static_cast<Seen*>(context);
    EXPECT_LE(done, total);
    if (phase == kQbsSorting) s->sorting = true;
    if (phase == kQbsMatching && done == total) s->matching_done = true;
  };
  QbsDelta delta;
  ASSERT_EQ(qbs_diff(reinterpret_cast<const unsigned char*>(code.bytes.data()), code.bytes.size(),
                     reinterpret_cast<const unsigned char*>(code.bytes.data()), code.bytes.size(),
                     options, &delta),
            0);
  EXPECT_TRUE(seen.sorting);
  EXPECT_TRUE(seen.matching_done);
}

TEST(Qbsdiff, LibraryRefusesInputsOf2GiB) {
  // The length is tested before any byte is looked at.
  const unsigned char byte = 0;
  QbsDelta delta;
  EXPECT_EQ(qbs_diff(&byte, 0x80000000u, &byte, 1, QbsDiffOptions(), &delta), kErrBadData);
  EXPECT_EQ(qbs_diff(&byte, 1, &byte, 0x80000000u, QbsDiffOptions(), &delta), kErrBadData);
}

// Cost models at the ends of their ranges: whatever the generator chooses
// by, the patch must make the new file; and the models must reach the
// generator, so the extremes differ on some pair.
TEST(Qbsdiff, EveryCostModelInRangeRoundTrips) {
  struct Model {
    const char* name;
    int triple_base, extra_surcharge, min_anchor;
  };
  const Model models[] = {{"defaults", 40 * 16, 0, 6},
                          {"free triples", 0, 0, 4},
                          {"dearest triples", kQbsMostTripleBase, 0, 32},
                          {"dearest extra bytes", 0, 9 * 16, 4},
                          {"dear everything", kQbsMostTripleBase, 9 * 16, 32}};
  std::vector<Pair> pairs = Pairs();
  pairs.pop_back();  // the few megabytes: the other pairs cover every path
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.name);
    std::vector<std::string> patches;
    for (const Model& m : models) {
      SCOPED_TRACE(m.name);
      QbsDiffOptions options;
      options.costs.triple_base = m.triple_base;
      options.costs.extra_surcharge = m.extra_surcharge;
      options.costs.min_anchor = m.min_anchor;
      std::string patch;
      ASSERT_EQ(qbs_diff_patch(p.old_data, p.new_data, &patch, options), 0);
      ScratchDir dir;
      WriteFile(dir / "patch", patch);
      int result = -1;
      EXPECT_TRUE(Apply(p.old_data, dir / "patch", &result) == p.new_data);
      EXPECT_EQ(result, 0);
      patches.push_back(patch);
    }
    if (p.name == "shifted code" || p.name == "inserted block") {
      EXPECT_NE(patches[1], patches[2]);
      EXPECT_NE(patches[1], patches[3]);
    }
  }
}

TEST(Qbsdiff, LibraryRefusesCostsOutOfRange) {
  const std::string data = MakeCode(1000, 3).bytes;
  const std::vector<std::function<void(QbsCostModel*)>> wrong = {
      [](QbsCostModel* c) { c->triple_base = -1; },
      [](QbsCostModel* c) { c->triple_base = kQbsMostTripleBase + 1; },
      [](QbsCostModel* c) { c->extra_surcharge = -1; },
      [](QbsCostModel* c) { c->extra_surcharge = 9 * 16 + 1; },
      [](QbsCostModel* c) { c->min_anchor = 3; },
      [](QbsCostModel* c) { c->min_anchor = 33; }};
  for (size_t i = 0; i < wrong.size(); ++i) {
    QbsDiffOptions options;
    wrong[i](&options.costs);
    std::string patch;
    EXPECT_EQ(qbs_diff_patch(data, data, &patch, options), kErrBadData) << i;
  }
}

// Several models in one call share the sort and the measured rates: each
// patch must be the one that model makes on its own, in the models' order,
// on one thread and on two. A model out of range stops the call before any
// patch is made.
TEST(Qbsdiff, SeveralModelsMakeWhatEachMakesAlone) {
  std::vector<QbsCostModel> models(5);
  models[1].triple_base = 0;
  models[1].min_anchor = 4;
  models[2].extra_surcharge = 24;
  models[2].min_anchor = 12;
  models[3].triple_base = kQbsMostTripleBase;
  models[3].extra_surcharge = 9 * 16;
  models[4].extra_surcharge = 8;
  std::vector<Pair> pairs = Pairs();
  pairs.pop_back();
  // Large enough to be cut into four parts on two threads.
  const Code code = MakeCode(300000, 4);
  pairs.push_back({"parts", code.bytes, Relink(code, 0x88, "inserted text", 150000)});
  for (const Pair& p : pairs) {
    for (int threads : {1, 2}) {
      SCOPED_TRACE(p.name + (threads == 1 ? ", one thread" : ", two threads"));
      QbsDiffOptions options;
      options.threads = threads;
      std::vector<std::string> alone;
      for (const QbsCostModel& m : models) {
        options.costs = m;
        std::string patch;
        ASSERT_EQ(qbs_diff_patch(p.old_data, p.new_data, &patch, options), 0);
        alone.push_back(patch);
      }
      std::vector<size_t> order;
      std::vector<std::string> together;
      ASSERT_EQ(qbs_diff_patches(p.old_data, p.new_data, models, options,
                                 [&](size_t m, std::string* patch) {
                                   order.push_back(m);
                                   together.push_back(*patch);
                                 }),
                0);
      EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3, 4}));
      ASSERT_EQ(together.size(), alone.size());
      for (size_t m = 0; m < models.size(); ++m) EXPECT_TRUE(together[m] == alone[m]) << m;
    }
  }
  std::vector<QbsCostModel> wrong(2);
  wrong[1].min_anchor = 3;
  int handed = 0;
  EXPECT_EQ(qbs_diff_patches(pairs[0].old_data, pairs[0].new_data, wrong, QbsDiffOptions(),
                             [&](size_t, std::string*) { ++handed; }),
            kErrBadData);
  EXPECT_EQ(handed, 0);
}

TEST(Qbsdiff, CommandRefusesFilesOf2GiB) {
  ScratchDir dir;
  WriteFile(dir / "small", "abc");
  const std::string big = dir / "big";
  const int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 0x80000000LL), 0);  // sparse: no disk space used
  close(fd);
  for (const auto& args :
       std::vector<std::vector<std::string>>{{big, dir / "small"}, {dir / "small", big}}) {
    const RunResult run = RunProgram({QUP_QBSDIFF_PATH, args[0], args[1], dir / "patch"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("too large"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(big), std::string::npos) << run.err;
    EXPECT_FALSE(Exists(dir / "patch"));
  }
}

TEST(Qbsdiff, CommandErrors) {
  ScratchDir dir;
  WriteFile(dir / "a", "abc");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err_has;
  } cases[] = {
      {{dir / "missing", dir / "a", dir / "p"}, 1, dir / "missing"},
      {{dir / "a", dir / "missing", dir / "p"}, 1, dir / "missing"},
      {{dir / "a", dir / "a", dir / "nodir/p"}, 1, dir / "nodir/p"},
      {{dir.path(), dir / "a", dir / "p"}, 1, "not a regular file"},
      {{dir / "a", dir / "a"}, 2, "expected OLD NEW PATCH"},
      {{dir / "a", dir / "a", dir / "p", dir / "q"}, 2, "too many arguments"},
      {{"--bogus", dir / "a", dir / "a", dir / "p"}, 2, "unknown option '--bogus'"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {QUP_QBSDIFF_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult run = RunProgram(argv);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.err_has;
    EXPECT_NE(run.err.find(c.err_has), std::string::npos) << run.err;
    EXPECT_FALSE(Exists(dir / "p")) << c.err_has;
  }
}

// PATCH is truncated when it is written: under whatever name, it must not be
// one of the inputs.
TEST(Qbsdiff, RefusesToWriteOverAnInput) {
  ScratchDir dir;
  struct Case {
    const char* name;
    std::string patch;  // made ready by prepare
    void (*prepare)(const ScratchDir&);
    std::string err_has;
  } cases[] = {
      {"OLD by its own name", dir / "a", nullptr, "same file as OLD"},
      {"NEW by its own name", dir / "b", nullptr, "same file as NEW"},
      {"OLD through another spelling", dir / "./a", nullptr, "same file as OLD"},
      {"a hard link to NEW", dir / "hard",
       [](const ScratchDir& d) { ASSERT_EQ(link((d / "b").c_str(), (d / "hard").c_str()), 0); },
       "same file as NEW"},
      {"a symbolic link to OLD", dir / "soft",
       [](const ScratchDir& d) { ASSERT_EQ(symlink("a", (d / "soft").c_str()), 0); },
       "same file as OLD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir / "a", "old contents of a");
    WriteFile(dir / "b", "new contents of b");
    if (c.prepare) c.prepare(dir);
    const RunResult run = RunProgram({QUP_QBSDIFF_PATH, dir / "a", dir / "b", c.patch});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find(c.err_has), std::string::npos) << run.err;
    EXPECT_EQ(ReadFile(dir / "a"), "old contents of a");
    EXPECT_EQ(ReadFile(dir / "b"), "new contents of b");
  }
}

TEST(Qbsdiff, Help) {
  const RunResult run = RunProgram({QUP_QBSDIFF_PATH, "--help"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.out.find("Usage: qbsdiff"), std::string::npos);
  EXPECT_NE(run.out.find("--progress"), std::string::npos);
  EXPECT_EQ(run.err, "");
}

TEST(QbsWriter, StreamedPatchEqualsTheBuiltOne) {
  const std::string source = "source bytes";
  const std::vector<QbsTriple> triples = {{3, 2, -1}, {0, 1, 5}, {2, 0, 0}};
  const std::string diff = std::string("\x01\x02\x03\x00\x00", 5), extra = "xyz";
  ScratchDir dir;
  FILE* f = fopen((dir / "p").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(qbs_write_patch(
                f, static_cast<uint32_t>(source.size()),
                crc32_buffer(reinterpret_cast<const unsigned char*>(source.data()), source.size()),
                77, triples, diff.data(), diff.size(), extra.data(), extra.size()),
            0);
  fclose(f);
  EXPECT_EQ(ReadFile(dir / "p"), qbs_build_patch(source, 77, triples, diff, extra));
}

}  // namespace
