// The vendor's side of signed packages: minisign secret keys and signature
// files, made with libsodium. The updater never links this.
#ifndef QUP_TOOLS_WRITERS_SIG_WRITE_H_
#define QUP_TOOLS_WRITERS_SIG_WRITE_H_

#include <stdint.h>

#include <string>

#include "sign/minisign.h"

struct SigSecretKey {
  uint8_t key_id[kMinisignKeyIdSize];
  uint8_t secret_key[64];  // Ed25519 seed followed by the public key
  ~SigSecretKey();         // wipes the key
};

// Whether a secret key file (as `minisign -G` writes it) is encrypted with a
// password. False also for text that is no secret key; sig_load_secret_key
// then says why.
bool sig_secret_key_is_encrypted(const std::string& text);

// Reads a secret key file. An encrypted key is decrypted with password
// (scrypt, with the parameters the file records); password is ignored for an
// unencrypted one. False with *why set when the file is malformed, the
// password is wrong, or the key is damaged.
bool sig_load_secret_key(const std::string& text, const std::string& password, SigSecretKey* key,
                         std::string* why);

// Reads a password from the controlling terminal without echo, after
// printing prompt on it. False with *why set when there is no terminal.
bool sig_read_password(const char* prompt, std::string* password, std::string* why);

// Signs the file at path: a prehashed ("ED") signature over its BLAKE2b-512
// hash, with the trusted comment (one line) bound to it, in minisign's
// signature file format. False with *why set on a read error or a comment
// that holds a line break.
bool sig_sign_file(const SigSecretKey& key, const std::string& path,
                   const std::string& trusted_comment, std::string* signature_text,
                   std::string* why);

// Writes text to path through a temporary file beside it and a rename, so
// that path is either untouched or complete.
bool sig_write_file(const std::string& path, const std::string& text, std::string* why);

// Checks the file at path against the signature file at sig_path with the
// public keys in keys_path. On success *trusted_comment and *key_id (as
// minisign prints it) are set; otherwise *why.
bool sig_verify_file(const std::string& keys_path, const std::string& path,
                     const std::string& sig_path, std::string* trusted_comment, std::string* key_id,
                     std::string* why);

// The same for the bytes of package_fd from its current position to its
// end; path only names the package in *why.
bool sig_verify_descriptor(const std::string& keys_path, int package_fd, const std::string& path,
                           const std::string& sig_path, std::string* trusted_comment,
                           std::string* key_id, std::string* why);

#endif  // QUP_TOOLS_WRITERS_SIG_WRITE_H_
