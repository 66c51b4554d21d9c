#include "tools/qbsdiff/qbsdiff.h"

#include <bzlib.h>
#include <divsufsort.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
const int64_t kInfinite = int64_t{1} << 50;
// A triple: its 12 control bytes compress to about four or five bytes (the
// seek is hardly predictable), and it cuts the runs in the other blocks.
const int kTripleCost = 48 * 16;
// Diff bytes. Zeros make long runs, which the block sort squeezes to next
// to nothing. A change that repeats the change 8, 16 or 24 bytes earlier
// along the same alignment (a moved address in a table of records) is
// cheap; one among the last four distinct changes (addresses in code moved
// by the same few distances) a little dearer the longer ago it was seen;
// any other change is noise, dearer than an extra byte of most files.
// Measured on executables, shared libraries and JavaScript bundles.
const int kZero = 2;
const int kPeriodicChange = 24;
const int kRecentChange[4] = {32, 44, 52, 60};
const int kOtherChange = 112;
// The cost of an extra byte is measured: the new file is compressed in
// chunks of this size while the old one is being sorted, and every extra
// byte of a chunk costs what its bytes cost on average.
const int kRateShift = 16;

// Alignments followed at once, and the tables of the dynamic programme.
const int kSlots = 32;
// One bit per slot.
using SlotMask = uint32_t;
static_assert(kSlots <= 32, "a slot is one bit of a SlotMask");
// An exact match shorter than this does not make an alignment a candidate.
const int64_t kMinAnchor = 8;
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
// again, at most once in kReoffer bytes, though it never matches kMinAnchor
// bytes in a row (a table of records whose addresses all moved).
const int64_t kReoffer = 32;
const int kMostlyMatching = 20;
// The new file is decided in pieces of this many bytes: each piece's path
// is traced back and written out, which bounds the memory of the tables.
const int64_t kPiece = 1 << 17;
// The suffix array is indexed by the first two bytes of its suffixes.
const int kBuckets = 1 << 16;

int64_t CommonPrefix(const unsigned char* a, int64_t alen, const unsigned char* b, int64_t blen) {
  const int64_t limit = std::min(alen, blen);
  int64_t k = 0;
  while (k < limit && a[k] == b[k]) ++k;
  return k;
}

// Positions and offsets fit 32 bits (inputs are below 2 GiB); a piece may
// hold about one of these per byte, so they are kept small.
struct Activation {
  int32_t at;   // first new position at which the alignment is offered
  int32_t off;  // old position minus new position
};

// Finds candidate alignments, some way ahead of the dynamic programme.
class Finder {
 public:
  Finder(const unsigned char* old_data, int64_t old_length, const saidx_t* sa,
         const uint32_t* buckets, const unsigned char* new_data, int64_t new_length)
      : mOld(old_data),
        mOldLength(old_length),
        mSA(sa),
        mBuckets(buckets),
        mNew(new_data),
        mNewLength(new_length) {}

  // Examines new positions up to end and appends the alignments found.
  void Advance(int64_t end, std::vector<Activation>* found);

 private:
  int64_t Search(int64_t at, int64_t* pos) const;

  const unsigned char* mOld;
  int64_t mOldLength;
  const saidx_t* mSA;
  const uint32_t* mBuckets;
  const unsigned char* mNew;
  int64_t mNewLength;
  int64_t mAt = 0;
  int mCount = 0;
  int64_t mOff[kSlots];
  int64_t mRun[kSlots];            // bytes matched in a row up to the last position
  int64_t mLast[kSlots];           // last new position that matched
  uint32_t mHistory[kSlots] = {};  // one bit per recent position, set if it matched
  int64_t mOffered[kSlots] = {};   // where the alignment was last offered
};

// Binary search of the suffix array for the longest prefix of new[at..].
// Every suffix between lo and hi shares at least min(llo, lhi) bytes with
// the query, so each probe compares only from there on.
int64_t Finder::Search(int64_t at, int64_t* pos) const {
  if (mOldLength == 0) return 0;
  const unsigned char* q = mNew + at;
  const int64_t qlen = std::min(mNewLength - at, kMaxMatch);
  int64_t lo = 0;
  int64_t hi = mOldLength - 1;
  if (qlen >= 2) {
    const int key = q[0] << 8 | q[1];
    lo = mBuckets[key];
    hi = static_cast<int64_t>(mBuckets[key + 1]) - 1;
    if (hi < lo) return 0;
  }
  int64_t llo = CommonPrefix(mOld + mSA[lo], mOldLength - mSA[lo], q, qlen);
  int64_t lhi = CommonPrefix(mOld + mSA[hi], mOldLength - mSA[hi], q, qlen);
  while (hi - lo > 1 && llo < qlen && lhi < qlen) {
    const int64_t mid = lo + (hi - lo) / 2;
    const int64_t s = mSA[mid];
    const int64_t k = std::min(llo, lhi);
    const int64_t l = k + CommonPrefix(mOld + s + k, mOldLength - s - k, q + k, qlen - k);
    if (l == qlen) {
      *pos = s;
      return l;
    }
    if (s + l == mOldLength || mOld[s + l] < q[l]) {
      lo = mid;
      llo = l;
    } else {
      hi = mid;
      lhi = l;
    }
  }
  if (llo >= lhi) {
    *pos = mSA[lo];
    return llo;
  }
  *pos = mSA[hi];
  return lhi;
}

void Offer(std::vector<Activation>* found, int64_t i, int64_t off) {
  found->push_back(
      {static_cast<int32_t>(std::max<int64_t>(0, i - kLookBack)), static_cast<int32_t>(off)});
}

void Finder::Advance(int64_t end, std::vector<Activation>* found) {
  end = std::min(end, mNewLength);
  for (; mAt < end; ++mAt) {
    const int64_t i = mAt;
    int64_t best_run = 0;
    for (int k = 0; k < mCount; ++k) {
      const int64_t j = i + mOff[k];
      const bool match = j >= 0 && j < mOldLength && mOld[j] == mNew[i];
      mHistory[k] = mHistory[k] << 1 | (match ? 1u : 0u);
      if (!match) continue;
      mRun[k] = mLast[k] == i - 1 ? mRun[k] + 1 : 1;
      mLast[k] = i;
      best_run = std::max(best_run, mRun[k]);
      // The programme keeps fewer alignments for longer or shorter than
      // this list does: every run of matches offers its alignment again,
      // and so does an alignment that keeps matching most bytes without
      // long runs (a table of records whose addresses all moved).
      if (mRun[k] == kMinAnchor ||
          (i - mOffered[k] >= kReoffer && __builtin_popcount(mHistory[k]) >= kMostlyMatching)) {
        Offer(found, i, mOff[k]);
        mOffered[k] = i;
      }
    }
    // A run of matches may be a coincidence in regular data (tables of
    // records): unless it is long, a search now and then checks for better.
    if (best_run >= kTrustedRun && (best_run >= kCheckedRun || (i & 15) != 0)) continue;
    int64_t pos = 0;
    const int64_t len = Search(i, &pos);
    if (len < kMinAnchor) continue;
    const int64_t off = pos - i;
    int k = 0;
    while (k < mCount && mOff[k] != off) ++k;
    if (k == mCount) {
      if (mCount < kSlots) {
        ++mCount;
      } else {
        k = 0;
        for (int m = 1; m < mCount; ++m) {
          if (mLast[m] < mLast[k]) k = m;
        }
      }
      mOff[k] = off;
      mHistory[k] = 0;
    }
    Offer(found, i, off);
    mOffered[k] = i;
    // The match itself is known now; the positions it covers need no search.
    mRun[k] = len;
    mLast[k] = i;
  }
}

// The dynamic programme over one part of the new file, and the triples it
// chooses. The part starts with the old position 0.
class Chooser {
 public:
  Chooser(const unsigned char* old_data, int64_t old_length, const saidx_t* sa,
          const uint32_t* buckets, const unsigned char* new_data, int64_t new_length,
          const uint16_t* rates)
      : mOld(old_data),
        mOldLength(old_length),
        mNew(new_data),
        mNewLength(new_length),
        mRates(rates),
        mFinder(old_data, old_length, sa, buckets, new_data, new_length) {}

  // Covers the whole part with triples; mEndPosition is the old position
  // after the last triple.
  void Run();

  QbsDelta mDelta;
  int64_t mEndPosition = 0;
  std::atomic<uint64_t> mDone{0};

 private:
  struct Slot {
    int64_t off = 0;
    int64_t cost = kInfinite;
    int64_t last = 0;                        // last new position where the alignment matched
    int64_t born = 0;                        // where the match that offered its alignment began
    unsigned char recent[4] = {0, 0, 0, 0};  // the last distinct changes, latest first
    unsigned char ring[32] = {0};            // the diff bytes of the last positions
    bool used = false;
  };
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

  const unsigned char* mOld;
  int64_t mOldLength;
  const unsigned char* mNew;
  int64_t mNewLength;
  const uint16_t* mRates;
  Finder mFinder;

  Slot mSlots[kSlots];
  std::vector<Activation> mFound;
  size_t mFoundNext = 0;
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
    if (mSlots[k].used && mSlots[k].off == off) {
      mSlots[k].last = at;
      return;
    }
    if (!mSlots[k].used && free_slot < 0) free_slot = k;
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
      const Slot& c = mSlots[m];
      const bool close = c.cost < best + kTripleCost / 2;
      const bool fresh = c.born > at - kGrace;
      const int rank = close ? 2 : (fresh ? 1 : 0);
      if (k < 0 || rank < rank_k ||
          (rank == rank_k && (rank == 1 ? c.born < mSlots[k].born : c.cost > mSlots[k].cost))) {
        k = m;
        rank_k = rank;
      }
    }
  }
  Slot& s = mSlots[k];
  s.used = true;
  s.off = off;
  s.cost = kInfinite;
  s.last = at;
  // Its match begins only kLookBack bytes on.
  s.born = at + kLookBack;
  memset(s.recent, 0, sizeof(s.recent));
  memset(s.ring, 0, sizeof(s.ring));
  reuses->push_back({static_cast<int32_t>(at), k, static_cast<int32_t>(off)});
}

void Chooser::Decide(int64_t begin, int64_t end) {
  const int64_t n = end - begin;
  mEntered.assign(static_cast<size_t>(n), 0);
  mBefore.assign(static_cast<size_t>(n), 0);
  mPath.assign(static_cast<size_t>(n), 0);
  std::vector<Reuse> reuses;
  for (int k = 0; k < kSlots; ++k) mSlotOffAtBegin[k] = mSlots[k].off;

  // Whatever the path was in before the piece, it continues from there:
  // every other state has to be entered anew.
  for (int k = 0; k < kSlots; ++k) mSlots[k].cost = k == mEndState ? 0 : kInfinite;
  int64_t extra_cost = mEndState == -1 ? 0 : (mEndState == -2 ? kTripleCost : 0);
  int64_t best = 0;
  int best_state = mEndState < -1 ? -1 : mEndState;

  for (int64_t i = begin; i < end; ++i) {
    while (mFoundNext < mFound.size() && mFound[mFoundNext].at <= i) {
      Assign(i, mFound[mFoundNext].off, best_state, best, &reuses);
      ++mFoundNext;
    }
    const size_t p = static_cast<size_t>(i - begin);
    mBefore[p] = static_cast<int8_t>(best_state);
    const int64_t enter = best + kTripleCost;
    SlotMask entered = 0;
    int64_t next_best = extra_cost = best + mRates[i >> kRateShift];
    int next_state = -1;
    const unsigned char byte = mNew[i];
    for (int k = 0; k < kSlots; ++k) {
      Slot& s = mSlots[k];
      if (!s.used) continue;
      const int64_t j = i + s.off;
      if (j < 0 || j >= mOldLength) {
        s.cost = kInfinite;
        continue;
      }
      const unsigned char d = static_cast<unsigned char>(byte - mOld[j]);
      const unsigned char d8 = s.ring[(i - 8) & 31], d16 = s.ring[(i - 16) & 31],
                          d24 = s.ring[(i - 24) & 31];
      s.ring[i & 31] = d;
      int c;
      if (d == 0) {
        c = kZero;
        s.last = i;
      } else if (d == d8 || d == d16 || d == d24) {
        c = kPeriodicChange;
      } else if (d == s.recent[0]) {
        c = kRecentChange[0];
      } else {
        int r = 1;
        while (r < 4 && s.recent[r] != d) ++r;
        c = r < 4 ? kRecentChange[r] : kOtherChange;
        if (r == 4) r = 3;
        for (; r > 0; --r) s.recent[r] = s.recent[r - 1];
        s.recent[0] = d;
      }
      if (enter < s.cost) {
        s.cost = enter + c;
        entered |= SlotMask{1} << k;
      } else {
        s.cost += c;
      }
      if (s.cost < next_best) {
        next_best = s.cost;
        next_state = k;
      }
    }
    mEntered[p] = entered;
    best = next_best;
    best_state = next_state;
    // Keep the numbers small; only differences matter.
    if (best > (int64_t{1} << 40)) {  // never within one piece, in fact
      for (Slot& s : mSlots) {
        if (s.cost < kInfinite) s.cost -= best;
      }
      extra_cost -= best;
      best = 0;
    }
  }
  (void)extra_cost;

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
  mDelta.triples.push_back({static_cast<uint32_t>(mDiffCount), static_cast<uint32_t>(mExtraCount),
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
      mDelta.extra.push_back(static_cast<char>(mNew[i]));
      ++mExtraCount;
      continue;
    }
    const int64_t j = i + off[step & 0x3F];
    if ((step & 0x40) || !mOpen) {
      if (mOpen) {
        Close(j);
      } else if (j != mEndPosition) {
        // The first diff bytes of the part: the old position starts at 0.
        mDelta.triples.push_back({0, 0, static_cast<int32_t>(j - mEndPosition)});
        mEndPosition = j;
      }
      mOpen = true;
      mSource = j;
      mDiffCount = mExtraCount = 0;
    }
    mDelta.diff.push_back(static_cast<char>(mNew[i] - mOld[j]));
    ++mDiffCount;
  }
}

void Chooser::Run() {
  mDelta.diff.reserve(static_cast<size_t>(mNewLength));
  for (int64_t begin = 0; begin < mNewLength; begin += kPiece) {
    const int64_t end = std::min(mNewLength, begin + kPiece);
    mFinder.Advance(end + kLookBack, &mFound);
    Decide(begin, end);
    mFound.erase(mFound.begin(), mFound.begin() + static_cast<long>(mFoundNext));
    mFoundNext = 0;
    mDone.store(static_cast<uint64_t>(end), std::memory_order_relaxed);
  }
  if (mOpen) Close(mSource + mDiffCount);
  std::vector<SlotMask>().swap(mEntered);
  std::vector<int8_t>().swap(mBefore);
  std::vector<int8_t>().swap(mPath);
  mDone.store(static_cast<uint64_t>(mNewLength), std::memory_order_relaxed);
}

// What an extra byte of each chunk of the new file costs: the chunk
// compressed on its own, in sixteenths of a bit per byte.
void MeasureRates(const unsigned char* data, size_t length, std::vector<uint16_t>* rates) {
  const size_t chunk = size_t{1} << kRateShift;
  rates->assign(length / chunk + 1, 8 * 16);
  std::vector<char> out(chunk + chunk / 50 + 1024);
  for (size_t c = 0; c * chunk < length; ++c) {
    const size_t n = std::min(chunk, length - c * chunk);
    unsigned int out_length = static_cast<unsigned int>(out.size());
    char* in = const_cast<char*>(reinterpret_cast<const char*>(data + c * chunk));
    if (BZ2_bzBuffToBuffCompress(out.data(), &out_length, in, static_cast<unsigned int>(n), 1, 0,
                                 30) != BZ_OK) {
      continue;
    }
    const uint64_t rate = (uint64_t{out_length} * 8 * 16 + n / 2) / n;
    (*rates)[c] = static_cast<uint16_t>(std::max<uint64_t>(1, std::min<uint64_t>(rate, 9 * 16)));
  }
}

// Where the suffixes beginning with each two bytes start in the suffix
// array: a search begins inside that range, which saves the first probes,
// the ones that miss the cache. The last suffix, one byte long, sorts first
// among those beginning with its byte.
void IndexBuckets(const unsigned char* old_data, int64_t n, std::vector<uint32_t>* start) {
  start->assign(kBuckets + 1, 0);
  for (int64_t s = 0; s < n; ++s) {
    const int key = old_data[s] << 8 | (s + 1 < n ? old_data[s + 1] : 0);
    ++(*start)[key + 1];
  }
  for (int b = 0; b < kBuckets; ++b) (*start)[b + 1] += (*start)[b];
}

// Runs work on its own thread while the caller reports progress.
template <typename Work, typename Done>
void RunWithProgress(const QbsDiffOptions& options, QbsDiffPhase phase, uint64_t total, Work work,
                     Done done) {
  if (!options.progress) {
    work();
    return;
  }
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    work();
    finished.store(true);
  });
  while (!finished.load()) {
    options.progress(options.progress_context, phase, done(), total);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  worker.join();
  options.progress(options.progress_context, phase, total, total);
}

}  // namespace

int qbs_diff(const unsigned char* old_data, size_t old_length, const unsigned char* new_data,
             size_t new_length, const QbsDiffOptions& options, QbsDelta* delta) {
  if (old_length > kQbsDiffMaxInput || new_length > kQbsDiffMaxInput) return kErrBadData;
  const int64_t n = static_cast<int64_t>(old_length);
  const bool two = options.threads >= 2;

  // The old file is sorted while (with two threads) the new one is measured.
  saidx_t* sa = nullptr;
  if (n > 0) {
    sa = static_cast<saidx_t*>(malloc(static_cast<size_t>(n) * sizeof(saidx_t)));
    if (!sa) return kErrNoMemory;
  }
  std::vector<uint16_t> rates;
  std::vector<uint32_t> buckets;
  int sorted = 0;
  RunWithProgress(
      options, kQbsSorting, old_length,
      [&] {
        std::thread measure;
        if (two) measure = std::thread([&] { MeasureRates(new_data, new_length, &rates); });
        if (n > 0) sorted = divsufsort(old_data, sa, static_cast<saidx_t>(n));
        IndexBuckets(old_data, n, &buckets);
        if (two) {
          measure.join();
        } else {
          MeasureRates(new_data, new_length, &rates);
        }
      },
      [] { return 0; });
  if (sorted != 0) {
    free(sa);
    return kErrNoMemory;
  }

  // The halves meet at a chunk of the rate table, so that the second
  // half's table is a tail of the whole one.
  const size_t half = (new_length / 2) & ~((size_t{1} << kRateShift) - 1);
  const size_t split = two && new_length >= options.min_split && half > 0 ? half : new_length;
  Chooser first(old_data, n, sa, buckets.data(), new_data, static_cast<int64_t>(split),
                rates.data());
  Chooser second(old_data, n, sa, buckets.data(), new_data + split,
                 static_cast<int64_t>(new_length - split), rates.data() + (split >> kRateShift));
  RunWithProgress(
      options, kQbsMatching, new_length,
      [&] {
        if (split == new_length) {
          first.Run();
          return;
        }
        std::thread other([&] { second.Run(); });
        first.Run();
        other.join();
      },
      [&] { return first.mDone.load() + second.mDone.load(); });
  free(sa);

  // Both halves began at source position 0: the first half's last seek is
  // moved so that it ends there too.
  if (split != new_length && first.mEndPosition != 0) {
    QbsTriple& last = first.mDelta.triples.back();
    last.seek = static_cast<int32_t>(static_cast<int64_t>(last.seek) - first.mEndPosition);
  }

  *delta = QbsDelta();
  delta->triples.swap(first.mDelta.triples);
  delta->triples.insert(delta->triples.end(), second.mDelta.triples.begin(),
                        second.mDelta.triples.end());
  delta->diff.swap(first.mDelta.diff);
  delta->diff += second.mDelta.diff;
  std::string().swap(second.mDelta.diff);
  delta->extra.swap(first.mDelta.extra);
  delta->extra += second.mDelta.extra;
  return 0;
}

int qbs_diff_patch(const std::string& old_file, const std::string& new_file, std::string* patch,
                   const QbsDiffOptions& options) {
  QbsDelta delta;
  const int r = qbs_diff(reinterpret_cast<const unsigned char*>(old_file.data()), old_file.size(),
                         reinterpret_cast<const unsigned char*>(new_file.data()), new_file.size(),
                         options, &delta);
  if (r != 0) return r;
  if (delta.triples.size() * 12 > UINT32_MAX) return kErrBadData;
  *patch = qbs_build_patch(old_file, static_cast<uint32_t>(new_file.size()), delta.triples,
                           delta.diff, delta.extra);
  return 0;
}
