/* Linked into the unit tests of the file operations in place of the C
 * library's linkat: a test sets gLinkatErrno to make every hard link fail as
 * on a file system without them, in the process itself (the end-to-end tests
 * do the same to the real updater with the preloaded fault shim). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

int gLinkatErrno = 0;

int linkat(int fromfd, const char* from, int tofd, const char* to, int flags) {
  if (gLinkatErrno) {
    errno = gLinkatErrno;
    return -1;
  }
  return (int)syscall(SYS_linkat, fromfd, from, tofd, to, flags);
}
