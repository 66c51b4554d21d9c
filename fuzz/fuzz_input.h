// Fuzz inputs as real files: the parsers under test read through descriptors
// and paths, exactly as the updater does.
#ifndef QUP_FUZZ_FUZZ_INPUT_H_
#define QUP_FUZZ_FUZZ_INPUT_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

// An in-memory file holding the bytes, positioned at its start.
inline int MemoryFileFrom(const char* name, const uint8_t* data, size_t size) {
  const int fd = memfd_create(name, 0);
  if (fd < 0) abort();
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
  if (lseek(fd, 0, SEEK_SET) != 0) abort();
  return fd;
}

// A path by which the file of the descriptor can be opened again.
inline void PathOfDescriptor(int fd, char (&path)[64]) {
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
}

#endif  // QUP_FUZZ_FUZZ_INPUT_H_
