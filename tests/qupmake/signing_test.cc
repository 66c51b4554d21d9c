// The vendor's side of signed packages through the real tools: qup-make
// --sign with secret keys made by the real minisign (plain, and encrypted
// with the password from the environment or the terminal), whose signatures
// the real `minisign -V` must accept; qup-make --verify --public-key and
// qar -p, which must refuse what does not verify.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "minisign_peer.h"
#include "testutil.h"

namespace qup_test {
namespace {

// The password for the encrypted key, given both through QUP_SIGN_PASSWORD and on the terminal;
// the terminal output is also searched for it to catch an echo.
const char kPassword[] = "correct horse battery staple";

// Every output check below is a substring test, so the wording around an expected phrase can
// change without failing a test.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Each test gets a fresh ScratchDir holding two plain key pairs, "vendor" and "other", and a
// two-file release tree under new/ that qup-make packages.
class SigningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The placeholder is written first so that the keys directory is in place before minisign
    // writes key files into it.
    WriteFile(mDir / "keys/.keep", "");
    // The vendor key signs every package; the other key only serves as a wrong public key, to show
    // that checks refuse.
    MinisignGenerate(mDir / "keys", "vendor", &mVendor);
    MinisignGenerate(mDir / "keys", "other", &mOther);
    // Mode 0755 makes bin/app executable in the tree that gets packaged.
    WriteFile(mDir / "new/bin/app", "#!/bin/sh\necho release 2\n", 0755);
    WriteFile(mDir / "new/share/readme.txt", "Release 2 of the application.\n");
  }

  // Every Make writes to this same path, so a later run replaces the earlier package and its
  // .minisig; tests that need both gone unlink them.
  std::string Package() const { return mDir / "out/update.qar"; }

  // Packages new/ into Package() and signs it with the given secret key; extra flags follow
  // "--sign key", and options carry the environment and time limit.
  RunResult Make(const std::string& key, std::vector<std::string> extra = {},
                 RunOptions options = RunOptions()) {
    // Makes sure out/ exists before qup-make writes the package there.
    WriteFile(mDir / "out/.keep", "");
    std::vector<std::string> argv = {QUP_MAKE_PATH, "--to",   mDir / "new", "-o",
                                     Package(),     "--sign", key};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunProgram(argv, options);
  }

  // Runs qup-make --verify on Package() with the real updater and pub as the trusted key; extra
  // flags such as --keep are appended.
  RunResult Verify(const std::string& pub, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {QUP_MAKE_PATH,    "--verify",     Package(),
                                     "--to",           mDir / "new",   "--updater",
                                     QUP_UPDATER_PATH, "--public-key", pub};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunProgram(argv);
  }

  ScratchDir mDir;
  MinisignKeyFiles mVendor, mOther;
};

TEST_F(SigningTest, SignatureOfQupMakeVerifiesWithMinisign) {
  // The trusted comment given on the command line must come back verbatim from minisign -V, which
  // shows that it sits in the signed part.
  RunResult r = Make(mVendor.secret, {"--trusted-comment", "app 2.0 for everyone"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "signed")) << r.out;
  // qup-make is expected to put the signature beside the package, named Package() + ".minisig".
  RunResult v = MinisignVerify(mVendor.pub, Package(), Package() + ".minisig");
  EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
  EXPECT_TRUE(Has(v.out, "Trusted comment: app 2.0 for everyone")) << v.out;
  // Another key's public half does not verify it.
  EXPECT_NE(MinisignVerify(mOther.pub, Package(), Package() + ".minisig").exit_code, 0);

  // The default trusted comment names the package.
  r = Make(mVendor.secret);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  v = MinisignVerify(mVendor.pub, Package(), Package() + ".minisig");
  EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
  // Only the prefix is compared, because the timestamp differs from run to run.
  EXPECT_TRUE(Has(v.out, "Trusted comment: file:update.qar timestamp:")) << v.out;
}

// One encrypted key, its password given every way qup-make takes it; and a
// wrong one, which stops qup-make before it writes anything.
TEST_F(SigningTest, EncryptedSecretKey) {
  MinisignKeyFiles key;
  MinisignGenerateEncrypted(mDir / "keys", "locked", kPassword, &key);

  RunOptions fromEnv;
  fromEnv.env = {std::string("QUP_SIGN_PASSWORD=") + kPassword};
  // 300000 ms allows five minutes for the run with the encrypted key.
  fromEnv.timeout_ms = 300000;
  RunResult r = Make(key.secret, {"-q"}, fromEnv);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  RunResult v = MinisignVerify(key.pub, Package(), Package() + ".minisig");
  EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
  // Both files are removed so that the next way of giving the password has to create them anew;
  // without this, a stale signature would still pass MinisignVerify.
  ASSERT_EQ(unlink(Package().c_str()), 0);
  ASSERT_EQ(unlink((Package() + ".minisig").c_str()), 0);

  // On the terminal, as minisign asks for it, with the variable unset.
  WriteFile(mDir / "out/.keep", "");
  // env -u drops QUP_SIGN_PASSWORD, so the terminal is the only source left; RunWithTerminal types
  // kPassword when asked.
  r = RunWithTerminal({"/usr/bin/env", "-u", "QUP_SIGN_PASSWORD", QUP_MAKE_PATH, "--to",
                       mDir / "new", "-o", Package(), "-q", "--sign", key.secret},
                      kPassword);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "Password: ")) << r.out;
  // If input were echoed, the typed password and its CRLF would show in the captured terminal text
  // just before a following "Password" prompt.
  EXPECT_FALSE(Has(r.out, std::string(kPassword) + "\r\n" + "Password")) << "echoed: " << r.out;
  v = MinisignVerify(key.pub, Package(), Package() + ".minisig");
  EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
  ASSERT_EQ(unlink(Package().c_str()), 0);
  ASSERT_EQ(unlink((Package() + ".minisig").c_str()), 0);

  RunOptions wrong;
  wrong.env = {"QUP_SIGN_PASSWORD=not the password"};
  wrong.timeout_ms = 300000;
  // With a wrong password, qup-make must exit 1 with "wrong password" and create neither the
  // package nor the signature.
  r = Make(key.secret, {"-q"}, wrong);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.err, "wrong password")) << r.err;
  EXPECT_FALSE(Exists(Package()));
  EXPECT_FALSE(Exists(Package() + ".minisig"));

  // Neither variable nor terminal: a clear refusal, no wait.
  r = RunProgram({"/usr/bin/setsid", "--wait", "/usr/bin/env", "-u", "QUP_SIGN_PASSWORD",
                  QUP_MAKE_PATH, "--to", mDir / "new", "-o", Package(), "-q", "--sign",
                  key.secret});
  // setsid --wait runs qup-make in a new session with no controlling terminal, and env -u removes
  // the variable, so it has no source for the password and must fail at once, naming the variable.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.err, "QUP_SIGN_PASSWORD")) << r.err;
  EXPECT_FALSE(Exists(Package()));
}

TEST_F(SigningTest, UnusableSecretKeysAreRefused) {
  // Holds the valid vendor secret key text, from which the cut, stripped and damaged variants are
  // built.
  const std::string secret = ReadFile(mVendor.secret);
  // lineStart is the first character of the second line, the base64 that follows the untrusted
  // comment line.
  const size_t lineStart = secret.find('\n') + 1;
  std::string damaged = secret;
  // A character well inside the secret key's base64 (behind the 54 bytes of
  // header, i.e. the first 72 characters).
  char& c = damaged[lineStart + 120];
  // Swapping between 'A' and 'B' always changes the character and keeps it valid base64, so the
  // file still decodes but the key bytes inside are wrong.
  c = c == 'A' ? 'B' : 'A';
  // Each case holds the key file content and the phrase expected on stderr.
  struct Case {
    const char* name;
    std::string text;
    const char* reason;
  } cases[] = {
      {"public key", ReadFile(mVendor.pub), "not a minisign secret key"},
      {"empty", "", "not a minisign secret key"},
      {"cut", secret.substr(0, secret.size() / 2), "not a minisign secret key"},
      {"no comment", secret.substr(lineStart), "not a minisign secret key"},
      {"damaged", damaged, "damaged"},
  };
  // All cases reuse keys/bad.key; each must end with exit 1, its reason on stderr, and no package
  // or signature written.
  for (const Case& k : cases) {
    WriteFile(mDir / "keys/bad.key", k.text);
    RunResult r = Make(mDir / "keys/bad.key", {"-q"});
    EXPECT_EQ(r.exit_code, 1) << k.name;
    EXPECT_TRUE(Has(r.err, k.reason)) << k.name << ": " << r.err;
    EXPECT_FALSE(Exists(Package())) << k.name;
    EXPECT_FALSE(Exists(Package() + ".minisig")) << k.name;
  }
  // A key path that does not exist must also fail, with the file name in the message.
  RunResult r = Make(mDir / "keys/missing.key", {"-q"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.err, "missing.key")) << r.err;
}

TEST_F(SigningTest, VerifyChecksTheSignatureAndLetsTheUpdaterCheckIt) {
  // The trusted comment "release 2" is looked for again later in the updater's own log.
  ASSERT_EQ(Make(mVendor.secret, {"-q", "--trusted-comment", "release 2"}).exit_code, 0);
  // --keep leaves the updater's scratch directory in place and prints its path after the marker
  // below.
  RunResult r = Verify(mVendor.pub, {"--keep"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "verify: signature OK: key ")) << r.out;
  EXPECT_TRUE(Has(r.out, "verify: OK")) << r.out;
  // The updater itself checked it: its log in the kept scratch directory.
  const std::string marker = "scratch directory kept: ";
  const size_t at = r.out.find(marker);
  ASSERT_NE(at, std::string::npos) << r.out;
  // The path runs from the end of the marker to the end of that line: its length is the newline
  // position minus the end of the marker.
  const std::string scratch =
      r.out.substr(at + marker.size(), r.out.find('\n', at) - at - marker.size());
  const std::string log = ReadFile(scratch + "/update/update.log");
  // The directory is removed before the log is checked, so a failed expectation does not leave it
  // behind.
  RemoveTree(scratch);
  EXPECT_TRUE(Has(log, "signature verified: key ")) << log;
  EXPECT_TRUE(Has(log, "trusted comment: release 2\n")) << log;

  // A signature by the vendor checked against the other key's public half must be refused as not
  // trusted.
  r = Verify(mOther.pub);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.out, "verify: FAILED: signature: ")) << r.out;
  EXPECT_TRUE(Has(r.out, "not trusted")) << r.out;

  // Flipping the low bit of the middle byte changes the package but not its signature, so the
  // trusted key now reports "signature does not verify".
  std::string package = ReadFile(Package());
  package[package.size() / 2] ^= 1;
  WriteFile(Package(), package);
  r = Verify(mVendor.pub);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.out, "signature does not verify")) << r.out;
  EXPECT_FALSE(Has(r.out, "verify: OK")) << r.out;
}

TEST_F(SigningTest, QarListsAndExtractsOnlyWhatVerifies) {
  ASSERT_EQ(Make(mVendor.secret, {"-q"}).exit_code, 0);
  // -t lists the entries only after checking the package against the -p key, and notes the result
  // on stderr.
  RunResult r = RunProgram({QUP_QAR_PATH, "-t", "-f", Package(), "-p", mVendor.pub});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "update.manifest\n")) << r.out;
  EXPECT_TRUE(Has(r.err, "signature verified")) << r.err;

  // x/ starts with only .keep, so any extracted file would show up in the listing checked below.
  WriteFile(mDir / "x/.keep", "");
  r = RunProgram({QUP_QAR_PATH, "-x", "-f", Package(), "-C", mDir / "x", "-p", mOther.pub});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.err, "signature check failed")) << r.err;
  // A failed signature check must extract nothing at all.
  EXPECT_EQ(ListDir(mDir / "x"), std::vector<std::string>{".keep"});

  // With the right key, extraction reproduces the release files byte for byte.
  r = RunProgram({QUP_QAR_PATH, "-x", "-f", Package(), "-C", mDir / "x", "-p", mVendor.pub});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(mDir / "x/share/readme.txt"), ReadFile(mDir / "new/share/readme.txt"));

  // Once the signature file is gone, qar -p must refuse, list nothing on stdout, and name the
  // missing .minisig.
  ASSERT_EQ(unlink((Package() + ".minisig").c_str()), 0);
  r = RunProgram({QUP_QAR_PATH, "-t", "-f", Package(), "-p", mVendor.pub});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(Has(r.err, "update.qar.minisig")) << r.err;

  r = RunProgram({QUP_QAR_PATH, "-c", "-f", mDir / "y.qar", "-p", mVendor.pub, "new"});
  // -p together with -c ends with exit status 2, a status apart from the 1 of the failed checks
  // above.
  EXPECT_EQ(r.exit_code, 2);
}

}  // namespace
}  // namespace qup_test
