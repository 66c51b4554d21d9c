// qbs_apply OLD PATCH OUT: applies a patch with the updater's own patch code,
// so that the benchmarks can check every patch they measure.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "patch/bspatch.h"

// Runs the updater's own patch code on a whole OLD file held in memory. Exit 2 for wrong usage, 1
// for any failure.
int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: qbs_apply OLD PATCH OUT\n");
    return 2;
  }
  const int fd = open(argv[1], O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    perror(argv[1]);
    return 1;
  }
  // The extra byte keeps the request above zero, so an empty OLD file still gets a real buffer.
  unsigned char* source = static_cast<unsigned char*>(malloc(st.st_size + 1));
  off_t have = 0;
  // A read may return fewer bytes than asked, so this loops until st_size bytes arrive. A 0 before
  // that counts as failure.
  while (have < st.st_size) {
    const ssize_t n = read(fd, source + have, st.st_size - have);
    if (n <= 0) {
      perror(argv[1]);
      return 1;
    }
    have += n;
  }
  close(fd);
  const int patchfd = open(argv[2], O_RDONLY);
  QBSPatchHeader_ header;
  // A failed open becomes -1, so one message reports it like a bad header. ApplyPatch then gets
  // this header and the same descriptor.
  int r = patchfd < 0 ? -1 : QBS_ReadHeader(patchfd, &header);
  if (r != 0) {
    fprintf(stderr, "%s: cannot read patch header (%d)\n", argv[2], r);
    return 1;
  }
  const int outfd = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  r = outfd < 0 ? -1 : QBS_ApplyPatch(&header, patchfd, source, outfd);
  if (r != 0) {
    fprintf(stderr, "%s: cannot apply (%d)\n", argv[2], r);
    return 1;
  }
  close(outfd);
  close(patchfd);
  free(source);
  return 0;
}
