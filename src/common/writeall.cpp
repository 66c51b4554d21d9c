/*
 * Loops on write until a whole buffer has reached the descriptor, retrying after signals and
 * treating a zero-byte write as a full disk.
 */
#include "common/writeall.h"

#include <errno.h>
#include <unistd.h>

int write_all(int fd, const void* buf, size_t len) {
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    const ssize_t put = write(fd, p, len);
    if (put < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (put == 0) {
      errno = ENOSPC;
      return -1;
    }
    p += put;
    len -= static_cast<size_t>(put);
  }
  return 0;
}
