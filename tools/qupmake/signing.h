// Signatures of packages: written beside the package (PACKAGE.minisig) from a
// minisign secret key, and checked against trusted public keys.
#ifndef QUP_TOOLS_QUPMAKE_SIGNING_H_
#define QUP_TOOLS_QUPMAKE_SIGNING_H_

#include <string>

#include "tools/writers/sig_write.h"

// The environment variable that holds the secret key's password; without it
// the password is asked for on the terminal.
extern const char kPasswordVariable[];

struct SignOptions {
  std::string secret_key;       // minisign secret key file
  std::string trusted_comment;  // empty: "file:<name> timestamp:<seconds>"
  bool quiet = false;
  const char* program = "qup-make";  // names the command in its messages
};

// Reads options.secret_key, asking for its password when it is encrypted, so
// that a wrong one is known before a package is built. Prints what went
// wrong on standard error; 0, or 1.
int LoadSigningKey(const SignOptions& options, SigSecretKey* key);

// Signs the package into package + ".minisig", replaced only on success; on
// failure no signature is left beside the package. Prints what went wrong on
// standard error; 0, or 1.
int SignPackage(const std::string& package, const SigSecretKey& key, const SignOptions& options);

// Checks package + ".minisig" against the public keys in keys_path and
// prints the verdict with the trusted comment; 0 only when it verifies.
int CheckPackageSignature(const std::string& package, const std::string& keys_path);

#endif  // QUP_TOOLS_QUPMAKE_SIGNING_H_
