/*
 * Runs the real minisign program for the tests: it makes an unencrypted key pair, signs a file
 * with a trusted comment in the chosen format, and checks a signature. Key making and signing stop
 * the calling test through ASSERT_EQ when minisign exits non-zero. That ASSERT_EQ returns only
 * from the helper, so the caller goes on. Checking returns the RunResult unjudged, so a test can
 * expect either outcome.
 */
#include "minisign_peer.h"

#include <gtest/gtest.h>

namespace qup_test {

const char* MinisignPath() {
  return QUP_MINISIGN_PATH;
}

void MinisignGenerate(const std::string& dir, const std::string& name, MinisignKeyFiles* out) {
  out->pub = dir + "/" + name + ".pub";
  out->secret = dir + "/" + name + ".key";
  // -f lets minisign overwrite existing files, so reusing a name in one directory replaces the
  // earlier pair.
  RunResult r = RunProgram({MinisignPath(), "-G", "-W", "-f", "-p", out->pub, "-s", out->secret});
  ASSERT_EQ(r.exit_code, 0) << "minisign -G failed: " << r.out << r.err;
}

void MinisignSign(const MinisignKeyFiles& key, const std::string& file, const std::string& sig,
                  const std::string& trusted_comment, bool legacy) {
  std::vector<std::string> argv = {MinisignPath(), "-S", "-s", key.secret, "-m",
                                   file,           "-x", sig,  "-t",       trusted_comment};
  if (legacy) argv.push_back("-l");
  RunResult r = RunProgram(argv);
  ASSERT_EQ(r.exit_code, 0) << "minisign -S failed: " << r.out << r.err;
}

// Nothing is asserted here, because tests use this both for signatures that must pass and for ones
// that must fail.
RunResult MinisignVerify(const std::string& pub, const std::string& file, const std::string& sig) {
  return RunProgram({MinisignPath(), "-V", "-p", pub, "-m", file, "-x", sig});
}

}  // namespace qup_test
