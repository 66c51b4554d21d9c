// Writing a whole block to a descriptor.
#ifndef QUP_COMMON_WRITEALL_H_
#define QUP_COMMON_WRITEALL_H_

#include <stddef.h>

// Writes all len bytes, continuing after partial writes and interrupted
// calls. Returns 0, or -1 with errno set by the write that failed (a write
// that makes no progress counts as failed, with errno ENOSPC).
int write_all(int fd, const void* buf, size_t len);

#endif  // QUP_COMMON_WRITEALL_H_
