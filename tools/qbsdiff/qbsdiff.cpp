#include "tools/qbsdiff/qbsdiff.h"

#include <bzlib.h>
#include <divsufsort.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/crc32.h"
#include "common/errors.h"

// How the triples are chosen. Every byte of the new file is made either
// from an old byte along some alignment (new position i read from old
// position i + off, the difference stored in the diff block) or taken as an
// extra byte; each run of diff bytes along one alignment costs a triple.
// The choice minimises an estimate of what the patch costs once the archive
// has compressed it with bzip2:
//   - candidate alignments come from exact matches found through a suffix
//     array of the old file, searched wherever no known alignment is
//     matching; each stays a candidate while it keeps matching now and then;
//   - a dynamic programme over the new file (one state per candidate
//     alignment plus one for extra bytes) finds the cheapest path, paying
//     for every byte by what it costs in its block and for every triple.
namespace {

// Costs are in sixteenths of a bit of compressed output.
// A triple, as a rule: its 12 control bytes compress to about four or five
// bytes, and it cuts the runs in the other blocks. Slots whose paths cost
// less than half this above the cheapest are the ones it runs along.
const int kTripleCost = 48 * 16;
// What entering a triple costs depends on its seek, the distance from the
// alignment the path was on: its 12 bytes compress to a few bytes when the
// seek is short (an edit in a text moves the alignment by a few bytes) and
// to about five when it jumps far (code from elsewhere in a binary). A base
// (QbsCostModel::triple_base), plus this much per significant bit of the
// distance.
const int kTripleSeekBit = 12;
const int kMostTriple = kQbsMostTripleBase + 32 * kTripleSeekBit;
// Diff bytes. Zeros make long runs, which the block sort squeezes to next
// to nothing. A change that repeats the change 8, 16 or 24 bytes earlier
// along the same alignment (a moved address in a table of records) is
// cheap; one among the last four distinct changes (addresses in code moved
// by the same few distances) a little dearer the longer ago it was seen;
// any other change is noise, dearer than an extra byte of most files.
// Measured on executables, shared libraries and JavaScript bundles.
const int kZero = 2;
const int kPeriodicChange = 24;
constexpr int kRecentChange[4] = {32, 44, 52, 60};
const int kOtherChange = 112;
static_assert(kOtherChange < 128 && kRecentChange[3] < 128, "prices are widened as signed bytes");
// The cost of an extra byte is measured: the new file is compressed in
// chunks of this size while the old one is being sorted, and every extra
// byte of a chunk costs what its bytes cost on average.
const int kRateShift = 16;

// Alignments followed at once, and the tables of the dynamic programme.
const int kSlots = 32;
// One bit per slot.
using SlotMask = uint32_t;
static_assert(kSlots <= 32, "a slot is one bit of a SlotMask");
static_assert(kSlots % 16 == 0, "slots are priced sixteen at a time");
// An exact match shorter than QbsCostModel::min_anchor does not make an
// alignment a candidate.

// A known alignment that has matched this many bytes in a row makes a
// search pointless, except every 16th byte until the run is kCheckedRun
// long: in regular data a neighbouring record matches for a while too.
const int64_t kTrustedRun = 32;
const int64_t kCheckedRun = 512;
// A candidate found by its exact match is offered this far before it, so
// that the alignment can begin where the match was not yet exact.
const int64_t kLookBack = 128;
// New alignments are not replaced in their first bytes.
const int64_t kGrace = 64;
// Matches are measured up to this length, which bounds one search in highly
// repetitive files; the alignment a longer match starts is followed anyway.
const int64_t kMaxMatch = 4096;
// An alignment that matched this many of the last 32 bytes is offered
// again, at most once in kReoffer bytes, though it never matches min_anchor
// bytes in a row (a table of records whose addresses all moved).
const int64_t kReoffer = 32;
const int kMostlyMatching = 20;
// The new file is decided in pieces of this many bytes: each piece's path
// is traced back and written out, which bounds the memory of the tables.
const int64_t kPiece = 1 << 16;
// A state that cannot be reached. Costs start again from 0 in every piece
// and grow by at most an extra byte's cost per byte, so they stay below it.
const int32_t kUnreachable = 1 << 30;
static_assert(kPiece * 9 * 16 + 2 * kMostTriple < kUnreachable, "costs of a piece fit 32 bits");
// With two threads the new file is cut into parts of about this length,
// at least four and at most kMostParts.
const size_t kPartLength = size_t{2} << 20;
const size_t kMostParts = 16;
// The suffix array is indexed by the first two bytes of its suffixes, and
// the ranges of at least kLargeBucket suffixes by the third byte too.
const int kBuckets = 1 << 16;
const uint32_t kLargeBucket = 4096;
// Where a search is followed by another at the next position, this many
// positions are searched at once, so that their reads of the suffix array
// and of the old file, which mostly miss the cache, overlap.
const int kBatch = 8;
// One suffix in this many has its key in the index.
const int64_t kSampleStep = 64;
// The finder looks ahead of the programme in steps of this many bytes.
const int64_t kFinderStep = 4096;

int64_t CommonPrefix(const unsigned char* a, int64_t alen, const unsigned char* b, int64_t blen) {
  const int64_t limit = std::min(alen, blen);
  int64_t k = 0;
  // Eight bytes at a time: the first differing byte is the lowest set byte
  // of the exclusive or of two little-endian words.
  while (k + 8 <= limit) {
    uint64_t x, y;
    memcpy(&x, a + k, 8);
    memcpy(&y, b + k, 8);
    if (x != y) return k + (__builtin_ctzll(x ^ y) >> 3);
    k += 8;
  }
  while (k < limit && a[k] == b[k]) ++k;
  return k;
}

// Positions and offsets fit 32 bits (inputs are below 2 GiB); a piece may
// hold about one of these per byte, so they are kept small.
struct Activation {
  int32_t at;   // first new position at which the alignment is offered
  int32_t off;  // old position minus new position
};

// Where the suffixes beginning with given bytes lie in the suffix array.
struct Index {
  std::vector<uint32_t> start;  // by the first two bytes, kBuckets + 1 entries
  // By the third byte within a large range: its number (or -1), and for
  // each number 258 starts: suffixes of fewer than three bytes first, then
  // one per value of the third byte, then the end.
  std::vector<int32_t> large;
  std::vector<uint32_t> third;
  // The first eight bytes of every kSampleStep-th suffix in the array, as a
  // big-endian number (zeros past the end of the file): a search narrows its
  // range in this dense table before it reads the array and the old file,
  // which mostly miss the cache.
  std::vector<uint64_t> keys;
};

// Up to eight bytes as a big-endian number, zeros after them. Two such keys
// that differ order their strings as the suffix array does (a string that
// ends sorts before any longer one); equal keys say nothing.
inline uint64_t KeyOf(const unsigned char* p, int64_t length) {
  uint64_t key = 0;
  for (int b = 0; b < 8; ++b) key = key << 8 | (b < length ? p[b] : 0);
  return key;
}

// Sixteen bytes side by side, one per slot, and the masks (0 or 0xFF) their
// comparisons give.
typedef unsigned char Lanes __attribute__((vector_size(16)));

inline Lanes LoadLanes(const unsigned char* p) {
  Lanes v;
  memcpy(&v, p, sizeof(v));
  return v;
}
inline void StoreLanes(unsigned char* p, Lanes v) {
  memcpy(p, &v, sizeof(v));
}
inline Lanes Same(Lanes a, Lanes b) {
  return reinterpret_cast<Lanes>(a == b);
}
inline Lanes Pick(Lanes mask, Lanes a, Lanes b) {
  return (a & mask) | (b & ~mask);
}
inline Lanes Spread(unsigned char c) {
  return Lanes{} + c;
}

// The bytes of the low (or high) halves of two rows, taken in turn.
inline Lanes InterleaveLow(Lanes a, Lanes b) {
  return __builtin_shuffle(a, b, Lanes{0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23});
}
inline Lanes InterleaveHigh(Lanes a, Lanes b) {
  return __builtin_shuffle(a, b,
                           Lanes{8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31});
}

// m[r][c] becomes m[c][r]. Each round interleaves row r with row r + 8,
// which moves a byte's four row bits and four column bits one place round;
// four rounds swap them.
void Transpose16(Lanes m[16]) {
  for (int round = 0; round < 4; ++round) {
    Lanes t[16];
    for (int r = 0; r < 8; ++r) {
      t[2 * r] = InterleaveLow(m[r], m[r + 8]);
      t[2 * r + 1] = InterleaveHigh(m[r], m[r + 8]);
    }
    for (int r = 0; r < 16; ++r) m[r] = t[r];
  }
}

// The old bytes along the slots' alignments for sixteen new positions at a
// time, one row per position. Each slot's sixteen bytes are read at once and
// the block is turned round: reading one byte per slot and position, each
// from another place in the old file, was a seventh of the work on small
// files. A slot that takes another alignment within the block has the rest
// of its column read again. Bytes outside the old file are zeros, and not
// inside.
class AlongRows {
 public:
  AlongRows() {
    memset(mBytes, 0, sizeof(mBytes));
    memset(mInside, 0, sizeof(mInside));
  }

  // Makes the rows of the block that holds position i, for the first width
  // slots (a multiple of 16), if they are not made yet.
  template <typename Off>
  void Reach(const unsigned char* old_data, int64_t old_length, int64_t i, const Off* off,
             int width) {
    const int64_t at = i & ~int64_t{15};
    if (at == mAt && width <= mWidth) return;
    mAt = at;
    mWidth = width;
    for (int h = 0; h < width; h += 16) {
      Lanes bytes[16];
      SlotMask partial = 0;
      for (int k = 0; k < 16; ++k) {
        const int64_t j = at + off[h + k];
        const bool whole = j >= 0 && j + 16 <= old_length;
        bytes[k] = whole ? LoadLanes(old_data + j) : Spread(0);
        if (!whole) partial |= SlotMask{1} << k;
      }
      Transpose16(bytes);
      for (int r = 0; r < 16; ++r) {
        StoreLanes(mBytes[r] + h, bytes[r]);
        StoreLanes(mInside[r] + h, Spread(0xFF));
      }
      // Columns that reach past an end of the old file, byte by byte.
      for (int k = 0; k < 16; ++k) {
        if (partial >> k & 1) Fill(old_data, old_length, 0, h + k, off[h + k]);
      }
    }
  }

  // Slot k follows the alignment off from position i on.
  void Retake(const unsigned char* old_data, int64_t old_length, int64_t i, int k, int64_t off) {
    if ((i & ~int64_t{15}) == mAt && k < mWidth) Fill(old_data, old_length, i & 15, k, off);
  }

  const unsigned char* Bytes(int64_t i) const { return mBytes[i & 15]; }
  const unsigned char* Inside(int64_t i) const { return mInside[i & 15]; }

 private:
  // Slot k's column from row `from` on, read byte by byte.
  void Fill(const unsigned char* old_data, int64_t old_length, int from, int k, int64_t off) {
    for (int r = from; r < 16; ++r) {
      const int64_t j = mAt + r + off;
      const bool inside = static_cast<uint64_t>(j) < static_cast<uint64_t>(old_length);
      mBytes[r][k] = inside ? old_data[j] : 0;
      mInside[r][k] = inside ? 0xFF : 0;
    }
  }

  int64_t mAt = -1;
  int mWidth = 0;
  alignas(16) unsigned char mBytes[16][kSlots];
  alignas(16) unsigned char mInside[16][kSlots];
};

// The two loops that look at every byte of the new file against every
// alignment followed are also compiled for AVX2 (three-operand forms, wider
// byte widening), chosen when the processor has it: about 5% less
// processor time on the benchmark pairs, the same patches.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QBS_EVERY_BYTE __attribute__((target_clones("avx2", "default")))
#else
#define QBS_EVERY_BYTE
#endif

// Finds candidate alignments, some way ahead of the dynamic programme.
class Finder {
 public:
  Finder(const unsigned char* old_data, int64_t old_length, const saidx_t* sa, const Index* index,
         const unsigned char* new_data, int64_t new_length, int64_t min_anchor)
      : mOld(old_data),
        mOldLength(old_length),
        mSA(sa),
        mIndex(index),
        mNew(new_data),
        mNewLength(new_length),
        mMinAnchor(min_anchor) {}

  // Examines new positions up to end and appends the alignments found.
  void Advance(int64_t end, std::vector<Activation>* found);

 private:
  void Search(int64_t at, int count);

  const unsigned char* mOld;
  int64_t mOldLength;
  const saidx_t* mSA;
  const Index* mIndex;
  const unsigned char* mNew;
  int64_t mNewLength;
  int64_t mMinAnchor;
  int64_t mAt = 0;
  // The results of the last searches: the longest match of new[mSearchedAt
  // + b..] is mMatchLength[b] bytes long at old position mMatchPos[b].
  int64_t mSearchedAt = -1;
  int mSearched = 0;
  int64_t mMatchLength[kBatch];
  int64_t mMatchPos[kBatch];
  // The alignments followed, side by side so that a position is checked
  // along all of them at once; slots from mCount on follow none. Positions
  // and offsets fit 32 bits (inputs are below 2 GiB).
  int mCount = 0;
  alignas(16) int32_t mOff[kSlots] = {};
  alignas(16) int32_t mRun[kSlots] = {};          // bytes matched in a row, 0 after a mismatch
  alignas(16) int32_t mLast[kSlots] = {};         // last new position that matched
  alignas(16) uint32_t mHistory[kSlots] = {};     // one bit per recent position, set if it matched
  alignas(16) int32_t mMatched[kSlots] = {};      // the bits set in mHistory
  alignas(16) int32_t mOffered[kSlots] = {};      // where the alignment was last offered
  alignas(16) unsigned char mTaken[kSlots] = {};  // 0xFF for the slots below mCount
  AlongRows mRows;
};

// Binary searches of the suffix array for the longest prefix of new[at +
// b..], b < count, as a prefix of some suffix of the old file. Every suffix
// between lo and hi shares at least min(llo, lhi) bytes with the query, so
// each probe compares only from there on. The searches advance in rounds,
// one step each: a step only prefetches what the search reads in its next
// step, so the cache misses of all of them are waited for at once.
void Finder::Search(int64_t at, int count) {
  struct Lane {
    const unsigned char* q;
    int64_t qlen, lo, hi, llo, lhi, slo, shi, mid, s, k;
    int step;  // 0 done, 1 bounds read, 2 bounds compared, 3 probe read, 4 probe compared
  };
  Lane lanes[kBatch];
  int active = 0;
  mSearchedAt = at;
  mSearched = count;
  for (int b = 0; b < count; ++b) {
    Lane& l = lanes[b];
    l.step = 0;
    mMatchLength[b] = 0;
    mMatchPos[b] = 0;
    if (mOldLength == 0) continue;
    l.q = mNew + at + b;
    l.qlen = std::min(mNewLength - at - b, kMaxMatch);
    l.lo = 0;
    l.hi = mOldLength - 1;
    if (l.qlen >= 2) {
      const int key = l.q[0] << 8 | l.q[1];
      l.lo = mIndex->start[key];
      l.hi = static_cast<int64_t>(mIndex->start[key + 1]) - 1;
      const int32_t large = mIndex->large[key];
      if (large >= 0 && l.qlen >= 3) {
        const uint32_t* third = mIndex->third.data() + static_cast<size_t>(large) * 258;
        l.lo = third[1 + l.q[2]];
        l.hi = static_cast<int64_t>(third[2 + l.q[2]]) - 1;
      }
      // No suffix shares even the first bytes: no match worth a candidate.
      if (l.hi < l.lo) continue;
    }
    if (l.hi - l.lo > 2 * kSampleStep) {
      // The samples strictly below and strictly above the query bound it.
      const uint64_t key = KeyOf(l.q, l.qlen);
      const uint64_t* keys = mIndex->keys.data();
      int64_t a = (l.lo + kSampleStep - 1) / kSampleStep, z = l.hi / kSampleStep;
      int64_t below = a - 1, above = z + 1;
      for (int64_t x = a, y = z; x <= y;) {
        const int64_t m = x + (y - x) / 2;
        if (keys[m] < key) {
          below = m;
          x = m + 1;
        } else {
          y = m - 1;
        }
      }
      for (int64_t x = std::max(a, below + 1), y = z; x <= y;) {
        const int64_t m = x + (y - x) / 2;
        if (keys[m] > key) {
          above = m;
          y = m - 1;
        } else {
          x = m + 1;
        }
      }
      if (below >= a) l.lo = below * kSampleStep;
      if (above <= z) l.hi = above * kSampleStep;
    }
    __builtin_prefetch(mSA + l.lo);
    __builtin_prefetch(mSA + l.hi);
    l.step = 1;
    ++active;
  }
  while (active > 0) {
    for (int b = 0; b < count; ++b) {
      Lane& l = lanes[b];
      switch (l.step) {
        case 0:
          continue;
        case 1:
          l.slo = mSA[l.lo];
          l.shi = mSA[l.hi];
          __builtin_prefetch(mOld + l.slo);
          __builtin_prefetch(mOld + l.shi);
          l.step = 2;
          continue;
        case 2:
          l.llo = CommonPrefix(mOld + l.slo, mOldLength - l.slo, l.q, l.qlen);
          l.lhi = CommonPrefix(mOld + l.shi, mOldLength - l.shi, l.q, l.qlen);
          break;
        case 3:
          l.s = mSA[l.mid];
          l.k = std::min(l.llo, l.lhi);
          __builtin_prefetch(mOld + l.s + l.k);
          l.step = 4;
          continue;
        case 4: {
          const int64_t m =
              l.k + CommonPrefix(mOld + l.s + l.k, mOldLength - l.s - l.k, l.q + l.k, l.qlen - l.k);
          if (m == l.qlen) {
            mMatchLength[b] = m;
            mMatchPos[b] = l.s;
            l.step = 0;
            --active;
            continue;
          }
          if (l.s + m == mOldLength || mOld[l.s + m] < l.q[m]) {
            l.lo = l.mid;
            l.llo = m;
            l.slo = l.s;
          } else {
            l.hi = l.mid;
            l.lhi = m;
            l.shi = l.s;
          }
          break;
        }
      }
      // Steps 2 and 4 go on here: another probe, or the answer.
      if (l.hi - l.lo > 1 && l.llo < l.qlen && l.lhi < l.qlen) {
        l.mid = l.lo + (l.hi - l.lo) / 2;
        __builtin_prefetch(mSA + l.mid);
        l.step = 3;
        continue;
      }
      mMatchLength[b] = l.llo >= l.lhi ? l.llo : l.lhi;
      mMatchPos[b] = l.llo >= l.lhi ? l.slo : l.shi;
      l.step = 0;
      --active;
    }
  }
}

void Offer(std::vector<Activation>* found, int64_t i, int64_t off) {
  found->push_back(
      {static_cast<int32_t>(std::max<int64_t>(0, i - kLookBack)), static_cast<int32_t>(off)});
}

// Four slots side by side.
typedef int32_t Int4 __attribute__((vector_size(16)));
typedef uint32_t Uint4 __attribute__((vector_size(16)));

inline Int4 Load4(const int32_t* p) {
  Int4 v;
  memcpy(&v, p, sizeof(v));
  return v;
}
inline void Store4(int32_t* p, Int4 v) {
  memcpy(p, &v, sizeof(v));
}
inline Int4 Splat4(int32_t x) {
  return Int4{} + x;
}
inline Int4 Select4(Int4 mask, Int4 a, Int4 b) {
  return (a & mask) | (b & ~mask);
}
// Four bytes as four lanes; 0xFF, a slot that is in, becomes -1.
inline Int4 Widen4(const unsigned char* p) {
  typedef signed char Char4 __attribute__((vector_size(4)));
  Char4 c;
  memcpy(&c, p, sizeof(c));
  return __builtin_convertvector(c, Int4);
}

QBS_EVERY_BYTE void Finder::Advance(int64_t end, std::vector<Activation>* found) {
  end = std::min(end, mNewLength);
  for (; mAt < end; ++mAt) {
    const int64_t i = mAt;
    // The old byte along each alignment, and whether there is one: whether
    // a slot matches is what a branch per slot could not predict.
    // Only the slots in use are looked at, rounded up to four.
    const int width = (mCount + 3) & ~3;
    const int rows = (width + 15) & ~15;
    mRows.Reach(mOld, mOldLength, i, mOff, rows);
    alignas(16) unsigned char hit[kSlots];
    for (int h = 0; h < rows; h += 16) {
      StoreLanes(hit + h, Same(LoadLanes(mRows.Bytes(i) + h), Spread(mNew[i])) &
                              LoadLanes(mRows.Inside(i) + h) & LoadLanes(mTaken + h));
    }
    const Int4 now = Splat4(static_cast<int32_t>(i));
    // Which slots offer their alignment at this position.
    alignas(16) int32_t offer[kSlots];
    Int4 longest = Splat4(0), offers = Splat4(0);
    for (int h = 0; h < width; h += 4) {
      const Int4 match = Widen4(hit + h);
      Uint4 history;
      memcpy(&history, mHistory + h, sizeof(history));
      const Int4 dropped = reinterpret_cast<Int4>(history >> 31);
      history = history << 1 | reinterpret_cast<Uint4>(match & 1);
      memcpy(mHistory + h, &history, sizeof(history));
      const Int4 matched = Load4(mMatched + h) + (match & 1) - dropped;
      Store4(mMatched + h, matched);
      const Int4 run = (Load4(mRun + h) + 1) & match;
      Store4(mRun + h, run);
      Store4(mLast + h, Select4(match, now, Load4(mLast + h)));
      longest = Select4(run > longest, run, longest);
      // The programme keeps fewer alignments for longer or shorter than
      // this list does: every run of matches offers its alignment again,
      // and so does an alignment that keeps matching most bytes without
      // long runs (a table of records whose addresses all moved).
      const Int4 offered = match & ((run == static_cast<int32_t>(mMinAnchor)) |
                                    ((now - Load4(mOffered + h) >= static_cast<int32_t>(kReoffer)) &
                                     (matched >= kMostlyMatching)));
      Store4(offer + h, offered);
      offers |= offered;
    }
    if (offers[0] | offers[1] | offers[2] | offers[3]) {
      for (int k = 0; k < mCount; ++k) {
        if (!offer[k]) continue;
        Offer(found, i, mOff[k]);
        mOffered[k] = static_cast<int32_t>(i);
      }
    }
    const int64_t best_run =
        std::max(std::max(longest[0], longest[1]), std::max(longest[2], longest[3]));
    // A run of matches may be a coincidence in regular data (tables of
    // records): unless it is long, a search now and then checks for better.
    if (best_run >= kTrustedRun && (best_run >= kCheckedRun || (i & 15) != 0)) continue;
    if (i < mSearchedAt || i >= mSearchedAt + mSearched) {
      // A search right after another is likely followed by more.
      const bool more = mSearchedAt + mSearched == i;
      Search(i, more ? static_cast<int>(std::min<int64_t>(kBatch, mNewLength - i)) : 1);
    }
    const int64_t pos = mMatchPos[i - mSearchedAt];
    const int64_t len = mMatchLength[i - mSearchedAt];
    if (len < mMinAnchor) continue;
    const int32_t off = static_cast<int32_t>(pos - i);
    int k = 0;
    while (k < mCount && mOff[k] != off) ++k;
    if (k == mCount) {
      if (mCount < kSlots) {
        mTaken[mCount++] = 0xFF;
      } else {
        k = 0;
        for (int m = 1; m < mCount; ++m) {
          if (mLast[m] < mLast[k]) k = m;
        }
      }
      mOff[k] = off;
      mHistory[k] = 0;
      mMatched[k] = 0;
      mRows.Retake(mOld, mOldLength, i + 1, k, off);
    }
    Offer(found, i, off);
    mOffered[k] = static_cast<int32_t>(i);
    // The match itself is known now; the positions it covers need no search.
    mRun[k] = static_cast<int32_t>(len);
    mLast[k] = static_cast<int32_t>(i);
  }
}

// What the diff byte along each of the first width alignments (16 or
// kSlots) costs (see kZero and the constants after it), given the new byte,
// the old bytes and which slots are in (0xFF). Without a branch per slot:
// whether a slot matches is what a branch could not predict. Records the
// diff bytes in ring (the row of this position) and moves every other change
// to the front of recent.
void PriceChanges(unsigned char new_byte, const unsigned char* old_byte, const unsigned char* in,
                  unsigned char* ring, const unsigned char* ring8, const unsigned char* ring16,
                  const unsigned char* ring24, unsigned char (*recent)[kSlots], int width,
                  unsigned char* price) {
  for (int h = 0; h < width; h += 16) {
    const Lanes valid = LoadLanes(in + h);
    const Lanes d = Spread(new_byte) - LoadLanes(old_byte + h);
    const Lanes zero = Same(d, Spread(0));
    const Lanes periodic = Same(d, LoadLanes(ring8 + h)) | Same(d, LoadLanes(ring16 + h)) |
                           Same(d, LoadLanes(ring24 + h));
    const Lanes r0 = LoadLanes(recent[0] + h), r1 = LoadLanes(recent[1] + h),
                r2 = LoadLanes(recent[2] + h), r3 = LoadLanes(recent[3] + h);
    const Lanes m0 = Same(d, r0), m1 = Same(d, r1), m2 = Same(d, r2), m3 = Same(d, r3);
    Lanes c = Pick(m3, Spread(kRecentChange[3]), Spread(kOtherChange));
    c = Pick(m2, Spread(kRecentChange[2]), c);
    c = Pick(m1, Spread(kRecentChange[1]), c);
    c = Pick(m0, Spread(kRecentChange[0]), c);
    c = Pick(periodic, Spread(kPeriodicChange), c);
    c = Pick(zero, Spread(kZero), c);
    StoreLanes(price + h, c);
    StoreLanes(ring + h, Pick(valid, d, LoadLanes(ring + h)));
    // A change found among the recent ones moves to the front; one not
    // found pushes the oldest out.
    const Lanes moves = valid & ~zero & ~periodic;
    StoreLanes(recent[0] + h, Pick(moves, d, r0));
    StoreLanes(recent[1] + h, Pick(moves & ~m0, r0, r1));
    StoreLanes(recent[2] + h, Pick(moves & ~(m0 | m1), r1, r2));
    StoreLanes(recent[3] + h, Pick(moves & ~(m0 | m1 | m2), r2, r3));
  }
}

// The dynamic programme over one part of the new file, and the triples it
// chooses. The part starts with the old position 0.
class Chooser {
 public:
  Chooser(const unsigned char* old_data, int64_t old_length, const saidx_t* sa, const Index* index,
          const unsigned char* new_data, int64_t new_length, const uint16_t* rates,
          const QbsCostModel& costs)
      : mOld(old_data),
        mOldLength(old_length),
        mNew(new_data),
        mNewLength(new_length),
        mRates(rates),
        mTripleBase(costs.triple_base),
        mFinder(old_data, old_length, sa, index, new_data, new_length, costs.min_anchor) {
    for (int32_t& e : mEnter) e = TripleCost(0);
  }

  // Covers the whole part with triples; mEndPosition is the old position
  // after the last triple. Only the triples are kept: the diff and extra
  // bytes follow from them and the two files, and are made once the old
  // file's suffix array has been freed.
  void Run();

  std::vector<QbsTriple> mTriples;
  int64_t mEndPosition = 0;
  std::atomic<uint64_t> mDone{0};

 private:
  // A slot taking a new alignment at a position, kept to trace paths back.
  struct Reuse {
    int32_t at;
    int32_t slot;
    int32_t off;
  };

  void Decide(int64_t begin, int64_t end);
  void Write(int64_t begin, int64_t end, const std::vector<Reuse>& reuses);
  void Assign(int64_t at, int64_t off, int keep, int64_t best, std::vector<Reuse>* reuses);
  void Close(int64_t next);
  int32_t TripleCost(int64_t seek) const {
    const uint64_t distance = static_cast<uint64_t>(seek < 0 ? -seek : seek);
    return mTripleBase + kTripleSeekBit * (distance == 0 ? 0 : 64 - __builtin_clzll(distance));
  }

  const unsigned char* mOld;
  int64_t mOldLength;
  const unsigned char* mNew;
  int64_t mNewLength;
  const uint16_t* mRates;
  int32_t mTripleBase;
  Finder mFinder;

  // The slots, each following one alignment, lie side by side so that one
  // position is priced for all of them at once with vector operations.
  SlotMask mUsed = 0;
  alignas(16) unsigned char mUsedBytes[kSlots] = {};  // 0xFF for the slots in mUsed
  AlongRows mRows;
  // The alignment of the last slot the cheapest path was in, and what
  // entering each slot from there costs.
  int64_t mLastOff = 0;
  int32_t mEnter[kSlots];
  int64_t mOff[kSlots] = {};
  int64_t mBorn[kSlots] = {};  // where the match that offered the alignment began
  alignas(64) int32_t mCost[kSlots];
  // The last distinct changes along each alignment, latest first, and the
  // diff bytes of the last 32 positions.
  alignas(32) unsigned char mRecent[4][kSlots] = {};
  alignas(32) unsigned char mRing[32][kSlots] = {};
  std::vector<Activation> mFound;
  size_t mFoundNext = 0;
  int64_t mFinderAt = 0;  // the new position up to which the finder has looked
  // The state the path is in at the end of the previous piece: a slot, or
  // -1 for extra bytes; -2 before the first byte.
  int mEndState = -2;
  // Per position of the piece: the slots entered with a new triple there,
  // the cheapest state one position before, and then the traced path.
  std::vector<SlotMask> mEntered;
  std::vector<int8_t> mBefore;
  std::vector<int8_t> mPath;
  int64_t mSlotOffAtBegin[kSlots];

  // The triple being built.
  bool mOpen = false;
  int64_t mSource = 0;  // old position of its first diff byte
  int64_t mDiffCount = 0, mExtraCount = 0;
};

void Chooser::Assign(int64_t at, int64_t off, int keep, int64_t best, std::vector<Reuse>* reuses) {
  int free_slot = -1;
  for (int k = 0; k < kSlots; ++k) {
    const bool used = mUsed >> k & 1;
    if (used && mOff[k] == off) return;
    if (!used && free_slot < 0) free_slot = k;
  }
  int k = free_slot;
  if (k < 0) {
    // Which alignment goes: first one whose path is dear and that has had
    // its chance (it explains the bytes before no better than a fresh
    // triple would), the dearest of them; then one just offered, the
    // oldest first; an alignment the cheapest paths run along goes last
    // however long it has been followed, the dearest of them first.
    // The cheapest path's own always stays.
    int rank_k = 0;
    for (int m = 0; m < kSlots; ++m) {
      if (m == keep) continue;
      const bool close = mCost[m] < best + kTripleCost / 2;
      const bool fresh = mBorn[m] > at - kGrace;
      const int rank = close ? 2 : (fresh ? 1 : 0);
      if (k < 0 || rank < rank_k ||
          (rank == rank_k && (rank == 1 ? mBorn[m] < mBorn[k] : mCost[m] > mCost[k]))) {
        k = m;
        rank_k = rank;
      }
    }
  }
  mUsed |= SlotMask{1} << k;
  mUsedBytes[k] = 0xFF;
  mRows.Retake(mOld, mOldLength, at, k, off);
  mOff[k] = off;
  mEnter[k] = TripleCost(off - mLastOff);
  mCost[k] = kUnreachable;
  // Its match begins only kLookBack bytes on.
  mBorn[k] = at + kLookBack;
  for (auto& r : mRecent) r[k] = 0;
  for (auto& r : mRing) r[k] = 0;
  reuses->push_back({static_cast<int32_t>(at), k, static_cast<int32_t>(off)});
}

QBS_EVERY_BYTE void Chooser::Decide(int64_t begin, int64_t end) {
  const int64_t n = end - begin;
  mEntered.assign(static_cast<size_t>(n), 0);
  mBefore.assign(static_cast<size_t>(n), 0);
  mPath.assign(static_cast<size_t>(n), 0);
  std::vector<Reuse> reuses;
  memcpy(mSlotOffAtBegin, mOff, sizeof(mOff));

  // Whatever the path was in before the piece, it continues from there:
  // every other state has to be entered anew.
  for (int k = 0; k < kSlots; ++k) mCost[k] = k == mEndState ? 0 : kUnreachable;
  int64_t best = 0;
  int best_state = mEndState < -1 ? -1 : mEndState;

  for (int64_t i = begin; i < end; ++i) {
    // An alignment offered at i was found at most kLookBack bytes on: the
    // finder keeps that far ahead, a step at a time, so that the list of
    // alignments found stays short.
    if (i + kLookBack >= mFinderAt) {
      mFound.erase(mFound.begin(), mFound.begin() + static_cast<long>(mFoundNext));
      mFoundNext = 0;
      mFinderAt = i + kLookBack + kFinderStep;
      mFinder.Advance(mFinderAt, &mFound);
    }
    while (mFoundNext < mFound.size() && mFound[mFoundNext].at <= i) {
      Assign(i, mFound[mFoundNext].off, best_state, best, &reuses);
      ++mFoundNext;
    }
    const size_t p = static_cast<size_t>(i - begin);
    mBefore[p] = static_cast<int8_t>(best_state);

    // The old byte along each alignment; a slot whose alignment falls
    // outside the old file (or that follows none) cannot be in.
    // Slots are taken from the first free one: until the seventeenth is
    // taken, the second sixteen follow nothing.
    const int width = mUsed >> 16 ? kSlots : 16;
    mRows.Reach(mOld, mOldLength, i, mOff, width);
    alignas(16) unsigned char in[kSlots];
    for (int h = 0; h < width; h += 16) {
      StoreLanes(in + h, LoadLanes(mRows.Inside(i) + h) & LoadLanes(mUsedBytes + h));
    }
    alignas(16) unsigned char price[kSlots];
    PriceChanges(mNew[i], mRows.Bytes(i), in, mRing[i & 31], mRing[(i - 8) & 31],
                 mRing[(i - 16) & 31], mRing[(i - 24) & 31], mRecent, width, price);

    // Each slot continues its triple or enters anew from the cheapest
    // state with a triple's cost.
    if (best_state >= 0 && mOff[best_state] != mLastOff) {
      mLastOff = mOff[best_state];
      for (int k = 0; k < kSlots; ++k) mEnter[k] = TripleCost(mOff[k] - mLastOff);
    }
    const Int4 from = Splat4(static_cast<int32_t>(best));
    const Int4 unreachable = Splat4(kUnreachable);
    Int4 entered = Splat4(0), low = unreachable;
    for (int h = 0; h < width; h += 4) {
      const Int4 enter = from + Load4(mEnter + h);
      const Int4 was = Load4(mCost + h);
      const Int4 renew = enter < was;
      const Int4 inside = Widen4(in + h);
      const Int4 now = Select4(inside, Select4(renew, enter, was) + Widen4(price + h), unreachable);
      Store4(mCost + h, now);
      entered |= renew & inside & (Int4{1, 2, 4, 8} << h);
      low = Select4(now < low, now, low);
    }
    mEntered[p] = static_cast<SlotMask>(entered[0] | entered[1] | entered[2] | entered[3]);
    // The cheapest state: extra bytes unless a slot is cheaper, the first
    // such slot on a tie.
    const int32_t lowest = std::min(std::min(low[0], low[1]), std::min(low[2], low[3]));
    const int64_t extra = best + mRates[i >> kRateShift];
    if (lowest < extra) {
      int k = 0;
      while (mCost[k] != lowest) ++k;
      best = lowest;
      best_state = k;
    } else {
      best = extra;
      best_state = -1;
    }
  }

  // Trace the cheapest path back from the end of the piece.
  int state = best_state;
  mEndState = state;
  for (int64_t i = end - 1; i >= begin; --i) {
    const size_t p = static_cast<size_t>(i - begin);
    if (state < 0) {
      mPath[p] = -1;
      state = mBefore[p];
      continue;
    }
    if (mEntered[p] & (SlotMask{1} << state)) {
      mPath[p] = static_cast<int8_t>(state | 0x40);  // a new triple begins here
      state = mBefore[p];
    } else {
      mPath[p] = static_cast<int8_t>(state);
    }
  }
  Write(begin, end, reuses);
}

void Chooser::Close(int64_t next) {
  if (!mOpen) return;
  mTriples.push_back({static_cast<uint32_t>(mDiffCount), static_cast<uint32_t>(mExtraCount),
                      static_cast<int32_t>(next - (mSource + mDiffCount))});
  mEndPosition = next;
  mOpen = false;
}

void Chooser::Write(int64_t begin, int64_t end, const std::vector<Reuse>& reuses) {
  int64_t off[kSlots];
  memcpy(off, mSlotOffAtBegin, sizeof(off));
  size_t r = 0;
  for (int64_t i = begin; i < end; ++i) {
    while (r < reuses.size() && reuses[r].at <= i) {
      off[reuses[r].slot] = reuses[r].off;
      ++r;
    }
    const int8_t step = mPath[static_cast<size_t>(i - begin)];
    if (step < 0) {
      if (!mOpen) {
        // Extra bytes before any diff byte: a triple without diff bytes at
        // the current old position.
        mOpen = true;
        mSource = mEndPosition;
        mDiffCount = mExtraCount = 0;
      }
      ++mExtraCount;
      continue;
    }
    const int64_t j = i + off[step & 0x3F];
    if ((step & 0x40) || !mOpen) {
      if (mOpen) {
        Close(j);
      } else if (j != mEndPosition) {
        // The first diff bytes of the part: the old position starts at 0.
        mTriples.push_back({0, 0, static_cast<int32_t>(j - mEndPosition)});
        mEndPosition = j;
      }
      mOpen = true;
      mSource = j;
      mDiffCount = mExtraCount = 0;
    }
    ++mDiffCount;
  }
}

void Chooser::Run() {
  for (int64_t begin = 0; begin < mNewLength; begin += kPiece) {
    const int64_t end = std::min(mNewLength, begin + kPiece);
    Decide(begin, end);
    mDone.store(static_cast<uint64_t>(end), std::memory_order_relaxed);
  }
  if (mOpen) Close(mSource + mDiffCount);
  std::vector<SlotMask>().swap(mEntered);
  std::vector<int8_t>().swap(mBefore);
  std::vector<int8_t>().swap(mPath);
  mDone.store(static_cast<uint64_t>(mNewLength), std::memory_order_relaxed);
}

// The compressor's work areas, kept from one chunk to the next: allocated
// and freed for every chunk, they were handed back to the system and faulted
// in again each time.
class Workspace {
 public:
  ~Workspace() {
    for (Block& b : mBlocks) free(b.data);
  }
  static void* Alloc(void* opaque, int count, int size) {
    return static_cast<Workspace*>(opaque)->Take(static_cast<size_t>(count) * size);
  }
  static void Free(void* opaque, void* p) { static_cast<Workspace*>(opaque)->Give(p); }

 private:
  struct Block {
    void* data;
    size_t size;
    bool taken;
  };
  void* Take(size_t size) {
    for (Block& b : mBlocks) {
      if (!b.taken && b.size == size) {
        b.taken = true;
        return b.data;
      }
    }
    void* data = malloc(size);
    if (data) mBlocks.push_back({data, size, true});
    return data;
  }
  void Give(void* p) {
    for (Block& b : mBlocks) {
      if (b.data == p) b.taken = false;
    }
  }
  std::vector<Block> mBlocks;
};

// What a byte of each chunk of the new file from begin to end costs (begin
// is the start of a chunk): the chunk compressed on its own, in sixteenths of
// a bit per byte; kUnmeasured where the compressor failed.
const int32_t kUnmeasured = -1;
void MeasureRates(const unsigned char* data, size_t begin, size_t end, int32_t* rates) {
  const size_t chunk = size_t{1} << kRateShift;
  std::vector<char> out(chunk + chunk / 50 + 1024);
  Workspace workspace;
  for (size_t c = begin / chunk; c * chunk < end; ++c) {
    const size_t n = std::min(chunk, end - c * chunk);
    bz_stream stream = {};
    stream.bzalloc = Workspace::Alloc;
    stream.bzfree = Workspace::Free;
    stream.opaque = &workspace;
    if (BZ2_bzCompressInit(&stream, 1, 0, 30) != BZ_OK) continue;
    stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(data + c * chunk));
    stream.avail_in = static_cast<unsigned int>(n);
    stream.next_out = out.data();
    stream.avail_out = static_cast<unsigned int>(out.size());
    const int r = BZ2_bzCompress(&stream, BZ_FINISH);
    const uint64_t out_length = out.size() - stream.avail_out;
    BZ2_bzCompressEnd(&stream);
    if (r != BZ_STREAM_END) continue;
    rates[c] = static_cast<int32_t>((out_length * 8 * 16 + n / 2) / n);
  }
}

// What an extra byte of each chunk from begin to end costs: its measured
// rate plus the surcharge, a byte where it was not measured.
void ExtraRates(const int32_t* measured, size_t begin, size_t end, int surcharge, uint16_t* rates) {
  const size_t chunk = size_t{1} << kRateShift;
  for (size_t c = begin / chunk; c * chunk < end; ++c) {
    const int64_t rate = measured[c] == kUnmeasured ? 8 * 16 : int64_t{measured[c]} + surcharge;
    rates[c] = static_cast<uint16_t>(std::max<int64_t>(1, std::min<int64_t>(rate, 9 * 16)));
  }
}

// Where the suffixes beginning with each two bytes (and, in a large range,
// with each three) start in the suffix array: a search begins inside that
// range, which saves the first probes, the ones that miss the cache. The
// last suffix, one byte long, sorts first among those beginning with its
// byte, as if followed by a zero.
void IndexBuckets(const unsigned char* old_data, int64_t n, Index* index) {
  std::vector<uint32_t>& start = index->start;
  start.assign(kBuckets + 1, 0);
  auto key_at = [&](int64_t s) { return old_data[s] << 8 | (s + 1 < n ? old_data[s + 1] : 0); };
  for (int64_t s = 0; s < n; ++s) ++start[key_at(s) + 1];
  int32_t large = 0;
  index->large.assign(kBuckets, -1);
  for (int b = 0; b < kBuckets; ++b) {
    if (start[b + 1] >= kLargeBucket) index->large[b] = large++;
    start[b + 1] += start[b];
  }
  // Within a large range, the suffixes are in the order of their third
  // byte, those of fewer than three bytes first.
  std::vector<uint32_t>& third = index->third;
  third.assign(static_cast<size_t>(large) * 258, 0);
  for (int64_t s = 0; s < n; ++s) {
    const int32_t l = index->large[key_at(s)];
    if (l >= 0) ++third[static_cast<size_t>(l) * 258 + 1 + (s + 2 < n ? 1 + old_data[s + 2] : 0)];
  }
  for (int b = 0; b < kBuckets; ++b) {
    const int32_t l = index->large[b];
    if (l < 0) continue;
    uint32_t* t = third.data() + static_cast<size_t>(l) * 258;
    t[0] = start[b];
    for (int c = 1; c < 258; ++c) t[c] += t[c - 1];
  }
}

// The whole 2 MB pages inside a buffer that is about to be written from end
// to end are asked for as huge pages.
const uintptr_t kHugePage = uintptr_t{2} << 20;

void AdviseHugePages(void* data, size_t bytes) {
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHugePage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// The work of one run: the old file is sorted, the new one is cut into parts
// that are matched independently of each other, each after its chunks have
// been measured. The tasks are taken in a fixed order by whichever thread is
// free; as the parts do not depend on each other, the patch is the same
// whatever the threads' timing.
class Work {
 public:
  Work(const unsigned char* old_data, int64_t old_length, const unsigned char* new_data,
       size_t new_length, int parts, const QbsCostModel& costs)
      : mOld(old_data),
        mOldLength(old_length),
        mNew(new_data),
        mNewLength(new_length),
        mCosts(costs) {
    const size_t chunk = size_t{1} << kRateShift;
    mMeasured.assign(new_length / chunk + 1, kUnmeasured);
    mRates.assign(new_length / chunk + 1, 8 * 16);
    // Parts begin at chunks, so that each part's rates are a slice of the
    // table.
    mBegin.push_back(0);
    for (int p = 1; p < parts; ++p) {
      const size_t at = (new_length / parts * p) & ~(chunk - 1);
      if (at > mBegin.back() && at < new_length) mBegin.push_back(at);
    }
    mBegin.push_back(new_length);
    mRated.assign(mBegin.size() - 1, 0);
  }
  ~Work() { free(mSA); }

  int Parts() const { return static_cast<int>(mBegin.size()) - 1; }

  // Sorts the old file unless an earlier run did, then takes tasks until
  // none are left. 0 or kErrNoMemory.
  int Lead() {
    if (Sorted()) {
      Help();
      return 0;
    }
    int result = 0;
    if (mOldLength > 0) {
      const size_t bytes = static_cast<size_t>(mOldLength) * sizeof(saidx_t);
      mSA = static_cast<saidx_t*>(qbs_alloc_large(bytes));
      if (!mSA || divsufsort(mOld, mSA, static_cast<saidx_t>(mOldLength)) != 0) {
        result = kErrNoMemory;
      }
    }
    if (result == 0) {
      IndexBuckets(mOld, mOldLength, &mIndex);
      mIndex.keys.resize(static_cast<size_t>((mOldLength + kSampleStep - 1) / kSampleStep));
      for (size_t k = 0; k < mIndex.keys.size(); ++k) {
        const int64_t s = mSA[k * kSampleStep];
        mIndex.keys[k] = KeyOf(mOld + s, mOldLength - s);
      }
    }
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mSorted = result == 0 ? 1 : -1;
    }
    mChanged.notify_all();
    if (result == 0) Help();
    return result;
  }

  // Takes tasks until none are left: every part's rates, then every part's
  // matching.
  void Help() {
    const int parts = Parts();
    for (;;) {
      const int task = mNext.fetch_add(1);
      if (task >= 2 * parts) return;
      if (task < parts) {
        MeasureRates(mNew, mBegin[task], mBegin[task + 1], mMeasured.data());
        ExtraRates(mMeasured.data(), mBegin[task], mBegin[task + 1], mCosts.extra_surcharge,
                   mRates.data());
        {
          std::lock_guard<std::mutex> lock(mMutex);
          mRated[task] = 1;
        }
        mChanged.notify_all();
        continue;
      }
      const int p = task - parts;
      {
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait(lock, [&] { return mSorted != 0 && mRated[p]; });
        if (mSorted < 0) return;
        mChoosers.resize(parts);
      }
      Chooser* chooser = Make(p);
      chooser->Run();
    }
  }

  // Prepares a run with other costs over the same files, after Join kept
  // the suffix array: the sort and the measured rates serve again.
  void Again(const QbsCostModel& costs) {
    mCosts = costs;
    ExtraRates(mMeasured.data(), 0, mNewLength, mCosts.extra_surcharge, mRates.data());
    mChoosers.clear();
    mNext = Parts();
  }

  bool Sorted() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSorted != 0;
  }
  uint64_t Done() {
    std::lock_guard<std::mutex> lock(mMutex);
    uint64_t done = 0;
    for (const auto& c : mChoosers) {
      if (c) done += c->mDone.load(std::memory_order_relaxed);
    }
    return done;
  }

  // Joins the parts' triples, in order, and makes the blocks from them.
  // Every part began at old position 0: each part's last seek is moved so
  // that it ends there too. The suffix array is freed first unless another
  // run needs it.
  void Join(QbsDelta* delta, bool final_run) {
    if (final_run) {
      free(mSA);
      mSA = nullptr;
    }
    *delta = QbsDelta();
    size_t triples = 0;
    for (const auto& c : mChoosers) triples += c->mTriples.size();
    delta->triples.reserve(triples);
    for (size_t p = 0; p < mChoosers.size(); ++p) {
      Chooser& c = *mChoosers[p];
      if (p + 1 < mChoosers.size() && c.mEndPosition != 0) {
        QbsTriple& last = c.mTriples.back();
        last.seek = static_cast<int32_t>(static_cast<int64_t>(last.seek) - c.mEndPosition);
      }
      delta->triples.insert(delta->triples.end(), c.mTriples.begin(), c.mTriples.end());
      mChoosers[p].reset();
    }
    size_t diff = 0, extra = 0;
    for (const QbsTriple& t : delta->triples) {
      diff += t.diff_count;
      extra += t.extra_count;
    }
    delta->diff.reserve(diff);
    AdviseHugePages(&delta->diff[0], diff);
    delta->diff.resize(diff);
    delta->extra.reserve(extra);
    AdviseHugePages(&delta->extra[0], extra);
    delta->extra.resize(extra);
    unsigned char* d = reinterpret_cast<unsigned char*>(&delta->diff[0]);
    char* e = &delta->extra[0];
    const unsigned char* from = mNew;
    int64_t at = 0;  // the old position
    for (const QbsTriple& t : delta->triples) {
      const unsigned char* old_bytes = mOld + at;
      for (uint32_t k = 0; k < t.diff_count; ++k) d[k] = from[k] - old_bytes[k];
      d += t.diff_count;
      from += t.diff_count;
      memcpy(e, from, t.extra_count);
      e += t.extra_count;
      from += t.extra_count;
      at += static_cast<int64_t>(t.diff_count) + t.seek;
    }
  }

 private:
  Chooser* Make(int p) {
    const size_t begin = mBegin[p], end = mBegin[p + 1];
    Chooser* c =
        new Chooser(mOld, mOldLength, mSA, &mIndex, mNew + begin, static_cast<int64_t>(end - begin),
                    mRates.data() + (begin >> kRateShift), mCosts);
    std::lock_guard<std::mutex> lock(mMutex);
    mChoosers[p].reset(c);
    return c;
  }

  const unsigned char* mOld;
  int64_t mOldLength;
  const unsigned char* mNew;
  size_t mNewLength;
  QbsCostModel mCosts;
  saidx_t* mSA = nullptr;
  Index mIndex;
  std::vector<int32_t> mMeasured;  // per chunk, for every cost model
  std::vector<uint16_t> mRates;    // per chunk, for mCosts
  std::vector<size_t> mBegin;      // where each part begins, and the end
  std::atomic<int> mNext{0};
  std::mutex mMutex;
  std::condition_variable mChanged;
  int mSorted = 0;  // 1 sorted, -1 failed
  std::vector<char> mRated;
  std::vector<std::unique_ptr<Chooser>> mChoosers;
};

bool CostsInRange(const QbsCostModel& costs) {
  return costs.triple_base >= 0 && costs.triple_base <= kQbsMostTripleBase &&
         costs.extra_surcharge >= 0 && costs.extra_surcharge <= 9 * 16 && costs.min_anchor >= 4 &&
         costs.min_anchor <= 32;
}

// One run of the work's tasks, on one thread or two. With a progress
// callback, a thread of its own runs them while this one reports every
// 100 ms. 0 or kErrNoMemory.
int RunTasks(Work* work, const QbsDiffOptions& options, size_t old_length, size_t new_length) {
  const bool two = options.threads >= 2;
  int result = 0;
  auto run = [&] {
    std::thread helper;
    if (two) helper = std::thread([&] { work->Help(); });
    result = work->Lead();
    if (two) helper.join();
  };
  if (!options.progress) {
    run();
    return result;
  }
  auto report = [&] {
    if (work->Sorted()) {
      options.progress(options.progress_context, kQbsMatching, work->Done(), new_length);
    } else {
      options.progress(options.progress_context, kQbsSorting, 0, old_length);
    }
  };
  report();
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    run();
    finished.store(true);
  });
  while (!finished.load()) {
    report();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  worker.join();
  if (result == 0) options.progress(options.progress_context, kQbsMatching, new_length, new_length);
  return result;
}

// One run per cost model, each delta handed to take in turn: the old file is
// sorted and the new one's rates measured in the first run only.
int DiffModels(const unsigned char* old_data, size_t old_length, const unsigned char* new_data,
               size_t new_length, const QbsDiffOptions& options, const QbsCostModel* models,
               size_t count, const std::function<int(size_t, QbsDelta*)>& take) {
  if (old_length > kQbsDiffMaxInput || new_length > kQbsDiffMaxInput) return kErrBadData;
  for (size_t m = 0; m < count; ++m) {
    if (!CostsInRange(models[m])) return kErrBadData;
  }
  if (count == 0) return 0;
  const bool two = options.threads >= 2;
  // More parts than threads, so that a part that takes long (where the
  // files differ most) is made up for by the others.
  int parts = 1;
  if (two && new_length >= options.min_split) {
    parts = static_cast<int>(
        std::min<size_t>(kMostParts, std::max<size_t>(4, new_length / kPartLength)));
  }
  Work work(old_data, static_cast<int64_t>(old_length), new_data, new_length, parts, models[0]);
  for (size_t m = 0; m < count; ++m) {
    if (m > 0) work.Again(models[m]);
    int result = RunTasks(&work, options, old_length, new_length);
    if (result != 0) return result;
    QbsDelta delta;
    work.Join(&delta, m + 1 == count);
    result = take(m, &delta);
    if (result != 0) return result;
  }
  return 0;
}

// The patch file of a delta. 0 or kErrBadData.
int BuildPatch(const std::string& old_file, size_t new_length, const QbsDelta& delta,
               std::string* patch) {
  if (delta.triples.size() * 12 > UINT32_MAX) return kErrBadData;
  *patch = qbs_build_patch(old_file, static_cast<uint32_t>(new_length), delta.triples, delta.diff,
                           delta.extra);
  return 0;
}

}  // namespace

void* qbs_alloc_large(size_t bytes) {
  if (bytes < kHugePage) return malloc(bytes ? bytes : 1);
  void* data = nullptr;
  if (posix_memalign(&data, kHugePage, bytes) != 0) return nullptr;
  AdviseHugePages(data, bytes);
  return data;
}

int qbs_diff(const unsigned char* old_data, size_t old_length, const unsigned char* new_data,
             size_t new_length, const QbsDiffOptions& options, QbsDelta* delta) {
  return DiffModels(old_data, old_length, new_data, new_length, options, &options.costs, 1,
                    [&](size_t, QbsDelta* made) {
                      *delta = std::move(*made);
                      return 0;
                    });
}

int qbs_diff_patches(const std::string& old_file, const std::string& new_file,
                     const std::vector<QbsCostModel>& models, const QbsDiffOptions& options,
                     const std::function<void(size_t model, std::string* patch)>& take) {
  return DiffModels(reinterpret_cast<const unsigned char*>(old_file.data()), old_file.size(),
                    reinterpret_cast<const unsigned char*>(new_file.data()), new_file.size(),
                    options, models.data(), models.size(), [&](size_t m, QbsDelta* delta) {
                      std::string patch;
                      const int r = BuildPatch(old_file, new_file.size(), *delta, &patch);
                      if (r != 0) return r;
                      *delta = QbsDelta();  // its blocks are in the patch now
                      take(m, &patch);
                      return 0;
                    });
}

int qbs_diff_patch(const std::string& old_file, const std::string& new_file, std::string* patch,
                   const QbsDiffOptions& options) {
  QbsDelta delta;
  const int r = qbs_diff(reinterpret_cast<const unsigned char*>(old_file.data()), old_file.size(),
                         reinterpret_cast<const unsigned char*>(new_file.data()), new_file.size(),
                         options, &delta);
  if (r != 0) return r;
  return BuildPatch(old_file, new_file.size(), delta, patch);
}
