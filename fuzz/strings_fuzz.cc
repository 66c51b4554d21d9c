// Input: a strings file. It is read exactly as the progress window reads the
// file beside the program, by path through ReadStrings.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "common/errors.h"
#include "fuzz_input.h"
#include "progress/readstrings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = MemoryFileFrom("strings", data, size);
  char path[64];
  PathOfDescriptor(fd, path);

  StringTable table;
  memset(&table, 0x5a, sizeof table);
  const int rv = ReadStrings(path, &table);
  if (rv != 0 && rv != kErrRead && rv != kErrSyntax && rv != kErrNoMemory) abort();
  if (rv == 0) {
    // Both texts are terminated within their fields.
    if (!memchr(table.title, '\0', sizeof table.title)) abort();
    if (!memchr(table.info, '\0', sizeof table.info)) abort();
  }
  close(fd);
  return 0;
}
