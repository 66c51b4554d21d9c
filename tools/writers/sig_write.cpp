/*
 * Handles minisign-format keys and signatures for the vendor side. It decodes and, if needed,
 * decrypts a secret key file, then checks the key against its checksum and its own public half. It
 * signs a file as an "ED" prehashed Ed25519 signature plus a global signature that binds the
 * trusted comment. It writes the result through a temporary file and a rename, and verifies
 * packages through the minisign_* readers. Signing goes sig_secret_key_is_encrypted, then
 * sig_read_password if the key is encrypted, then sig_load_secret_key, sig_sign_file and
 * sig_write_file.
 */
#include "tools/writers/sig_write.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <vector>

#include "common/errors.h"

namespace {

// Must open the first line; the rest of that line is not examined.
const char kSecretKeyPrefix[] = "untrusted comment:";

// Stored secret key: "Ed", KDF ("Sc" for scrypt, two NULs for none), "B2",
// 32 bytes of salt, scrypt's opslimit and memlimit (little-endian, 8 bytes
// each), then key id, secret key and checksum, encrypted together by XOR
// with the scrypt output.
const size_t kSaltBytes = 32;
// 2 + 2 + 2 + 32 + 8 + 8 = 54 bytes; the sealed part starts right after it.
const size_t kHeaderBytes = 2 + 2 + 2 + kSaltBytes + 8 + 8;
const size_t kChecksumBytes = 32;
const size_t kSealedBytes = kMinisignKeyIdSize + 64 + kChecksumBytes;
const size_t kSecretKeyFileBytes = kHeaderBytes + kSealedBytes;

static_assert(crypto_sign_SECRETKEYBYTES == 64, "Ed25519 secret key size");
static_assert(crypto_pwhash_scryptsalsa208sha256_SALTBYTES == kSaltBytes, "scrypt salt size");

std::string Base64(const unsigned char* data, size_t size) {
  // sodium_base64_ENCODED_LEN counts the terminating NUL, so out.data() is a C string.
  std::vector<char> out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL));
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  return out.data();
}

uint64_t LittleEndian64(const unsigned char* p) {
  uint64_t v = 0;
  // Reads p[7] down to p[0], so p[0] is least significant; bytes 00 01 followed by six zeros give
  // 256.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The base64 line of a secret key file, decoded; empty when malformed.
bool DecodeSecretKeyFile(const std::string& text, std::vector<unsigned char>* raw) {
  // The key is the second line, with a trailing CR dropped. Anything after that line may only be
  // whitespace.
  if (text.compare(0, sizeof kSecretKeyPrefix - 1, kSecretKeyPrefix) != 0) return false;
  size_t start = text.find('\n');
  if (start == std::string::npos) return false;
  ++start;
  size_t end = text.find('\n', start);
  if (end == std::string::npos) end = text.size();
  size_t lineEnd = end;
  if (lineEnd > start && text[lineEnd - 1] == '\r') --lineEnd;
  for (size_t i = end; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r' && text[i] != ' ' && text[i] != '\t') return false;
  }
  // One spare byte: a line that decodes to one byte too many fails the length check, and a longer
  // one fails the decode. stop must reach lineEnd, so any character outside base64 is refused.
  raw->assign(kSecretKeyFileBytes + 1, 0);
  size_t len = 0;
  const char* stop = nullptr;
  if (sodium_base642bin(raw->data(), raw->size(), text.data() + start, lineEnd - start, nullptr,
                        &len, &stop, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      stop != text.data() + lineEnd || len != kSecretKeyFileBytes) {
    return false;
  }
  raw->resize(len);
  return true;
}

}  // namespace

SigSecretKey::~SigSecretKey() {
  sodium_memzero(secret_key, sizeof secret_key);
}

bool sig_secret_key_is_encrypted(const std::string& text) {
  std::vector<unsigned char> raw;
  // raw is read only after a successful decode, which guarantees its full length.
  return DecodeSecretKeyFile(text, &raw) && raw[2] == 'S' && raw[3] == 'c';
}

bool sig_load_secret_key(const std::string& text, const std::string& password, SigSecretKey* key,
                         std::string* why) {
  // sodium_init returns 1 when already initialised, which is also success.
  if (sodium_init() < 0) {
    *why = "libsodium cannot start";
    return false;
  }
  std::vector<unsigned char> raw;
  if (!DecodeSecretKeyFile(text, &raw)) {
    *why = "not a minisign secret key file (an \"untrusted comment:\" line and one base64 line)";
    return false;
  }
  if (raw[0] != 'E' || raw[1] != 'd' || raw[4] != 'B' || raw[5] != '2') {
    *why = "unsupported secret key algorithm";
    return false;
  }
  const bool encrypted = raw[2] == 'S' && raw[3] == 'c';
  if (!encrypted && (raw[2] != 0 || raw[3] != 0)) {
    *why = "unsupported key derivation in the secret key";
    return false;
  }
  unsigned char* sealed = raw.data() + kHeaderBytes;
  if (encrypted) {
    const unsigned char* salt = raw.data() + 6;
    const uint64_t opslimit = LittleEndian64(raw.data() + 6 + kSaltBytes);
    const uint64_t memlimit = LittleEndian64(raw.data() + 6 + kSaltBytes + 8);
    unsigned char stream[kSealedBytes];
    // The scrypt output is exactly as long as the sealed part, so the XOR decrypts the key id,
    // secret key and checksum in place. A wrong password yields garbage, which the checks below
    // reject.
    if (crypto_pwhash_scryptsalsa208sha256(stream, sizeof stream, password.data(), password.size(),
                                           salt, opslimit, memlimit) != 0) {
      *why = "cannot derive the key from the password (out of memory?)";
      return false;
    }
    for (size_t i = 0; i < kSealedBytes; ++i) sealed[i] ^= stream[i];
    sodium_memzero(stream, sizeof stream);
  }
  const unsigned char* keyId = sealed;
  const unsigned char* secret = sealed + kMinisignKeyIdSize;
  const unsigned char* checksum = secret + 64;

  // The checksum covers the algorithm, key id and secret key; a key stored
  // without encryption may carry none (all zero).
  unsigned char expected[kChecksumBytes];
  crypto_generichash_state h;
  // BLAKE2b without a key and with a 32-byte output, over the two algorithm bytes, the key id and
  // the secret key.
  crypto_generichash_init(&h, nullptr, 0, sizeof expected);
  crypto_generichash_update(&h, raw.data(), 2);
  crypto_generichash_update(&h, keyId, kMinisignKeyIdSize);
  crypto_generichash_update(&h, secret, 64);
  crypto_generichash_final(&h, expected, sizeof expected);
  // An all-zero checksum is accepted only for an unencrypted key.
  const bool noChecksum = !encrypted && sodium_is_zero(checksum, kChecksumBytes);
  // The secret key's second half is its public key: the seed must give it.
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  // Uses the first 32 bytes of secret as the seed. Only a key whose second half is the public key
  // of that seed regenerates the same 64 bytes.
  crypto_sign_seed_keypair(pk, sk, secret);
  const bool consistent = sodium_memcmp(sk, secret, sizeof sk) == 0;
  sodium_memzero(sk, sizeof sk);
  if (!consistent || (!noChecksum && sodium_memcmp(expected, checksum, kChecksumBytes) != 0)) {
    // raw holds the decrypted secret, so it is wiped on both the failure and the success path.
    sodium_memzero(raw.data(), raw.size());
    *why = encrypted ? "wrong password, or the secret key is damaged" : "the secret key is damaged";
    return false;
  }
  memcpy(key->key_id, keyId, kMinisignKeyIdSize);
  memcpy(key->secret_key, secret, 64);
  sodium_memzero(raw.data(), raw.size());
  return true;
}

bool sig_read_password(const char* prompt, std::string* password, std::string* why) {
  // Reads from the controlling terminal rather than stdin, so it still works when stdin is
  // redirected.
  const int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) {
    *why = std::string("no terminal to read the password from: ") + strerror(errno);
    return false;
  }
  struct termios old;
  const bool isTerminal = tcgetattr(tty, &old) == 0;
  if (isTerminal) {
    struct termios quiet = old;
    // ECHO off hides the typed characters. ECHONL still echoes the final newline, so the cursor
    // moves on. TCSAFLUSH drops input typed before the prompt.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  if (write(tty, prompt, strlen(prompt)) < 0) {
    // The prompt is a courtesy; the password can be typed without it.
  }
  password->clear();
  char c;
  bool ok = false;
  // Reads one byte at a time up to the first CR or LF. An empty line gives success with an empty
  // password; end of input or a read error before a line end gives failure.
  for (;;) {
    const ssize_t n = read(tty, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (c == '\n' || c == '\r') {
      ok = true;
      break;
    }
    password->push_back(c);
  }
  // The old settings are restored on every path before the terminal is closed.
  if (isTerminal) tcsetattr(tty, TCSAFLUSH, &old);
  close(tty);
  if (!ok) *why = "no password given";
  return ok;
}

bool sig_sign_file(const SigSecretKey& key, const std::string& path,
                   const std::string& trusted_comment, std::string* signature_text,
                   std::string* why) {
  // The comment is written as one line of the signature file and is signed byte for byte, so a
  // line break or NUL would not survive a round trip.
  if (trusted_comment.find_first_of("\r\n") != std::string::npos ||
      trusted_comment.find('\0') != std::string::npos) {
    *why = "the trusted comment must be one line";
    return false;
  }
  if (trusted_comment.size() > kMinisignCommentMax) {
    *why = "the trusted comment is longer than " + std::to_string(kMinisignCommentMax) + " bytes";
    return false;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = path + ": " + strerror(errno);
    return false;
  }
  crypto_generichash_state h;
  // The whole file is hashed into a 64-byte BLAKE2b digest in 64 KiB reads, retrying on EINTR. The
  // signature covers this digest, not the raw bytes.
  crypto_generichash_init(&h, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = path + ": " + strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    crypto_generichash_update(&h, buffer.data(), static_cast<size_t>(n));
  }
  close(fd);
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&h, digest, sizeof digest);

  // The signature line holds "ED", the key id, then the Ed25519 signature of the digest.
  unsigned char sig[2 + kMinisignKeyIdSize + kMinisignSignatureSize];
  sig[0] = 'E';
  sig[1] = 'D';
  memcpy(sig + 2, key.key_id, kMinisignKeyIdSize);
  unsigned char* ed = sig + 2 + kMinisignKeyIdSize;
  crypto_sign_detached(ed, nullptr, digest, sizeof digest, key.secret_key);

  // The global signature covers the first signature followed by the trusted comment, so neither
  // can be swapped without breaking it.
  std::vector<unsigned char> global(ed, ed + kMinisignSignatureSize);
  global.insert(global.end(), trusted_comment.begin(), trusted_comment.end());
  unsigned char globalSig[kMinisignSignatureSize];
  crypto_sign_detached(globalSig, nullptr, global.data(), global.size(), key.secret_key);

  // The output is four lines: an untrusted comment naming the key id, the base64 signature, the
  // trusted comment, and the base64 global signature.
  char id[17];
  minisign_key_id_text(key.key_id, id);
  *signature_text = std::string("untrusted comment: signature from qup-make secret key ") + id +
                    "\n" + Base64(sig, sizeof sig) + "\ntrusted comment: " + trusted_comment +
                    "\n" + Base64(globalSig, sizeof globalSig) + "\n";
  return true;
}

bool sig_write_file(const std::string& path, const std::string& text, std::string* why) {
  std::string temp = path + ".XXXXXX";
  // mkstemp fills in the X's and creates the file with mode 0600. Because the file sits beside
  // path, the rename stays within one directory.
  const int fd = mkstemp(&temp[0]);
  if (fd < 0) {
    *why = temp + ": " + strerror(errno);
    return false;
  }
  size_t done = 0;
  bool ok = true;
  while (ok && done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // fsync runs before the rename so the name never points at data that is not yet on disk.
  ok = ok && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (ok && rename(temp.c_str(), path.c_str()) != 0) ok = false;
  // On any failure the temporary file is removed and path keeps its old contents.
  if (!ok) {
    *why = path + ": " + strerror(errno);
    unlink(temp.c_str());
  }
  return ok;
}

bool sig_verify_file(const std::string& keys_path, const std::string& path,
                     const std::string& sig_path, std::string* trusted_comment, std::string* key_id,
                     std::string* why) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = path + ": " + strerror(errno);
    return false;
  }
  // The package descriptor is closed here whether or not verification succeeds.
  const bool ok =
      sig_verify_descriptor(keys_path, fd, path, sig_path, trusted_comment, key_id, why);
  close(fd);
  return ok;
}

bool sig_verify_descriptor(const std::string& keys_path, int package_fd, const std::string& path,
                           const std::string& sig_path, std::string* trusted_comment,
                           std::string* key_id, std::string* why) {
  char reason[kMinisignWhySize];
  MinisignKeyList_ keys;
  int fd = open(keys_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = keys_path + ": " + strerror(errno);
    return false;
  }
  // The public keys are read first, then the signature, then the package is checked against both;
  // each file is closed as soon as it is read.
  int rv = minisign_read_public_keys(fd, &keys, reason, sizeof reason);
  close(fd);
  if (rv != 0) {
    *why = keys_path + ": " + reason;
    return false;
  }
  std::vector<MinisignSignature_> sig(1);
  fd = open(sig_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = sig_path + ": " + strerror(errno);
    return false;
  }
  rv = minisign_read_signature(fd, &sig[0], reason, sizeof reason);
  close(fd);
  if (rv != 0) {
    *why = sig_path + ": " + reason;
    return false;
  }
  rv = minisign_verify_descriptor(package_fd, &keys, &sig[0], reason, sizeof reason);
  if (rv != 0) {
    *why = path + ": " + reason;
    return false;
  }
  char id[17];
  // The outputs are set only after verification has passed.
  minisign_key_id_text(sig[0].key_id, id);
  *key_id = id;
  *trusted_comment = sig[0].trusted_comment;
  return true;
}
