// CRC-32 throughput of common/crc32 over a file read into memory first: best
// of a few passes, in MB/s (10^6 bytes per second). Prints "<MB/s> <crc>".
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <vector>

#include "common/crc32.h"

static double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: crc_bench FILE [PASSES]\n");
    return 2;
  }
  const int passes = argc > 2 ? atoi(argv[2]) : 3;
  FILE* f = fopen(argv[1], "rb");
  if (!f) {
    perror(argv[1]);
    return 1;
  }
  std::vector<unsigned char> buf;
  unsigned char chunk[1 << 16];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) buf.insert(buf.end(), chunk, chunk + n);
  fclose(f);

  double best = 1e30;
  uint32_t crc = 0;
  for (int i = 0; i < passes; ++i) {
    const double t0 = Now();
    crc = crc32_buffer(buf.data(), buf.size());
    const double t = Now() - t0;
    if (t < best) best = t;
  }
  printf("%.1f %08x\n", buf.size() / best / 1e6, crc);
  return 0;
}
