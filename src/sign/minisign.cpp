/*
 * Reads minisign public-key and signature files and checks a file's bytes against an Ed25519
 * signature with libsodium. ReadSmallFile loads a whole key or signature file into one buffer,
 * LineReader splits it into lines, and DecodeBase64 turns each key or signature line into bytes of
 * a fixed length. A check runs in this order: minisign_verify_init picks the trusted key by id and
 * verifies the global signature, minisign_verify_update takes the data, minisign_verify_final
 * verifies it, and minisign_verify_free releases the copy kept for legacy signatures. Every
 * failure goes through Fail, which writes the reason and returns the code.
 */
#include "sign/minisign.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "common/errors.h"

namespace {

// Matched as a prefix only, so any text after the colon is accepted and ignored.
const char kUntrustedPrefix[] = "untrusted comment:";
// Holds the space after the colon, so the stored comment starts with the first byte behind it;
// sizeof minus one gives its 17 bytes.
const char kTrustedPrefix[] = "trusted comment: ";

// Stored key: algorithm "Ed", key id, Ed25519 public key.
const size_t kPublicKeyBytes = 2 + kMinisignKeyIdSize + kMinisignPublicKeySize;
// Stored signature: algorithm "Ed" or "ED", key id, Ed25519 signature.
const size_t kSignatureBytes = 2 + kMinisignKeyIdSize + kMinisignSignatureSize;

// Ties the header's sizes to libsodium's, so the fixed arrays of the structs match what
// crypto_sign_verify_detached reads.
static_assert(kMinisignPublicKeySize == crypto_sign_PUBLICKEYBYTES, "Ed25519 public key size");
static_assert(kMinisignSignatureSize == crypto_sign_BYTES, "Ed25519 signature size");

// The format attribute lets the compiler check each call's arguments against its format string.
int Fail(int code, char* why, size_t why_size, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Writes the reason only when there is a buffer to take it, truncated to why_size bytes. It
// returns code unchanged, so callers can write "return Fail(...)" in one step.
int Fail(int code, char* why, size_t why_size, const char* format, ...) {
  if (why && why_size > 0) {
    va_list args;
    va_start(args, format);
    vsnprintf(why, why_size, format, args);
    va_end(args);
  }
  return code;
}

// One line of a text: its bytes without the line break (and without a "\r"
// before it).
struct Line {
  // Points into the reader's text; nothing is copied and there is no terminating NUL.
  const char* text;
  size_t len;
};

// Walks a text of known size that need not end in a NUL or in a line break.
class LineReader {
 public:
  LineReader(const char* text, size_t size) : mText(text), mSize(size), mPos(0) {}

  // The next line, or false at the end of the text.
  bool Next(Line* line) {
    // A text ending in "\n" yields no empty last line, since the position then equals the size.
    if (mPos >= mSize) return false;
    const char* start = mText + mPos;
    const void* nl = memchr(start, '\n', mSize - mPos);
    // Without a further line break, the rest of the text is the last line.
    size_t len = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) : mSize - mPos;
    // Example: in "ab\r\ncd", the first call finds the break at offset 3, moves to 4 and returns
    // "ab" once the "\r" is dropped; the second call returns "cd".
    mPos += len + (nl ? 1 : 0);
    if (len > 0 && start[len - 1] == '\r') --len;
    line->text = start;
    line->len = len;
    return true;
  }

  // The next line that holds more than blanks, or false.
  bool NextNonBlank(Line* line, int* lineNo) {
    while (Next(line)) {
      // Counts every line read, blank ones too, so lineNo ends as the 1-based number of the line
      // returned.
      ++*lineNo;
      if (!IsBlank(*line)) return true;
    }
    return false;
  }

  // An empty line counts as blank too.
  static bool IsBlank(const Line& line) {
    for (size_t i = 0; i < line.len; ++i) {
      if (line.text[i] != ' ' && line.text[i] != '\t') return false;
    }
    return true;
  }

 private:
  const char* mText;
  size_t mSize;
  size_t mPos;
};

// Compares only the first strlen(prefix) bytes, so the line may go on after the prefix.
bool StartsWith(const Line& line, const char* prefix) {
  const size_t n = strlen(prefix);
  return line.len >= n && memcmp(line.text, prefix, n) == 0;
}

// Decodes a base64 line into exactly `expected` bytes.
bool DecodeBase64(const Line& line, uint8_t* out, size_t expected) {
  // Room for one more byte tells a line that is too long from a bad one.
  uint8_t buffer[kSignatureBytes + 1];
  // The buffer has 75 bytes and the largest use is the 74-byte signature line, so expected must
  // stay below the buffer size.
  if (expected >= sizeof buffer) return false;
  size_t len = 0;
  const char* end = nullptr;
  // With room for expected+1 bytes, a line that decodes to too many bytes either fails here or
  // comes out one byte too long, which the length test below rejects. No characters are ignored,
  // so blanks inside the line fail.
  if (sodium_base642bin(buffer, expected + 1, line.text, line.len, nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  // The end test rejects any text left undecoded behind the base64.
  if (end != line.text + line.len || len != expected) return false;
  memcpy(out, buffer, expected);
  return true;
}

bool SodiumReady() {
  // sodium_init returns 1 when libsodium is already started, and that is accepted too.
  return sodium_init() >= 0;
}

// Reads fd to its end into a new buffer of at most kMinisignFileMax bytes.
int ReadSmallFile(int fd, char** text, size_t* size, char* why, size_t why_size) {
  // One byte more than the limit tells a file of exactly kMinisignFileMax bytes from a larger one.
  char* buffer = static_cast<char*>(malloc(kMinisignFileMax + 1));
  if (!buffer) return Fail(kErrNoMemory, why, why_size, "out of memory");
  size_t done = 0;
  for (;;) {
    // Asks at most for the room left, so done never exceeds kMinisignFileMax + 1.
    const ssize_t n = read(fd, buffer + done, kMinisignFileMax + 1 - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      free(buffer);
      return Fail(kErrRead, why, why_size, "read failed: %d (%s)", err, strerror(err));
    }
    // End of file. An empty file comes back with size 0 and fails later in the parser.
    if (n == 0) break;
    done += static_cast<size_t>(n);
    if (done > kMinisignFileMax) {
      free(buffer);
      return Fail(kErrSignature, why, why_size, "file larger than %d bytes", kMinisignFileMax);
    }
  }
  *text = buffer;
  *size = done;
  // The caller owns the buffer and frees it.
  return 0;
}

}  // namespace

// Walks the 16 nibbles from the most significant one, the high nibble of the last stored byte,
// down to the low nibble of the first.
void minisign_key_id_text(const uint8_t key_id[kMinisignKeyIdSize], char out[17]) {
  // minisign writes the id as a number in capital hex, without leading zeros.
  static const char kHex[] = "0123456789ABCDEF";
  size_t n = 0;
  for (int i = 0; i < 2 * kMinisignKeyIdSize; ++i) {
    const uint8_t b = key_id[kMinisignKeyIdSize - 1 - i / 2];
    const int digit = (i % 2 == 0) ? (b >> 4) : (b & 15);
    // Leading zero digits are dropped, but the last digit always stays. So an id of all zero bytes
    // prints as "0", and 0x2A followed by seven zero bytes prints as "2A".
    if (n == 0 && digit == 0 && i + 1 < 2 * kMinisignKeyIdSize) continue;
    out[n++] = kHex[digit];
  }
  // At most 16 digits are written, so out[16] is the farthest this writes.
  out[n] = '\0';
}

int minisign_parse_public_keys(const char* text, size_t size, MinisignKeyList_* keys, char* why,
                               size_t why_size) {
  // Cleared first, so a failure never leaves keys from an earlier parse counted.
  keys->count = 0;
  // Rejecting NUL bytes keeps every line free of them, which the stored comment text relies on.
  if (memchr(text, '\0', size)) {
    return Fail(kErrSignature, why, why_size, "public key file holds a NUL byte");
  }
  LineReader reader(text, size);
  Line line;
  int lineNo = 0;
  while (reader.NextNonBlank(&line, &lineNo)) {
    if (!StartsWith(line, kUntrustedPrefix)) {
      return Fail(kErrSignature, why, why_size,
                  "public key file line %d: expected \"untrusted comment:\"", lineNo);
    }
    // The key must stand on the very next line: Next is used, not NextNonBlank, so a blank line
    // between comment and key is an error.
    if (!reader.Next(&line)) {
      return Fail(kErrSignature, why, why_size, "public key file line %d: comment without key",
                  lineNo);
    }
    // The key line was read with Next, which does not count lines, so it is counted here.
    ++lineNo;
    uint8_t raw[kPublicKeyBytes];
    if (!DecodeBase64(line, raw, sizeof raw)) {
      return Fail(kErrSignature, why, why_size, "public key file line %d: not a base64 public key",
                  lineNo);
    }
    // Only "Ed" is accepted for keys; the signature parser also takes "ED".
    if (raw[0] != 'E' || raw[1] != 'd') {
      return Fail(kErrSignature, why, why_size,
                  "public key file line %d: unsupported key algorithm", lineNo);
    }
    MinisignKey_ key;
    memcpy(key.key_id, raw + 2, kMinisignKeyIdSize);
    memcpy(key.public_key, raw + 2 + kMinisignKeyIdSize, kMinisignPublicKeySize);

    // A key whose id and bytes both match one already listed is skipped. So the same key twice
    // counts once and does not use up kMinisignMaxKeys.
    bool known = false;
    for (int i = 0; i < keys->count; ++i) {
      const MinisignKey_& other = keys->keys[i];
      if (memcmp(other.key_id, key.key_id, kMinisignKeyIdSize) != 0) continue;
      if (memcmp(other.public_key, key.public_key, kMinisignPublicKeySize) != 0) {
        char id[17];
        minisign_key_id_text(key.key_id, id);
        return Fail(kErrSignature, why, why_size,
                    "public key file line %d: a different key with id %s came before", lineNo, id);
      }
      known = true;
    }
    if (known) continue;
    // The limit is tested only for a new key, after duplicates are dropped.
    if (keys->count == kMinisignMaxKeys) {
      return Fail(kErrSignature, why, why_size, "public key file holds more than %d keys",
                  kMinisignMaxKeys);
    }
    keys->keys[keys->count++] = key;
  }
  if (keys->count == 0) return Fail(kErrSignature, why, why_size, "public key file holds no key");
  return 0;
}

int minisign_parse_signature(const char* text, size_t size, MinisignSignature_* sig, char* why,
                             size_t why_size) {
  if (memchr(text, '\0', size)) {
    return Fail(kErrSignature, why, why_size, "signature file holds a NUL byte");
  }
  LineReader reader(text, size);
  Line line;
  // Unlike the key file, no blank line may come before the first line.
  if (!reader.Next(&line) || !StartsWith(line, kUntrustedPrefix)) {
    return Fail(kErrSignature, why, why_size,
                "signature file line 1: expected \"untrusted comment:\"");
  }

  uint8_t raw[kSignatureBytes];
  if (!reader.Next(&line) || !DecodeBase64(line, raw, sizeof raw)) {
    return Fail(kErrSignature, why, why_size, "signature file line 2: not a base64 signature");
  }
  // "ED" marks a signature over the BLAKE2b-512 hash of the file, and "Ed" one over its bytes. The
  // flag picks the path in minisign_verify_update and minisign_verify_final.
  if (raw[0] == 'E' && raw[1] == 'D') {
    sig->prehashed = true;
  } else if (raw[0] == 'E' && raw[1] == 'd') {
    sig->prehashed = false;
  } else {
    return Fail(kErrSignature, why, why_size, "signature file line 2: unsupported algorithm");
  }
  memcpy(sig->key_id, raw + 2, kMinisignKeyIdSize);
  memcpy(sig->signature, raw + 2 + kMinisignKeyIdSize, kMinisignSignatureSize);

  if (!reader.Next(&line) || !StartsWith(line, kTrustedPrefix)) {
    return Fail(kErrSignature, why, why_size,
                "signature file line 3: expected \"trusted comment: \"");
  }
  // StartsWith has passed, so line.len is at least prefix and the subtraction cannot wrap.
  const size_t prefix = sizeof kTrustedPrefix - 1;
  const size_t commentLen = line.len - prefix;
  // trusted_comment has kMinisignCommentMax + 1 bytes, so a comment of exactly the maximum still
  // leaves room for the NUL.
  if (commentLen > kMinisignCommentMax) {
    return Fail(kErrSignature, why, why_size,
                "signature file line 3: trusted comment over %d bytes", kMinisignCommentMax);
  }
  memcpy(sig->trusted_comment, line.text + prefix, commentLen);
  sig->trusted_comment[commentLen] = '\0';
  sig->trusted_comment_len = commentLen;

  if (!reader.Next(&line) || !DecodeBase64(line, sig->global_signature, kMinisignSignatureSize)) {
    return Fail(kErrSignature, why, why_size,
                "signature file line 4: not a base64 global signature");
  }
  // The four fixed lines were read with Next. Counting goes on from 4, so a stray line is reported
  // by its number.
  int lineNo = 4;
  if (reader.NextNonBlank(&line, &lineNo)) {
    return Fail(kErrSignature, why, why_size, "signature file line %d: unexpected text", lineNo);
  }
  return 0;
}

int minisign_read_public_keys(int fd, MinisignKeyList_* keys, char* why, size_t why_size) {
  // Cleared so that a read failure leaves an empty list rather than whatever the struct held.
  keys->count = 0;
  char* text = nullptr;
  size_t size = 0;
  int rv = ReadSmallFile(fd, &text, &size, why, why_size);
  if (rv != 0) return rv;
  rv = minisign_parse_public_keys(text, size, keys, why, why_size);
  // The parsed keys are copies, so the text can be freed whatever the parse returned.
  free(text);
  return rv;
}

int minisign_read_signature(int fd, MinisignSignature_* sig, char* why, size_t why_size) {
  char* text = nullptr;
  size_t size = 0;
  int rv = ReadSmallFile(fd, &text, &size, why, why_size);
  if (rv != 0) return rv;
  rv = minisign_parse_signature(text, size, sig, why, why_size);
  free(text);
  return rv;
}

int minisign_verify_init(MinisignVerify_* v, const MinisignKeyList_* keys,
                         const MinisignSignature_* sig, char* why, size_t why_size) {
  // Nulled before anything can fail, so minisign_verify_free is harmless after a failed init.
  v->message = nullptr;
  v->message_size = 0;
  v->message_capacity = 0;
  // The Ed25519 and BLAKE2b calls below need libsodium started.
  if (!SodiumReady()) return Fail(kErrNoMemory, why, why_size, "libsodium cannot start");

  const MinisignKey_* key = nullptr;
  // The first key with the signature's id wins; the key parser refuses two different keys with one
  // id.
  for (int i = 0; i < keys->count && !key; ++i) {
    if (memcmp(keys->keys[i].key_id, sig->key_id, kMinisignKeyIdSize) == 0) key = &keys->keys[i];
  }
  if (!key) {
    char id[17];
    minisign_key_id_text(sig->key_id, id);
    return Fail(kErrSignature, why, why_size, "signed with key %s, which is not trusted", id);
  }

  // The trusted comment is bound to this very signature: the global
  // signature covers both.
  const size_t globalSize = kMinisignSignatureSize + sig->trusted_comment_len;
  // Example: with a 30-byte trusted comment, the global signature is verified over 94 bytes, the
  // 64 signature bytes followed by the comment.
  uint8_t* global = static_cast<uint8_t*>(malloc(globalSize));
  if (!global) return Fail(kErrNoMemory, why, why_size, "out of memory");
  memcpy(global, sig->signature, kMinisignSignatureSize);
  memcpy(global + kMinisignSignatureSize, sig->trusted_comment, sig->trusted_comment_len);
  const int globalOk =
      crypto_sign_verify_detached(sig->global_signature, global, globalSize, key->public_key);
  free(global);
  if (globalOk != 0) {
    return Fail(kErrSignature, why, why_size,
                "global signature does not verify (trusted comment changed?)");
  }

  // The key and signature are copied, so keys and sig need not outlive the check.
  v->key = *key;
  v->prehashed = sig->prehashed;
  memcpy(v->signature, sig->signature, kMinisignSignatureSize);
  // crypto_generichash_init returns nonzero on failure. The 64-byte output length matches
  // BLAKE2b-512.
  if (v->prehashed && crypto_generichash_init(&v->hash, nullptr, 0, crypto_generichash_BYTES_MAX)) {
    return Fail(kErrNoMemory, why, why_size, "cannot start BLAKE2b");
  }
  return 0;
}

int minisign_verify_update(MinisignVerify_* v, const void* data, size_t size) {
  // Zero bytes change neither the hash nor the copy.
  if (size == 0) return 0;
  if (v->prehashed) {
    crypto_generichash_update(&v->hash, static_cast<const unsigned char*>(data), size);
    return 0;
  }
  // Refuses a size whose sum with the bytes already held would wrap around.
  if (size > SIZE_MAX - v->message_size) return kErrNoMemory;
  const size_t need = v->message_size + size;
  if (need > v->message_capacity) {
    // Starts at 64 KiB and doubles, jumping straight to need where doubling would overflow.
    // Example: 60000 bytes held in 65536 plus 10000 more need 70000, so the capacity becomes
    // 131072.
    size_t capacity = v->message_capacity ? v->message_capacity : 65536;
    while (capacity < need) capacity = capacity > SIZE_MAX / 2 ? need : capacity * 2;
    // realloc leaves the old buffer intact on failure, so the bytes held so far stay owned by v.
    uint8_t* grown = static_cast<uint8_t*>(realloc(v->message, capacity));
    if (!grown) return kErrNoMemory;
    v->message = grown;
    v->message_capacity = capacity;
  }
  memcpy(v->message + v->message_size, data, size);
  v->message_size = need;
  return 0;
}

int minisign_verify_final(MinisignVerify_* v, char* why, size_t why_size) {
  int ok;
  if (v->prehashed) {
    // crypto_generichash_final writes the full 64-byte digest, which is what a prehashed signature
    // covers.
    uint8_t digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&v->hash, digest, sizeof digest);
    ok = crypto_sign_verify_detached(v->signature, digest, sizeof digest, v->key.public_key);
  } else {
    // Legacy signatures are verified over every byte fed so far, held in one buffer.
    ok = crypto_sign_verify_detached(v->signature, v->message, v->message_size, v->key.public_key);
  }
  if (ok != 0) return Fail(kErrSignature, why, why_size, "signature does not verify");
  return 0;
}

void minisign_verify_free(MinisignVerify_* v) {
  // free(nullptr) does nothing, and resetting the fields makes a second call do nothing too.
  free(v->message);
  v->message = nullptr;
  v->message_size = 0;
  v->message_capacity = 0;
}

int minisign_verify_descriptor(int fd, const MinisignKeyList_* keys, const MinisignSignature_* sig,
                               char* why, size_t why_size) {
  MinisignVerify_ v;
  // A failed init leaves buffer null and skips the loop, but the free calls below are still
  // reached.
  int rv = minisign_verify_init(&v, keys, sig, why, why_size);
  static const size_t kChunk = 65536;
  char* buffer = rv == 0 ? static_cast<char*>(malloc(kChunk)) : nullptr;
  if (rv == 0 && !buffer) rv = Fail(kErrNoMemory, why, why_size, "out of memory");
  while (rv == 0) {
    const ssize_t n = read(fd, buffer, kChunk);
    // An interrupted read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      rv = Fail(kErrRead, why, why_size, "read failed: %d (%s)", err, strerror(err));
      break;
    }
    // End of file: only now is the signature itself checked.
    if (n == 0) {
      rv = minisign_verify_final(&v, why, why_size);
      break;
    }
    rv = minisign_verify_update(&v, buffer, static_cast<size_t>(n));
    // Only a failed allocation makes update fail, so the reason is written here.
    if (rv != 0) Fail(rv, why, why_size, "out of memory");
  }
  free(buffer);
  // Runs on every path, even after a failed init, which nulled the message first.
  minisign_verify_free(&v);
  return rv;
}
