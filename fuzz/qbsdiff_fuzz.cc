// Input: two bytes giving the length of old (modulo what is there), old,
// then new. The generator's patch, applied by the updater's applier, must
// give new back exactly; both halves of the two-thread split are exercised
// on every input.
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "fuzz_input.h"
#include "patch/bspatch.h"
#include "tools/qbsdiff/qbsdiff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t rest = size - 2;
  const size_t old_length = ((size_t{data[0]} << 8) | data[1]) % (rest + 1);
  const std::string old_file(reinterpret_cast<const char*>(data + 2), old_length);
  const std::string new_file(reinterpret_cast<const char*>(data + 2 + old_length),
                             rest - old_length);

  for (int threads = 1; threads <= 2; ++threads) {
    QbsDiffOptions options;
    options.threads = threads;
    options.min_split = 2;
    std::string patch;
    if (qbs_diff_patch(old_file, new_file, &patch, options) != 0) abort();

    const int patchfd =
        MemoryFileFrom("patch", reinterpret_cast<const uint8_t*>(patch.data()), patch.size());
    const int destfd = memfd_create("dest", 0);
    QBSPatchHeader_ header;
    if (QBS_ReadHeader(patchfd, &header) != 0) abort();
    std::string source = old_file;
    if (QBS_ApplyPatch(&header, patchfd, reinterpret_cast<unsigned char*>(&source[0]), destfd) !=
        0) {
      abort();
    }
    std::string rebuilt(new_file.size() + 1, '\0');
    if (pread(destfd, &rebuilt[0], rebuilt.size(), 0) != static_cast<ssize_t>(new_file.size())) {
      abort();
    }
    rebuilt.resize(new_file.size());
    if (rebuilt != new_file) abort();
    close(patchfd);
    close(destfd);
  }
  return 0;
}
