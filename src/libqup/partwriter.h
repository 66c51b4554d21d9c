// The part file of a package download, with the digests of its bytes.
#ifndef QUP_LIBQUP_PARTWRITER_H_
#define QUP_LIBQUP_PARTWRITER_H_

#include <openssl/evp.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "libqup/sigcheck.h"

// libcurl hands a body over in pieces of at most 16 KB, whatever its receive
// buffer. Written one by one, each piece cost a system call and a
// partial-page write, and a fast download spent more time in them than in
// receiving. The pieces are gathered into blocks of 1 MB instead; each block
// is written with one call and then fed to the SHA-256 and the signature
// check.
class PartWriter {
 public:
  // fd: the part file, open for reading and writing; signature: fed the same
  // bytes, or null.
  PartWriter(int fd, SignatureCheck* signature);
  ~PartWriter();
  PartWriter(const PartWriter&) = delete;
  PartWriter& operator=(const PartWriter&) = delete;

  // False without memory.
  bool Init();
  // The bytes taken: in the part file, or gathered for the next write.
  uint64_t size() const { return mSize; }
  // Digests the first n bytes of the part file, left by an earlier download
  // that stopped, and goes on after them. False with *error when they cannot
  // be read.
  bool TakeExisting(uint64_t n, std::string* error);
  // Takes the next bytes. False (errno set) when a block could not be written.
  bool Append(const char* p, size_t n);
  // Writes what is gathered. False (errno set) when it could not be written.
  bool Flush();
  // Empties the part file and the digests, to start again from byte 0. False
  // (errno set) when the file cannot be truncated.
  bool Restart();
  // After Flush: the SHA-256 of every byte taken, in lower-case hex; "" when
  // it could not be computed.
  std::string Digest();

 private:
  static constexpr size_t kBlockBytes = 1u << 20;

  void Feed(const char* p, size_t n);

  int mFd;
  SignatureCheck* mSignature;
  EVP_MD_CTX* mSha = nullptr;
  bool mShaOk = false;
  char* mBlock = nullptr;
  size_t mFill = 0;  // bytes gathered in mBlock
  uint64_t mSize = 0;
  uint64_t mWrittenBack = 0;  // bytes whose writeback to the disk has been started
};

#endif  // QUP_LIBQUP_PARTWRITER_H_
