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

// `minisign -V` of file against sig with the public key file.
RunResult MinisignVerify(const std::string& pub, const std::string& file, const std::string& sig);

}  // namespace qup_test

#endif  // QUP_TESTS_SUPPORT_MINISIGN_PEER_H_
