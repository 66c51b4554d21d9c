/*
 * Loads a minisign secret key, signs a package into PACKAGE.minisig with it, and checks such a
 * signature against public keys. LoadSigningKey takes the password from QUP_SIGN_PASSWORD or else
 * the terminal, but only when the key is encrypted. It then wipes both the password and the key
 * text. Verdicts of the check go to standard output, while signing errors go to standard error.
 */
#include "tools/qupmake/signing.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "tools/qupmake/tree.h"
#include "tools/writers/sig_write.h"

const char kPasswordVariable[] = "QUP_SIGN_PASSWORD";

int LoadSigningKey(const SignOptions& options, SigSecretKey* key) {
  std::string text, why;
  if (!ReadWholeFile(options.secret_key, &text, &why)) {
    fprintf(stderr, "%s: secret key: %s\n", options.program, why.c_str());
    return 1;
  }
  std::string password;
  if (sig_secret_key_is_encrypted(text)) {
    const char* fromEnv = getenv(kPasswordVariable);
    // The environment variable wins over the terminal, so signing can run without a prompt.
    if (fromEnv) {
      password = fromEnv;
    } else if (!sig_read_password("Password: ", &password, &why)) {
      fprintf(stderr, "%s: %s: %s (or set %s)\n", options.program, ShowPath(options.secret_key).c_str(),
              why.c_str(), kPasswordVariable);
      return 1;
    }
  }
  const bool loaded = sig_load_secret_key(text, password, key, &why);
  // Both buffers are zeroed whether or not the key loaded, before the result is looked at.
  sodium_memzero(&password[0], password.size());
  sodium_memzero(&text[0], text.size());
  if (!loaded) {
    fprintf(stderr, "%s: %s: %s\n", options.program, ShowPath(options.secret_key).c_str(), why.c_str());
    return 1;
  }
  return 0;
}

int SignPackage(const std::string& package, const SigSecretKey& key, const SignOptions& options) {
  std::string why;
  std::string comment = options.trusted_comment;
  if (comment.empty()) {
    // Only the last path component is named: "out/pkg.qup" gives "file:pkg.qup timestamp:…"; with
    // no slash, npos makes the whole string the name.
    const size_t slash = package.rfind('/');
    comment = "file:" + package.substr(slash == std::string::npos ? 0 : slash + 1) +
              " timestamp:" + std::to_string(static_cast<long long>(time(nullptr)));
  }
  std::string signature;
  const std::string sigPath = package + ".minisig";
  if (!sig_sign_file(key, package, comment, &signature, &why) ||
      !sig_write_file(sigPath, signature, &why)) {
    fprintf(stderr, "%s: cannot sign: %s\n", options.program, why.c_str());
    // Unlinking on any failure also removes an older signature, so none is left that would not
    // match this package.
    unlink(sigPath.c_str());
    return 1;
  }
  if (!options.quiet) {
    // Room for the key id text and its terminating NUL.
    char id[17];
    minisign_key_id_text(key.key_id, id);
    printf("%s: signed %s with key %s into %s\n", options.program, ShowPath(package).c_str(), id,
           ShowPath(sigPath).c_str());
  }
  return 0;
}

int CheckPackageSignature(const std::string& package, const std::string& keys_path) {
  std::string comment, id, why;
  if (!sig_verify_file(keys_path, package, package + ".minisig", &comment, &id, &why)) {
    printf("verify: FAILED: signature: %s\n", why.c_str());
    return 1;
  }
  printf("verify: signature OK: key %s, trusted comment: %s\n", id.c_str(),
         ShowPath(comment).c_str());
  return 0;
}
