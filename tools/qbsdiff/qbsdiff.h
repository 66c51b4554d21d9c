// The diff generator: finds how a new file is made from an old one as a
// sequence of control triples (diff bytes added to old bytes, extra bytes
// copied, a seek in the old file), the content of a "QBDIFF10" patch.
#ifndef QUP_TOOLS_QBSDIFF_QBSDIFF_H_
#define QUP_TOOLS_QBSDIFF_QBSDIFF_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include "tools/writers/qbs_write.h"

// Both files must be shorter than 2 GiB: old positions and seeks are 31-bit
// values in the patch.
const uint64_t kQbsDiffMaxInput = 0x7FFFFFFFu;

struct QbsDelta {
  std::vector<QbsTriple> triples;
  std::string diff;   // the diff block, one byte per byte formed from the old file
  std::string extra;  // the extra block
};

enum QbsDiffPhase { kQbsSorting, kQbsMatching };

// What the generator weighs its choices by, in sixteenths of a bit of
// compressed patch. The defaults make the smallest patches of most files;
// other values win on some files, so a caller that can afford several runs
// may keep whichever patch compresses best.
struct QbsCostModel {
  // What a triple costs before what its seek adds: higher values take fewer
  // and longer triples. From 0 to kQbsMostTripleBase.
  int triple_base = 40 * 16;
  // Added to the measured cost of every extra byte: higher values take more
  // matches into the old file. From 0 to 9 * 16.
  int extra_surcharge = 0;
  // The shortest exact match that makes an alignment a candidate: higher
  // values follow fewer chance matches. From 4 to 32.
  int min_anchor = 6;
};
const int kQbsMostTripleBase = 64 * 16;

struct QbsDiffOptions {
  // With 2, the new file is cut into parts that two threads take in turn
  // (the patch is the same bytes whatever their timing); with 1, one thread
  // does everything.
  int threads = 2;
  // A new file shorter than this is not cut: the second thread would cost
  // more than it saves.
  size_t min_split = 1 << 16;
  // Called now and then on the calling thread while the work goes on; done
  // and total count bytes of the old file (sorting) or of the new (matching).
  void (*progress)(void* context, QbsDiffPhase phase, uint64_t done, uint64_t total) = nullptr;
  void* progress_context = nullptr;
  QbsCostModel costs;
};

// Memory for a large buffer that is written once from end to end (an input
// file, the suffix array): from 2 MB on, it starts on a 2 MB boundary and
// the kernel is asked to back its whole 2 MB pages with huge pages.
// Faulting such a buffer in 4 KB at a time costs more than filling it. Only
// advice: nothing changes where the system does not follow it. Freed with
// free(); nullptr when out of memory.
void* qbs_alloc_large(size_t bytes);

// Computes the triples and blocks that turn old into new. 0, kErrBadData
// (an input of 2 GiB or more, or costs outside their ranges) or
// kErrNoMemory.
int qbs_diff(const unsigned char* old_data, size_t old_length, const unsigned char* new_data,
             size_t new_length, const QbsDiffOptions& options, QbsDelta* delta);

// The whole patch file in memory: header with old's length and CRC, then the
// blocks. 0, kErrBadData or kErrNoMemory.
int qbs_diff_patch(const std::string& old_file, const std::string& new_file, std::string* patch,
                   const QbsDiffOptions& options = QbsDiffOptions());

// One patch file per cost model, as qbs_diff_patch makes it with that
// model, handed to take in the order of the models (options.costs is not
// used). The old file is sorted and the new one's rates measured once for
// all of them, which makes each run after the first take about half the
// time; the suffix array is kept until the last run. 0, or the code of the
// first run that failed (the models before it have been handed over).
int qbs_diff_patches(const std::string& old_file, const std::string& new_file,
                     const std::vector<QbsCostModel>& models, const QbsDiffOptions& options,
                     const std::function<void(size_t model, std::string* patch)>& take);

#endif  // QUP_TOOLS_QBSDIFF_QBSDIFF_H_
