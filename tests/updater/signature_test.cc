// Signed packages through the real updater: keys and signatures made by the
// real minisign tool, the trusted keys beside the program (a link to the built
// updater in a scratch directory, so that its ".pub" belongs to this test
// alone), and every way the signature or the package can be wrong. Each case
// is checked by status, log line and the installation afterwards.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "minisign_peer.h"
#include "update_fixture.h"

namespace qup_test {
namespace {

const char kOldRelease[] = "old release\n";
const char kComment[] = "qup 2.0 for the signature tests";

// The key id as minisign itself names it in the public key's comment.
std::string KeyIdOf(const std::string& pubPath) {
  const std::string text = ReadFile(pubPath);
  const std::string marker = "public key ";
  const size_t at = text.find(marker);
  EXPECT_NE(at, std::string::npos) << text;
  if (at == std::string::npos) return "?";
  const size_t start = at + marker.size();
  return text.substr(start, text.find('\n', start) - start);
}

std::string RandomBytes(unsigned seed, size_t n) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

class SignedUpdateTest : public UpdateTest {
 public:
  using UpdateTest::Install;
  using UpdateTest::mScratch;
  using UpdateTest::Update;
  using UpdateTest::UpdateDir;

  void SetUp() override {
    UpdateTest::SetUp();
    WriteFile(mScratch / "bin/.keep", "");
    WriteFile(mScratch / "keys/.keep", "");
    ASSERT_EQ(symlink(QUP_UPDATER_PATH, Program().c_str()), 0);
    MinisignGenerate(mScratch / "keys", "vendor", &mVendor);
    MinisignGenerate(mScratch / "keys", "other", &mOther);
    WriteFile(Install("app.txt"), kOldRelease);
    // Larger than one read of the package, so that a change can land between
    // two reads of one check.
    mNewRelease = RandomBytes(13, 300000);
    Package("add \"app.txt\"\n", {{"app.txt", mNewRelease, 0644}});
  }

  std::string Program() const { return mScratch / "bin/updater"; }
  std::string KeysPath() const { return Program() + ".pub"; }
  std::string SigPath() const { return Update("update.qar.minisig"); }

  void TrustKeys(const std::vector<const MinisignKeyFiles*>& keys) {
    std::string text;
    for (const MinisignKeyFiles* k : keys) text += ReadFile(k->pub);
    WriteFile(KeysPath(), text);
  }
  void SignWith(const MinisignKeyFiles& key, bool legacy = false) {
    MinisignSign(key, Update("update.qar"), SigPath(), kComment, legacy);
  }

  RunResult RunSigned(RunOptions options = RunOptions()) {
    options.cwd = InstallDir();
    options.unset_env.push_back("DISPLAY");
    options.timeout_ms = 30000;
    RunResult r = RunProgram({Program(), UpdateDir()}, options);
    EXPECT_FALSE(r.timed_out);
    return r;
  }

  // Nothing in the installation changed, no backup left behind.
  void ExpectUntouched() {
    EXPECT_EQ(ReadFile(Install("app.txt")), kOldRelease);
    EXPECT_EQ(ListDir(InstallDir()), (std::vector<std::string>{".keep", "app.txt"}));
  }
  void ExpectApplied() {
    EXPECT_TRUE(ReadFile(Install("app.txt")) == mNewRelease) << "app.txt is not the new release";
    EXPECT_EQ(ListDir(InstallDir()), (std::vector<std::string>{".keep", "app.txt"}));
  }

  MinisignKeyFiles mVendor, mOther;
  std::string mNewRelease;
};

struct Case {
  const char* name;
  std::function<void(SignedUpdateTest*)> arrange;
  const char* status;
  // Lines the log must hold; "$VENDOR", "$OTHER" and "$UPDATE" stand for the
  // two key ids and the update directory.
  std::vector<std::string> log;
  bool applied;
};

// Named in the ctest name by its name, not by its bytes, which change with
// every build.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string Expand(std::string text, const SignedUpdateTest& t) {
  const std::pair<std::string, std::string> vars[] = {{"$VENDOR", KeyIdOf(t.mVendor.pub)},
                                                      {"$OTHER", KeyIdOf(t.mOther.pub)},
                                                      {"$UPDATE", t.UpdateDir()},
                                                      {"$KEYS", t.KeysPath()}};
  for (const auto& v : vars) {
    for (size_t at; (at = text.find(v.first)) != std::string::npos;) {
      text.replace(at, v.first.size(), v.second);
    }
  }
  return text;
}

// Replaces line `index` (from 0) of a text file.
void ReplaceLine(const std::string& path, size_t index, const std::string& line) {
  std::string text = ReadFile(path);
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  const size_t end = text.find('\n', start);
  text.replace(start, end - start, line);
  WriteFile(path, text);
}

std::string LineOf(const std::string& path, size_t index) {
  std::string text = ReadFile(path);
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  return text.substr(start, text.find('\n', start) - start);
}

const char kVerified[] = "signature verified: key $VENDOR\ntrusted comment: ";

const Case kCases[] = {
    {"SignedPackage",
     [](SignedUpdateTest* t) {
       t->TrustKeys({&t->mVendor});
       t->SignWith(t->mVendor);
     },
     "succeeded\n",
     {std::string(kVerified) + kComment + "\n"},
     true},
    {"LegacySignature",
     [](SignedUpdateTest* t) {
       t->TrustKeys({&t->mVendor});
       t->SignWith(t->mVendor, true);
     },
     "succeeded\n",
     {std::string(kVerified) + kComment + "\n"},
     true},
    {"SecondOfTwoKeysSigns",
     [](SignedUpdateTest* t) {
       t->TrustKeys({&t->mVendor, &t->mOther});
       t->SignWith(t->mOther);
     },
     "succeeded\n",
     {"signature verified: key $OTHER\n"},
     true},
    {"ArchiveByteChanged",
     [](SignedUpdateTest* t) {
       t->TrustKeys({&t->mVendor});
       t->SignWith(t->mVendor);
       std::string qar = ReadFile(t->Update("update.qar"));
       qar[qar.size() / 2] ^= 0x40;
       WriteFile(t->Update("update.qar"), qar);
     },
     "failed: 9\n",
     {"signature check failed: $UPDATE/update.qar: signature does not verify\n"},
     false},
    {"SignatureOfAnotherFile",
     [](SignedUpdateTest* t) {
       t->TrustKeys({&t->mVendor});
       WriteFile(t->mScratch / "other-file", "not the package");
       MinisignSign(t->mVendor, t->mScratch / "other-file", t->SigPath(), kComment);
     },
     "failed: 9\n",
     {"signature check failed: $UPDATE/update.qar: signature does not verify\n"},
     false},
    {"SignatureMissing",
     [](SignedUpdateTest* t) { t->TrustKeys({&t->mVendor}); },
     "failed: 9\n",
     {"signature check failed: $UPDATE/update.qar.minisig: cannot open: 2 (No such file or "
      "directory)\n"},
     false},
    {"SignatureCut",
     [](SignedUpdateTest* t) {
       t->TrustKeys({&t->mVendor});
       t->SignWith(t->mVendor);
       const std::string sig = ReadFile(t->SigPath());
       WriteFile(t->SigPath(), sig.substr(0, sig.size() / 2));
     },
     "failed: 9\n",
     {"signature check failed: $UPDATE/update.qar.minisig: signature file line "},
     false},
    {"SignatureEmpty",
     [](SignedUpdateTest* t) {
       t->TrustKeys({&t->mVendor});
       WriteFile(t->SigPath(), "");
     },
     "failed: 9\n",
     {"signature check failed: $UPDATE/update.qar.minisig: signature file line 1"},
     false},
    {"TrustedCommentChanged",
     [](SignedUpdateTest* t) {
       t->TrustKeys({&t->mVendor});
       t->SignWith(t->mVendor);
       ReplaceLine(t->SigPath(), 2, "trusted comment: qup 9.9 for the signature tests");
     },
     "failed: 9\n",
     {"signature check failed: $UPDATE/update.qar.minisig: global signature does not verify"},
     false},
    {"SignatureChanged",
     [](SignedUpdateTest* t) {
       t->TrustKeys({&t->mVendor});
       t->SignWith(t->mVendor);
       // One character of the Ed25519 signature's base64 (key id and
       // algorithm are the first 14 characters).
       std::string line = LineOf(t->SigPath(), 1);
       line[40] = line[40] == 'A' ? 'B' : 'A';
       ReplaceLine(t->SigPath(), 1, line);
     },
     "failed: 9\n",
     {"signature check failed: $UPDATE/update.qar.minisig: global signature does not verify"},
     false},
    {"KeyNotTrusted",
     [](SignedUpdateTest* t) {
       t->TrustKeys({&t->mVendor});
       t->SignWith(t->mOther);
     },
     "failed: 9\n",
     {"signature check failed: $UPDATE/update.qar.minisig: signed with key $OTHER, which is not "
      "trusted\n"},
     false},
    {"MalformedKeyFile",
     [](SignedUpdateTest* t) {
       WriteFile(t->KeysPath(), "untrusted comment: minisign public key\nnot a key\n");
       t->SignWith(t->mVendor);
     },
     "failed: 9\n",
     {"signature check failed: $KEYS: public key file line 2: not a base64 public key\n"},
     false},
    {"KeyFileWithoutKey",
     [](SignedUpdateTest* t) {
       WriteFile(t->KeysPath(), "\n");
       t->SignWith(t->mVendor);
     },
     "failed: 9\n",
     {"signature check failed: $KEYS: public key file holds no key\n"},
     false},
    {"KeyFileIsADirectory",
     [](SignedUpdateTest* t) {
       WriteFile(t->KeysPath() + "/x", "");
       t->SignWith(t->mVendor);
     },
     "failed: 9\n",
     {"signature check failed: $KEYS: cannot open: 22"},
     false},
    {"KeyFileIsADanglingLink",
     [](SignedUpdateTest* t) {
       ASSERT_EQ(symlink("nowhere.pub", t->KeysPath().c_str()), 0);
       t->SignWith(t->mVendor);
     },
     "failed: 9\n",
     {"signature check failed: $KEYS: cannot open: 2"},
     false},
    {"SignatureIsAFifo",
     [](SignedUpdateTest* t) {
       t->TrustKeys({&t->mVendor});
       ASSERT_EQ(mkfifo(t->SigPath().c_str(), 0644), 0);
     },
     "failed: 9\n",
     {"signature check failed: $UPDATE/update.qar.minisig: cannot open: 22 (Invalid argument)\n"},
     false},
    {"PackageMissing",
     [](SignedUpdateTest* t) {
       t->TrustKeys({&t->mVendor});
       t->SignWith(t->mVendor);
       ASSERT_EQ(unlink(t->Update("update.qar").c_str()), 0);
     },
     "failed: 6\n",
     {"signature check: cannot open $UPDATE/update.qar: 2"},
     false},
    {"NoKeyFileRunsAsBefore", [](SignedUpdateTest*) {}, "succeeded\n", {}, true},
};

class SignatureCaseTest : public SignedUpdateTest, public ::testing::WithParamInterface<Case> {};

TEST_P(SignatureCaseTest, StatusLogAndInstallation) {
  const Case& c = GetParam();
  c.arrange(this);
  RunResult r = RunSigned();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(Status(), c.status);
  const std::string log = Log();
  for (const std::string& line : c.log) {
    EXPECT_NE(log.find(Expand(line, *this)), std::string::npos)
        << "missing: " << Expand(line, *this) << "\nlog:\n"
        << log;
  }
  EXPECT_NE(log.find(std::string("\n") + c.status), std::string::npos) << log;
  if (c.applied) {
    ExpectApplied();
  } else {
    ExpectUntouched();
    // The manifest is never reached: nothing was read from the package.
    EXPECT_FALSE(Exists(Update("update.manifest")));
    EXPECT_EQ(log.find("PREPARE"), std::string::npos) << log;
  }
  if (c.log.empty()) {
    EXPECT_EQ(log.find("signature"), std::string::npos) << log;
  }
  // Only the run's own files are left in the update directory.
  for (const std::string& name : ListDir(UpdateDir())) {
    EXPECT_TRUE(name == ".keep" || name.rfind("update.", 0) == 0) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Signatures, SignatureCaseTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

// A keys file the updater may not read is not a missing one: an updater
// running unprivileged fails the run rather than skip the check.
TEST_F(SignedUpdateTest, UnreadableKeyFileFailsTheRun) {
  TrustKeys({&mVendor});
  ASSERT_EQ(chmod(KeysPath().c_str(), 0600), 0);
  SignWith(mVendor);
  for (const std::string& p : {mScratch.path(), UpdateDir(), InstallDir(), Install("app.txt")}) {
    ASSERT_EQ(chown(p.c_str(), NobodyUid(), NobodyGid()), 0);
  }
  RunOptions options;
  options.uid = NobodyUid();
  options.gid = NobodyGid();
  RunSigned(options);
  EXPECT_EQ(Status(), "failed: 9\n");
  EXPECT_NE(Log().find("signature check failed: " + KeysPath() + ": cannot open: 13"),
            std::string::npos)
      << Log();
  EXPECT_EQ(ReadFile(Install("app.txt")), kOldRelease);
}

// An updater given more rights than its starter (here by file capabilities;
// GTK+ refuses to run set-user-ID) is started by someone it does not trust,
// who also picks the path it is started by. Pointing that path at a directory
// with the starter's own key must not make the starter's package trusted: the
// keys beside the executable itself count.
TEST_F(SignedUpdateTest, PrivilegedRunTakesTheKeysBesideItsExecutable) {
  WriteFile(mScratch / "priv/.keep", "");
  const std::string privileged = mScratch / "priv/updater";
  WriteFile(privileged, ReadFile(QUP_UPDATER_PATH), 0755);
  RunResult cap = RunProgram({"/usr/sbin/setcap", "cap_dac_override+ep", privileged});
  ASSERT_EQ(cap.exit_code, 0) << cap.err;
  WriteFile(privileged + ".pub", ReadFile(mVendor.pub));
  // The decoy: the starter's key beside the path it gives as argv[0].
  WriteFile(mScratch / "decoy/updater.pub", ReadFile(mOther.pub));
  SignWith(mOther);
  for (const std::string& p : {mScratch.path(), UpdateDir(), Update("update.qar"), SigPath()}) {
    ASSERT_EQ(chown(p.c_str(), NobodyUid(), NobodyGid()), 0);
  }
  RunOptions options;
  options.uid = NobodyUid();
  options.gid = NobodyGid();
  options.cwd = InstallDir();
  options.unset_env = {"DISPLAY"};
  const std::vector<std::string> argv = {
      "/bin/bash", "-c",       "exec -a \"$0\" \"$1\" \"$2\"", mScratch / "decoy/updater",
      privileged,  UpdateDir()};
  RunProgram(argv, options);
  EXPECT_EQ(Status(), "failed: 9\n") << Log();
  EXPECT_NE(Log().find("signed with key " + KeyIdOf(mOther.pub) + ", which is not trusted"),
            std::string::npos)
      << Log();
  ExpectUntouched();

  // Signed with the key beside the executable, the same run succeeds, and
  // writes the installation that only its capability lets it write.
  SignWith(mVendor);
  ASSERT_EQ(chown(SigPath().c_str(), NobodyUid(), NobodyGid()), 0);
  RunProgram(argv, options);
  EXPECT_EQ(Status(), "succeeded\n") << Log();
  ExpectApplied();
}

// The package is changed on disk while the run reads it for the check, by a
// shim preloaded into the updater.
struct SwapCase {
  const char* name;
  const char* when;
  const char* how;
  const char* status;
  bool applied;  // the signed release is installed, never the swapped-in one
};

// Named in the ctest name by its name, not by its bytes, which change with
// every build.
void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }

class PackageSwapTest : public SignedUpdateTest, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(PackageSwapTest, TheBytesCheckedAreTheBytesApplied) {
  const SwapCase& c = GetParam();
  TrustKeys({&mVendor});
  SignWith(mVendor);
  // The swapped-in package is a valid archive with another release.
  const std::string evil = "not what the vendor signed\n";
  WriteArchive(Update("evil.qar"), {{"update.manifest", "add \"app.txt\"\n", 0644},
                                    {"app.txt", evil + RandomBytes(7, 300000), 0644}});
  char real[PATH_MAX];
  ASSERT_TRUE(realpath(Update("update.qar").c_str(), real));

  RunOptions options;
  options.env = {"LD_PRELOAD=" + std::string(QUP_SWAP_SHIM_PATH),
                 std::string("QUP_SWAP_PATH=") + real,
                 "QUP_SWAP_WITH=" + Update("evil.qar"),
                 std::string("QUP_SWAP_WHEN=") + c.when,
                 std::string("QUP_SWAP_HOW=") + c.how,
                 "QUP_SWAP_REPORT=" + (mScratch / "swap-report")};
  const char* asan = getenv("ASAN_OPTIONS");
  options.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                        ":verify_asan_link_order=0");
  RunSigned(options);
  ASSERT_EQ(ReadFile(mScratch / "swap-report"), "swapped\n") << "the package was never changed";
  EXPECT_EQ(Status(), c.status) << Log();
  if (c.applied) {
    EXPECT_NE(Log().find(std::string(kComment)), std::string::npos) << Log();
    ExpectApplied();
  } else {
    EXPECT_NE(Log().find("signature does not verify"), std::string::npos) << Log();
    ExpectUntouched();
  }
}

const SwapCase kSwapCases[] = {
    // After the last byte was read and checked, before the archive is opened.
    {"RewrittenAfterTheCheck", "end", "inplace", "succeeded\n", true},
    {"RenamedOverAfterTheCheck", "end", "rename", "succeeded\n", true},
    // Between two reads of the check.
    {"RewrittenDuringTheCheck", "first-read", "inplace", "failed: 9\n", false},
};

INSTANTIATE_TEST_SUITE_P(Signatures, PackageSwapTest, ::testing::ValuesIn(kSwapCases),
                         [](const ::testing::TestParamInfo<SwapCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace qup_test

namespace qup_test {
namespace {

// A signed run cut off half-way leaves a journal; before the next start the
// signature (or the package) is spoilt or taken away. The next start still
// settles the cut-off run from its journal, which needs no package, and only
// then refuses the package: the installation ends as one whole release,
// never half changed, whatever became of the signature.
struct CutOffCase {
  const char* name;
  std::function<void(SignedUpdateTest*)> spoil;
  const char* refused;  // the status when the old release was put back
  // The status when the cut-off run had committed: its success, unless
  // update.qar is now another package, which is then checked (and refused)
  // like any new one.
  const char* committed;
};

// Named in the ctest name by its name, not by its bytes, which change with
// every build.
void PrintTo(const CutOffCase& c, std::ostream* os) { *os << c.name; }

class SignedRunCutOffTest : public SignedUpdateTest,
                            public ::testing::WithParamInterface<CutOffCase> {
 public:
  // Three files replaced, so that a kill can fall between their changes.
  void Reset() {
    RemoveTree(InstallDir());
    RemoveTree(UpdateDir());
    WriteFile(Update(".keep"), "");
    WriteFile(Install(".keep"), "");
    for (const char* f : {"a", "b", "c"}) WriteFile(Install(f), std::string("old ") + f);
    Package("add \"a\"\nadd \"b\"\nadd \"c\"\n",
            {{"a", "new a", 0644}, {"b", "new b", 0644}, {"c", "new c", 0644}});
    TrustKeys({&mVendor});
    SignWith(mVendor);
  }
  std::string Release() {
    std::string out;
    for (const char* f : {"a", "b", "c"}) out += ReadFile(Install(f)) + ";";
    return out;
  }
  RunOptions Shim(long at) {
    RunOptions options;
    options.env = {"LD_PRELOAD=" + std::string(QUP_FAULT_SHIM_PATH),
                   "QUP_FAULT_OPS=open,write,close,unlink,rename,chmod",
                   "QUP_FAULT_PATHS=REL",
                   "QUP_FAULT_AT=" + std::to_string(at),
                   "QUP_FAULT_MODE=" + std::string(at == 0 ? "fail" : "kill"),
                   "QUP_FAULT_REPORT=" + (mScratch / "report")};
    const char* asan = getenv("ASAN_OPTIONS");
    options.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                          ":verify_asan_link_order=0");
    return options;
  }
};

TEST_P(SignedRunCutOffTest, RecoveryComesBeforeTheSignature) {
  const CutOffCase& c = GetParam();
  Reset();
  RemoveTree(mScratch / "report");
  RunSigned(Shim(0));
  ASSERT_EQ(Status(), "succeeded\n") << Log();
  const std::string newRelease = Release();
  ASSERT_EQ(newRelease, "new a;new b;new c;");
  const std::string report = ReadFile(mScratch / "report");
  const long total = atol(report.substr(report.find("count ") + 6).c_str());
  ASSERT_GE(total, 6) << report;

  int rolledBack = 0;
  for (long at = 1; at <= total; ++at) {
    SCOPED_TRACE("killed at call " + std::to_string(at) + " of " + std::to_string(total));
    Reset();
    const std::string oldRelease = Release();
    RunResult killed = RunSigned(Shim(at));
    if (killed.signal != SIGKILL || !Exists(Update("update.journal"))) continue;
    c.spoil(this);
    RunSigned();
    const std::string log = Log();
    const std::string now = Release();
    EXPECT_TRUE(now == oldRelease || now == newRelease) << now << "\n" << log;
    EXPECT_FALSE(Exists(Update("update.journal"))) << log;
    for (const std::string& name : ListDir(InstallDir())) {
      EXPECT_EQ(name.find(".qup-backup"), std::string::npos) << name;
    }
    if (now == newRelease) {
      // The cut-off run had committed: finished, and recorded as it ran
      // unless another package waits.
      EXPECT_EQ(Status(), c.committed) << log;
      continue;
    }
    ++rolledBack;
    EXPECT_EQ(Status(), c.refused) << log;
    EXPECT_NE(log.find("recovery: "), std::string::npos) << log;
    EXPECT_LT(log.find("recovery: "), log.find("signature check")) << log;
    EXPECT_EQ(log.find("PREPARE"), std::string::npos) << log;
  }
  // The kills fell between the changes often enough to mean something.
  EXPECT_GE(rolledBack, 2);
}

const CutOffCase kCutOffCases[] = {
    {"SignatureRemoved",
     [](SignedUpdateTest* t) { ASSERT_EQ(unlink(t->SigPath().c_str()), 0); },
     "failed: 9\n", "succeeded\n"},
    {"PackageChanged",
     [](SignedUpdateTest* t) {
       std::string qar = ReadFile(t->Update("update.qar"));
       qar[qar.size() / 2] ^= 0x01;
       WriteFile(t->Update("update.qar"), qar);
     },
     "failed: 9\n", "failed: 9\n"},
    {"SignedByAnUntrustedKey", [](SignedUpdateTest* t) { t->SignWith(t->mOther); }, "failed: 9\n",
     "succeeded\n"},
    {"PackageRemoved",
     [](SignedUpdateTest* t) { ASSERT_EQ(unlink(t->Update("update.qar").c_str()), 0); },
     "failed: 6\n", "succeeded\n"},
};

INSTANTIATE_TEST_SUITE_P(Signatures, SignedRunCutOffTest, ::testing::ValuesIn(kCutOffCases),
                         [](const ::testing::TestParamInfo<CutOffCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace qup_test
