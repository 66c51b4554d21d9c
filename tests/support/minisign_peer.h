// The real minisign tool as a peer: keys and signatures it makes must verify
// in our code, and ours in it.
#ifndef QUP_TESTS_SUPPORT_MINISIGN_PEER_H_
#define QUP_TESTS_SUPPORT_MINISIGN_PEER_H_

#include <string>

#include "testutil.h"

namespace qup_test {

struct MinisignKeyFiles {
  std::string pub;     // the public key file
  std::string secret;  // the secret key file
};

// Path of the minisign program.
const char* MinisignPath();

// Makes an unencrypted key pair <dir>/<name>.pub and <dir>/<name>.key with
// `minisign -G -W`; fails the test when minisign does.
void MinisignGenerate(const std::string& dir, const std::string& name, MinisignKeyFiles* out);

// Signs file into sig with `minisign -S` (legacy: -l, the "Ed" format) and
// the given trusted comment; fails the test when minisign does.
void MinisignSign(const MinisignKeyFiles& key, const std::string& file, const std::string& sig,
                  const std::string& trusted_comment, bool legacy = false);

// Makes a password-protected key pair with `minisign -G`, typing the
// password at its prompts on a pseudo-terminal.
void MinisignGenerateEncrypted(const std::string& dir, const std::string& name,
                               const std::string& password, MinisignKeyFiles* out);

// Runs argv[0] (a path) on a new pseudo-terminal that is its controlling
// terminal, with env (NAME=value) added to its environment; whenever its
// output ends with ": " (a prompt), types answer and a line break. out holds
// everything it wrote to the terminal.
RunResult RunWithTerminal(const std::vector<std::string>& argv, const std::string& answer,
                          const std::vector<std::string>& env = {});

// `minisign -V` of file against sig with the public key file.
RunResult MinisignVerify(const std::string& pub, const std::string& file, const std::string& sig);

}  // namespace qup_test

#endif  // QUP_TESTS_SUPPORT_MINISIGN_PEER_H_
