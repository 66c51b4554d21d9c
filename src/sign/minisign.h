// Minisign's public-key and signature files, and Ed25519 verification of a
// file's bytes as they are read (the cryptography is libsodium's).
//
// Every int result is 0 or a code of common/errors.h. On failure a one-line
// reason without "\n" is written to why (why_size bytes, NUL included); the
// caller decides whether and where to log it. Nothing here logs.
#ifndef QUP_SIGN_MINISIGN_H_
#define QUP_SIGN_MINISIGN_H_

#include <sodium.h>
#include <stddef.h>
#include <stdint.h>

enum {
  kMinisignKeyIdSize = 8,
  kMinisignPublicKeySize = 32,
  kMinisignSignatureSize = 64,
  // Longest trusted comment accepted, in bytes.
  kMinisignCommentMax = 8192,
  // Most public keys in one trusted-keys file.
  kMinisignMaxKeys = 32,
  // Longest key or signature file read, in bytes.
  kMinisignFileMax = 65536,
  // A reason buffer of this size holds every reason in full.
  kMinisignWhySize = 256,
};

struct MinisignKey_ {
  uint8_t key_id[kMinisignKeyIdSize];
  uint8_t public_key[kMinisignPublicKeySize];
};

struct MinisignKeyList_ {
  MinisignKey_ keys[kMinisignMaxKeys];
  int count;
};

struct MinisignSignature_ {
  // "ED": the signature covers the BLAKE2b-512 hash of the file; "Ed"
  // (legacy): it covers the file's bytes themselves.
  bool prehashed;
  uint8_t key_id[kMinisignKeyIdSize];
  uint8_t signature[kMinisignSignatureSize];
  // The text behind "trusted comment: ", NUL-terminated; it holds no NUL.
  char trusted_comment[kMinisignCommentMax + 1];
  size_t trusted_comment_len;
  // Covers signature followed by the trusted comment's bytes.
  uint8_t global_signature[kMinisignSignatureSize];
};

// Parses a public-key file as `minisign -G` writes it: an "untrusted
// comment:" line followed by a base64 line, one such pair per key, pairs one
// after another (blank lines between them are allowed). A file without any
// key, a pair that does not decode to an Ed25519 public key, stray text, or
// two different keys with one key id give kErrSignature; the same key twice
// is kept once.
int minisign_parse_public_keys(const char* text, size_t size, MinisignKeyList_* keys, char* why,
                               size_t why_size);

// Parses a ".minisig" file: untrusted comment line, signature line, trusted
// comment line, global signature line; only blank lines may follow.
// kErrSignature when it is malformed or uses another algorithm.
int minisign_parse_signature(const char* text, size_t size, MinisignSignature_* sig, char* why,
                             size_t why_size);

// Read the whole file of fd from its current position (at most
// kMinisignFileMax bytes) and parse it as above. kErrRead when reading fails,
// kErrSignature when the file is too large or malformed.
int minisign_read_public_keys(int fd, MinisignKeyList_* keys, char* why, size_t why_size);
int minisign_read_signature(int fd, MinisignSignature_* sig, char* why, size_t why_size);

// The key id as minisign prints it: the little-endian stored bytes read as
// one number, in upper-case hex without leading zeros (1 to 16 digits).
void minisign_key_id_text(const uint8_t key_id[kMinisignKeyIdSize], char out[17]);

// The check of one file against one signature, fed the file's bytes in order.
// Use: init, update for every piece, final; then free (always, also after a
// failed init or final).
struct MinisignVerify_ {
  MinisignKey_ key;
  bool prehashed;
  uint8_t signature[kMinisignSignatureSize];
  crypto_generichash_state hash;  // prehashed: BLAKE2b-512 of the bytes so far
  uint8_t* message;               // legacy: every byte so far, since Ed25519
  size_t message_size;            // itself cannot be computed piecewise
  size_t message_capacity;
};

// Finds the trusted key whose id the signature names and checks the global
// signature over the signature and trusted comment. kErrSignature when no
// trusted key has that id or the global signature does not verify; kErrNoMemory
// when libsodium cannot start.
int minisign_verify_init(MinisignVerify_* v, const MinisignKeyList_* keys,
                         const MinisignSignature_* sig, char* why, size_t why_size);
// Feeds the next size bytes. kErrNoMemory when a legacy signature's copy of
// the file cannot grow, else 0.
int minisign_verify_update(MinisignVerify_* v, const void* data, size_t size);
// Whether the bytes fed are the bytes signed: 0, or kErrSignature.
int minisign_verify_final(MinisignVerify_* v, char* why, size_t why_size);
// Releases what the check holds. Safe to call more than once.
void minisign_verify_free(MinisignVerify_* v);

// Checks the bytes of fd from its current position to its end, as above.
// kErrRead when reading fails.
int minisign_verify_descriptor(int fd, const MinisignKeyList_* keys, const MinisignSignature_* sig,
                               char* why, size_t why_size);

#endif  // QUP_SIGN_MINISIGN_H_
