#include "tools/qbsdiff/qbsdiff.h"

#include <divsufsort.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "common/crc32.h"
#include "common/errors.h"

namespace {

// Rough cost model, in quarter bits of bzip2 output, of a byte of the new
// file carried as a diff byte instead of an extra byte. A zero diff byte
// costs almost nothing; a non-zero one that repeats the previous non-zero
// one (an address moved by the same distance) a few bits; any other non-zero
// diff byte is noise, clearly dearer than an extra byte, which compresses
// like the file itself. The values were tuned on real executables and on
// JavaScript bundles.
const int kGainZero = 22;
const int kGainRepeat = 10;
const int kGainOther = -22;
// Once the running gain has fallen this far below its best, the alignment
// has ended for good and the extension stops looking.
const int kGiveUp = 4096;
// A new alignment must explain this many more bytes than the current one
// over its exact match before it is looked at more closely.
const int64_t kSwitchMin = 8;
// What switching to another alignment must gain, in the units above: the
// triple it takes, and often a second one to come back. Measured on real
// executables and text: below it short coincidental matches in text cost
// more than they save, above it moved code is followed too late.
const int64_t kSwitchCost = 3000;
// How far past its exact match a candidate alignment is compared with the
// current one.
const int64_t kLookahead = 512;
// Matches are measured up to this length, which bounds the cost of one
// search in highly repetitive files; a longer match is followed by the
// alignment it starts, without searching, so nothing is lost.
const int64_t kMaxMatch = 4096;

int ByteGain(unsigned char d, unsigned char* last) {
  if (d == 0) return kGainZero;
  const bool repeat = d == *last;
  *last = d;
  return repeat ? kGainRepeat : kGainOther;
}

int SimpleGain(bool match) {
  return match ? kGainZero : kGainOther;
}

class Matcher {
 public:
  Matcher(const unsigned char* old_data, int64_t old_length, const saidx_t* sa,
          const unsigned char* new_data, int64_t new_length)
      : mOld(old_data), mOldLength(old_length), mSA(sa), mNew(new_data), mNewLength(new_length) {}

  // Covers the whole range with triples, starting at source position 0;
  // mEndPosition is the source position after the last triple.
  void Run();

  QbsDelta mDelta;
  int64_t mEndPosition = 0;
  std::atomic<uint64_t> mDone{0};

 private:
  bool Matches(int64_t i, int64_t off) const {
    const int64_t j = i + off;
    return j >= 0 && j < mOldLength && mOld[j] == mNew[i];
  }
  int64_t Search(int64_t at, int64_t* pos) const;
  bool WorthSwitching(int64_t at, int64_t len, int64_t pos, int64_t score, int64_t off) const;
  int64_t ForwardExtent(int64_t start, int64_t off, int64_t limit) const;
  int64_t BackwardExtent(int64_t end, int64_t old_end, int64_t limit) const;
  void Emit(int64_t start, int64_t off, int64_t diff_count, int64_t extra_count, int64_t next);

  const unsigned char* mOld;
  int64_t mOldLength;
  const saidx_t* mSA;
  const unsigned char* mNew;
  int64_t mNewLength;
};

int64_t CommonPrefix(const unsigned char* a, int64_t alen, const unsigned char* b, int64_t blen) {
  const int64_t limit = std::min(alen, blen);
  int64_t k = 0;
  while (k < limit && a[k] == b[k]) ++k;
  return k;
}

// Binary search of the suffix array for the longest prefix of new[at..].
// Every suffix between lo and hi shares at least min(llo, lhi) bytes with
// the query, so each probe compares only from there on.
int64_t Matcher::Search(int64_t at, int64_t* pos) const {
  if (mOldLength == 0) return 0;
  const unsigned char* q = mNew + at;
  const int64_t qlen = std::min(mNewLength - at, kMaxMatch);
  int64_t lo = 0;
  int64_t hi = mOldLength - 1;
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

// Whether the exact match new[at..at+len) = old[pos..pos+len), with the
// approximate match that follows it, explains enough more than the current
// alignment off (score of whose bytes match in the same span) to pay for
// switching. A match that is only a coincidence (frequent in text) does not
// go on matching behind its end; a true new alignment (code that moved) does.
bool Matcher::WorthSwitching(int64_t at, int64_t len, int64_t pos, int64_t score,
                             int64_t off) const {
  int64_t gain = (len - score) * (kGainZero - kGainOther);
  if (gain >= kSwitchCost) return true;
  const int64_t cand_off = pos - at;
  const int64_t end = std::min(mNewLength, at + len + kLookahead);
  unsigned char last_cand = 0, last_cur = 0;
  int64_t acc = 0;
  for (int64_t i = at + len; i < end; ++i) {
    const int64_t c = i + cand_off;
    if (c >= mOldLength) break;
    acc += ByteGain(static_cast<unsigned char>(mNew[i] - mOld[c]), &last_cand);
    const int64_t o = i + off;
    acc -= (o >= 0 && o < mOldLength)
               ? ByteGain(static_cast<unsigned char>(mNew[i] - mOld[o]), &last_cur)
               : kGainOther;
    if (gain + acc >= kSwitchCost) return true;
  }
  return false;
}

// How far the alignment off, followed from new[start], pays as diff bytes.
int64_t Matcher::ForwardExtent(int64_t start, int64_t off, int64_t limit) const {
  limit = std::min(limit, mOldLength - (start + off));
  int64_t gain = 0, best = 0, best_length = 0;
  unsigned char last = 0;
  for (int64_t i = 0; i < limit; ++i) {
    gain += ByteGain(static_cast<unsigned char>(mNew[start + i] - mOld[start + off + i]), &last);
    if (gain > best) {
      best = gain;
      best_length = i + 1;
    } else if (gain < best - kGiveUp) {
      break;
    }
  }
  return best_length;
}

// The same backwards from new[end - 1] and old[old_end - 1].
int64_t Matcher::BackwardExtent(int64_t end, int64_t old_end, int64_t limit) const {
  limit = std::min(limit, old_end);
  int64_t gain = 0, best = 0, best_length = 0;
  unsigned char last = 0;
  for (int64_t i = 1; i <= limit; ++i) {
    gain += ByteGain(static_cast<unsigned char>(mNew[end - i] - mOld[old_end - i]), &last);
    if (gain > best) {
      best = gain;
      best_length = i;
    } else if (gain < best - kGiveUp) {
      break;
    }
  }
  return best_length;
}

void Matcher::Emit(int64_t start, int64_t off, int64_t diff_count, int64_t extra_count,
                   int64_t next) {
  const int64_t source = start + off;
  if (diff_count == 0 && extra_count == 0 && next == source) return;
  for (int64_t i = 0; i < diff_count; ++i) {
    mDelta.diff.push_back(static_cast<char>(mNew[start + i] - mOld[source + i]));
  }
  mDelta.extra.append(reinterpret_cast<const char*>(mNew + start + diff_count),
                      static_cast<size_t>(extra_count));
  mDelta.triples.push_back({static_cast<uint32_t>(diff_count), static_cast<uint32_t>(extra_count),
                            static_cast<int32_t>(next - (source + diff_count))});
  mEndPosition = next;
}

void Matcher::Run() {
  mDelta.diff.reserve(static_cast<size_t>(mNewLength));
  mDelta.extra.reserve(static_cast<size_t>(mNewLength));
  // The current alignment maps new[i] to old[i + off]; it began at last_new.
  int64_t off = 0;
  int64_t last_new = 0;
  int64_t scan = 0;
  for (;;) {
    // Look for the next place where another alignment explains clearly more
    // than the current one. score counts the current alignment's matches in
    // the window [scan, window_end).
    int64_t len = 0, pos = 0;
    int64_t window_end = scan, score = 0;
    bool found = false;
    while (scan < mNewLength) {
      if (!Matches(scan, off)) {
        len = Search(scan, &pos);
        for (; window_end < scan + len; ++window_end) score += Matches(window_end, off);
        if (len - score >= kSwitchMin && WorthSwitching(scan, len, pos, score, off)) {
          found = true;
          break;
        }
      }
      if ((scan & 0xFFFF) == 0) mDone.store(static_cast<uint64_t>(scan), std::memory_order_relaxed);
      if (window_end > scan) {
        score -= Matches(scan, off);
      } else {
        window_end = scan + 1;
      }
      ++scan;
    }

    // Between last_new and scan: diff bytes along the current alignment as
    // far as they pay, then extra bytes, then the new alignment extended
    // backwards as far as it pays.
    const int64_t region = scan - last_new;
    int64_t lenf = ForwardExtent(last_new, off, region);
    int64_t lenb = found ? BackwardExtent(scan, pos, region) : 0;
    if (lenf + lenb > region) {
      // Both want the bytes in [scan - lenb, last_new + lenf): split where
      // the two alignments together explain the most.
      const int64_t from = scan - lenb, to = last_new + lenf;
      const int64_t back_off = pos - scan;
      int64_t acc = 0, best = 0, split = from;
      for (int64_t i = from; i < to; ++i) {
        acc += SimpleGain(Matches(i, off)) - SimpleGain(Matches(i, back_off));
        if (acc > best) {
          best = acc;
          split = i + 1;
        }
      }
      lenf = split - last_new;
      lenb = scan - split;
    }
    const int64_t next = found ? pos - lenb : last_new + off + lenf;
    Emit(last_new, off, lenf, region - lenf - lenb, next);
    if (!found) break;
    last_new = scan - lenb;
    off = pos - scan;
    scan += len;
  }
  mDone.store(static_cast<uint64_t>(mNewLength), std::memory_order_relaxed);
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

  saidx_t* sa = nullptr;
  if (n > 0) {
    sa = static_cast<saidx_t*>(malloc(static_cast<size_t>(n) * sizeof(saidx_t)));
    if (!sa) return kErrNoMemory;
    int sorted = 0;
    RunWithProgress(
        options, kQbsSorting, old_length,
        [&] { sorted = divsufsort(old_data, sa, static_cast<saidx_t>(n)); }, [] { return 0; });
    if (sorted != 0) {
      free(sa);
      return kErrNoMemory;
    }
  }

  const size_t split = options.threads >= 2 && new_length >= std::max<size_t>(options.min_split, 2)
                           ? new_length / 2
                           : new_length;
  Matcher first(old_data, n, sa, new_data, static_cast<int64_t>(split));
  Matcher second(old_data, n, sa, new_data + split, static_cast<int64_t>(new_length - split));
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
