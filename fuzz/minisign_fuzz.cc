// Input: a public-key file, a line "----", a signature file, a line "----",
// and the signed bytes. Without separators the whole input is offered to both
// parsers. Each file is read through a descriptor as the updater reads it;
// when both parse, the check runs over the bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "common/errors.h"
#include "fuzz_input.h"
#include "sign/minisign.h"

namespace {

const char kSeparator[] = "\n----\n";

// The part of [data, end) before the next separator; *next is set behind it,
// or to end when there is none.
size_t Part(const uint8_t* data, const uint8_t* end, const uint8_t** next) {
  const size_t n = sizeof kSeparator - 1;
  for (const uint8_t* p = data; p + n <= end; ++p) {
    if (memcmp(p, kSeparator, n) == 0) {
      *next = p + n;
      return static_cast<size_t>(p - data) + 1;  // the key file keeps its "\n"
    }
  }
  *next = end;
  return static_cast<size_t>(end - data);
}

bool ReasonOk(const char* why) {
  return memchr(why, '\0', kMinisignWhySize) && !strchr(why, '\n');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* end = data + size;
  const uint8_t* sigStart = nullptr;
  const size_t keySize = Part(data, end, &sigStart);
  const uint8_t* sigData = sigStart == end ? data : sigStart;
  const uint8_t* bytes = nullptr;
  const size_t sigSize = sigStart == end ? size : Part(sigStart, end, &bytes);
  if (sigStart == end) bytes = end;

  static MinisignKeyList_ keys;
  static MinisignSignature_ sig;
  char why[kMinisignWhySize];

  int fd = MemoryFileFrom("keys", data, keySize);
  const int keyRv = minisign_read_public_keys(fd, &keys, why, sizeof why);
  close(fd);
  if (keyRv != 0 && keyRv != kErrSignature) abort();
  if (keyRv != 0 && !ReasonOk(why)) abort();
  if (keyRv == 0 && (keys.count < 1 || keys.count > kMinisignMaxKeys)) abort();

  fd = MemoryFileFrom("sig", sigData, sigSize);
  const int sigRv = minisign_read_signature(fd, &sig, why, sizeof why);
  close(fd);
  if (sigRv != 0 && sigRv != kErrSignature) abort();
  if (sigRv != 0 && !ReasonOk(why)) abort();
  if (sigRv == 0 && (sig.trusted_comment_len > kMinisignCommentMax ||
                     strlen(sig.trusted_comment) != sig.trusted_comment_len)) {
    abort();
  }
  if (keyRv != 0 || sigRv != 0) return 0;

  fd = MemoryFileFrom("data", bytes, static_cast<size_t>(end - bytes));
  const int rv = minisign_verify_descriptor(fd, &keys, &sig, why, sizeof why);
  close(fd);
  if (rv != 0 && rv != kErrSignature) abort();
  return 0;
}
