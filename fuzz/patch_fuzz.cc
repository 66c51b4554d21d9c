// Input: one byte n, then n bytes of source, then a patch file. The patch is
// read and applied exactly as the patch action does it, from a real
// descriptor, to /dev/null.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "fuzz_input.h"
#include "patch/bspatch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t source_length = data[0];
  if (size - 1 < source_length) return 0;
  // The source gets a buffer of its own so that reading past it is caught.
  unsigned char* source = static_cast<unsigned char*>(malloc(source_length ? source_length : 1));
  memcpy(source, data + 1, source_length);

  const int patchfd = MemoryFileFrom("patch", data + 1 + source_length, size - 1 - source_length);
  QBSPatchHeader_ header;
  // The CRC is left untested: it guards against the wrong file, not against
  // unsafe patches, and testing it would keep the fuzzer away from the blocks.
  if (QBS_ReadHeader(patchfd, &header) == 0 && header.source_length == source_length) {
    const int destfd = open("/dev/null", O_WRONLY);
    if (destfd < 0) abort();
    QBS_ApplyPatch(&header, patchfd, source, destfd);
    close(destfd);
  }
  close(patchfd);
  free(source);
  return 0;
}
