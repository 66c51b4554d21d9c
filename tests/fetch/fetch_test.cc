// libqup and qup-fetch against a real nginx on 127.0.0.1, with feeds written
// by the real qup-publish: which package is chosen, what is placed, and what
// every failure leaves behind and says.
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "minisign_peer.h"
#include "qup/qup.h"
#include "servers.h"
#include "testutil.h"

namespace qup_test {
namespace {

// A path on the server; Feed() maps the same relative names to the files on disk under www/feed.
const char kFeedPath[] = "/feed/releases.json";
// Releases 1.0.0 and 1.1.0, every package signed with the vendor's key.
const char kSignedFeedPath[] = "/signed/releases.json";

// Releases 1.0.0, 1.1.0 and 1.2.0 in the stable channel and 2.0.0-beta.1 in
// beta, published once for all tests; each test serves its own copy.
class FetchTest : public ::testing::Test {
 public:
  // The local file that nginx serves for a name relative to the feed, so a test can read or damage
  // exactly what the client downloads.
  std::string Feed(const std::string& rel) const { return Www() + "/feed/" + rel; }
  std::string Www() const { return mDir / "www"; }

 protected:
  static void SetUpTestSuite() {
    sPristine = new ScratchDir();
    const ScratchDir& d = *sPristine;
    // Incompressible, so that the packages are large enough to cut half-way.
    std::string bin(400000, '\0');
    uint32_t x = 12345;
    for (char& c : bin) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 23);
    }
    WriteFile(d / "r1/bin/app", "#!/bin/sh\necho release 1\n", 0755);
    WriteFile(d / "r1/lib/libapp.so", bin, 0755);
    WriteFile(d / "r1/share/notes.txt", "notes of release 1\n");
    // r2 starts as a copy of r1, so the notes file is unchanged. Only bin/app and six bytes at
    // offset 1000 of the library differ, and the library's length stays the same.
    RunProgram({"/bin/cp", "-a", d / "r1", d / "r2"});
    WriteFile(d / "r2/bin/app", "#!/bin/sh\necho release 2\n", 0755);
    bin.replace(1000, 6, "second");
    WriteFile(d / "r2/lib/libapp.so", bin, 0755);
    RunProgram({"/bin/cp", "-a", d / "r2", d / "r3"});
    WriteFile(d / "r3/bin/app", "#!/bin/sh\necho release 3\n", 0755);
    WriteFile(d / "r3/share/more.txt", "new in release 3\n");
    // This change comes on top of r2's, so r3's library differs from r1's in two places and from
    // r2's in one.
    bin.replace(300000, 5, "third");
    WriteFile(d / "r3/lib/libapp.so", bin, 0755);
    struct Step {
      const char* version;
      const char* tree;
      const char* channel;
    };
    // Published in ascending order into one feed directory. Later tests expect deltas to 1.2.0
    // from 1.0.0 and from 1.1.0, and only a complete package for the beta release, which reuses
    // the r3 tree.
    for (const Step& s : {Step{"1.0.0", "r1", "stable"}, Step{"1.1.0", "r2", "stable"},
                          Step{"1.2.0", "r3", "stable"}, Step{"2.0.0-beta.1", "r3", "beta"}}) {
      RunResult r = RunProgram({QUP_PUBLISH_PATH, "--feed", d / "www/feed", "--version", s.version, "--to",
                                d / s.tree, "--channel", s.channel, "--date", "2026-05-06", "-q"});
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    // The vendor key signs the second feed; the other key is only used to sign with a key the
    // client does not trust.
    MinisignGenerate(d.path(), "vendor", &sVendor);
    MinisignGenerate(d.path(), "other", &sOther);
    // The signed feed has no --channel argument and only 1.0.0 and 1.1.0, so a client at 1.0.0 is
    // offered the package to 1.1.0.
    for (const Step& s : {Step{"1.0.0", "r1", "stable"}, Step{"1.1.0", "r2", "stable"}}) {
      RunResult r = RunProgram({QUP_PUBLISH_PATH, "--feed", d / "www/signed", "--version", s.version, "--to",
                                d / s.tree, "--date", "2026-05-06", "--sign", sVendor.secret, "-q"});
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
  }
  static void TearDownTestSuite() {
    delete sPristine;
    sPristine = nullptr;
  }

  // Every test gets its own copy of the pristine www in its own mDir, so files damaged by one test
  // are never served to another.
  void SetUp() override {
    ASSERT_TRUE(sPristine);
    RunResult cp = RunProgram({"/bin/cp", "-a", *sPristine / "www", Www()});
    ASSERT_EQ(cp.exit_code, 0) << cp.err;
  }

  std::string UpdateDir() const { return mDir / "updates"; }

  // extra is handed to Nginx as configuration text; the tests use it for location blocks and rate
  // limits.
  void StartNginx(const std::string& extra = "") {
    mNginx.reset(new Nginx(Www(), mDir / "nginx", extra));
    ASSERT_TRUE(mNginx->running());
  }

  // Frees the handle when the test returns, including an early return from a failed ASSERT.
  struct Client {
    qup_client* c;
    explicit Client(qup_client* client) : c(client) {}
    ~Client() { qup_client_free(c); }
  };

  // A null handle from qup_client_new only fails the EXPECT; the test carries on and the later
  // calls get the null handle.
  std::unique_ptr<Client> NewClient(const std::string& url, const std::string& current) {
    std::unique_ptr<Client> client(new Client(qup_client_new(url.c_str(), current.c_str(), UpdateDir().c_str())));
    EXPECT_NE(client->c, nullptr);
    EXPECT_EQ(qup_set_timeouts(client->c, 5, 2), QUP_OK);
    return client;
  }

  // The files of the update directory, apart from the outcome files.
  std::vector<std::string> Leftovers() const { return ListDir(UpdateDir()); }
  // A package counts as placed only when update.qar exists; part files do not count.
  bool Placed() const { return Exists(UpdateDir() + "/update.qar"); }

  ScratchDir mDir;
  std::unique_ptr<Nginx> mNginx;
  static ScratchDir* sPristine;
  static MinisignKeyFiles sVendor, sOther;
};

ScratchDir* FetchTest::sPristine = nullptr;
MinisignKeyFiles FetchTest::sVendor, FetchTest::sOther;

struct Choice {
  const char* current;
  const char* channel;
  qup_result result;
  const char* version;  // of the release found
  const char* file;     // the package chosen, relative to the feed
};

// 1.0.0 and 1.1.0 get their deltas. 0.9.0 and 1.1.5 have no delta and get the complete package, as
// does 1.2.0-rc.1, which is lower than 1.2.0. 1.2.0+local.7 equals 1.2.0 because build text does
// not count, and 3.0.0 is above everything. Channels are separate: beta offers its own release
// even to 1.2.0.
TEST_F(FetchTest, NewestReleaseAndCheapestPackage) {
  StartNginx();
  const Choice cases[] = {
      {"1.0.0", "stable", QUP_OK, "1.2.0", "stable/1.2.0/from-1.0.0.qar"},
      {"1.1.0", "stable", QUP_OK, "1.2.0", "stable/1.2.0/from-1.1.0.qar"},
      {"0.9.0", "stable", QUP_OK, "1.2.0", "stable/1.2.0/complete.qar"},
      {"1.1.5", "stable", QUP_OK, "1.2.0", "stable/1.2.0/complete.qar"},
      {"1.2.0-rc.1", "stable", QUP_OK, "1.2.0", "stable/1.2.0/complete.qar"},
      {"1.2.0", "stable", QUP_NO_UPDATE, nullptr, nullptr},
      {"1.2.0+local.7", "stable", QUP_NO_UPDATE, nullptr, nullptr},
      {"3.0.0", "stable", QUP_NO_UPDATE, nullptr, nullptr},
      {"1.2.0", "beta", QUP_OK, "2.0.0-beta.1", "beta/2.0.0-beta.1/complete.qar"},
      {"2.0.0-beta.1", "beta", QUP_NO_UPDATE, nullptr, nullptr},
  };
  for (const Choice& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " in " + c.channel);
    // Each case starts without an update directory, so Placed and Leftovers see only what this
    // case left.
    RemoveTree(UpdateDir());
    auto client = NewClient(mNginx->Url(kFeedPath), c.current);
    ASSERT_EQ(qup_set_channel(client->c, c.channel), QUP_OK);
    ASSERT_EQ(qup_check(client->c), c.result) << qup_error(client->c);
    // Without a found release there is no version, and a download is refused as an argument error
    // before anything is written.
    if (c.result != QUP_OK) {
      EXPECT_EQ(qup_update_version(client->c), nullptr);
      EXPECT_EQ(qup_download(client->c), QUP_ERR_ARGUMENT);
      EXPECT_FALSE(Placed());
      continue;
    }
    EXPECT_STREQ(qup_update_version(client->c), c.version);
    // The expected answer is taken from the file name: published deltas carry "from-".
    EXPECT_EQ(qup_update_is_delta(client->c), strstr(c.file, "from-") != nullptr);
    // The package URL is the feed's URL with its last component replaced by the relative file
    // name.
    EXPECT_EQ(qup_update_url(client->c), mNginx->Url(std::string("/feed/") + c.file));
    EXPECT_STREQ(qup_update_date(client->c), "2026-05-06");
    std::string want = ReadFile(Feed(c.file));
    EXPECT_EQ(qup_update_size(client->c), want.size());
    ASSERT_EQ(qup_download(client->c), QUP_OK) << qup_error(client->c);
    EXPECT_STREQ(qup_error(client->c), "");
    EXPECT_EQ(ReadFile(UpdateDir() + "/update.qar"), want);
    // After a success the part file is gone and update.qar is the only file left.
    EXPECT_EQ(Leftovers(), std::vector<std::string>{"update.qar"});
  }
}

struct Failure {
  const char* name;
  const char* feedPath;
  const char* current;
  std::function<void(FetchTest*)> setUp;
  qup_result result;
  const char* message;  // a part of qup_error
};

TEST_F(FetchTest, FailuresPlaceNothingAndSayWhy) {
  // /loop redirects to itself, so the client must give up after some number of redirects and
  // report it as a network error.
  StartNginx(
      "    location = /moved/releases.json { return 302 /feed/releases.json; }\n"
      "    location = /loop/releases.json { return 302 /loop/releases.json; }\n");
  // Returns a setUp that rewrites one served file in place: it reads the file, applies change, and
  // writes it back.
  auto damage = [](const char* rel, std::function<void(std::string*)> change) {
    return [rel, change](FetchTest* t) {
      std::string data = ReadFile(t->Feed(rel));
      change(&data);
      WriteFile(t->Feed(rel), data);
    };
  };
  const char* delta = "stable/1.2.0/from-1.0.0.qar";
  // Flipping one bit in the middle keeps the size, so only the digest fails. Appending or removing
  // bytes makes the size wrong from either side. Replacing the first six characters ("stable") of
  // a package name gives "../../x/1.2.0/from-1.0.0.qar". A current version of "1.0" fails in
  // qup_check itself.
  const std::vector<Failure> cases = {
      {"wrong bytes", kFeedPath, "1.0.0", damage(delta, [](std::string* d) { (*d)[d->size() / 2] ^= 0x20; }),
       QUP_ERR_CHECKSUM, "SHA-256 mismatch"},
      {"more bytes than the feed says", kFeedPath, "1.0.0",
       damage(delta, [](std::string* d) { d->append(5000, 'x'); }), QUP_ERR_SIZE, "the server announces"},
      {"fewer bytes than the feed says", kFeedPath, "1.0.0",
       damage(delta, [](std::string* d) { d->resize(d->size() - 7); }), QUP_ERR_SIZE, "the server sent"},
      {"package missing", kFeedPath, "1.0.0", [delta](FetchTest* t) { unlink(t->Feed(delta).c_str()); },
       QUP_ERR_HTTP, "HTTP 404"},
      {"feed missing", "/nothing/releases.json", "1.0.0", nullptr, QUP_ERR_HTTP, "HTTP 404"},
      {"redirect loop", "/loop/releases.json", "1.0.0", nullptr, QUP_ERR_NETWORK, "redirects"},
      {"malformed feed", kFeedPath, "1.0.0",
       [](FetchTest* t) { WriteFile(t->Feed("releases.json"), "{\"schema\": 1, \"channels\": {]"); },
       QUP_ERR_FEED, "not valid JSON"},
      {"truncated feed", kFeedPath, "1.0.0",
       damage("releases.json", [](std::string* d) { d->resize(d->size() / 2); }), QUP_ERR_FEED,
       "not valid JSON"},
      {"huge feed", kFeedPath, "1.0.0",
       damage("releases.json", [](std::string* d) { d->append(5 << 20, ' '); }), QUP_ERR_FEED, "larger than"},
      {"newer schema", kFeedPath, "1.0.0",
       damage("releases.json", [](std::string* d) { d->replace(d->find("\"schema\": 1"), 11, "\"schema\": 7"); }),
       QUP_ERR_FEED, "schema 7 is newer"},
      {"feed pointing outside", kFeedPath, "1.0.0",
       damage("releases.json",
              [](std::string* d) { d->replace(d->find("stable/1.2.0/from-1.0.0.qar"), 6, "../../x"); }),
       QUP_ERR_FEED, "not a plain relative path"},
      {"running version malformed", kFeedPath, "1.0", nullptr, QUP_ERR_ARGUMENT, "is not a version"},
  };
  // Cases damage the served files, so www is restored from the pristine copy before each one;
  // nginx keeps serving the same directory.
  for (const Failure& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveTree(Www());
    ASSERT_EQ(RunProgram({"/bin/cp", "-a", *sPristine / "www", Www()}).exit_code, 0);
    RemoveTree(UpdateDir());
    // A package placed earlier does not survive a failed download either.
    WriteFile(UpdateDir() + "/update.qar", "an older package");
    if (c.setUp) c.setUp(this);
    auto client = NewClient(mNginx->Url(c.feedPath), c.current);
    qup_result r = qup_check(client->c);
    // A download is attempted only after a successful check. When the check fails, the older
    // update.qar may remain, so it is only required to be gone after a failed download.
    bool checked = r == QUP_OK;
    if (checked) r = qup_download(client->c);
    EXPECT_EQ(r, c.result) << qup_result_name(r) << ": " << qup_error(client->c);
    EXPECT_NE(strstr(qup_error(client->c), c.message), nullptr) << qup_error(client->c);
    if (checked) {
      EXPECT_FALSE(Placed());
    }
  }
}

TEST_F(FetchTest, NothingListens) {
  // No server is on the free port; the error must name the address that was tried.
  int port = FreePort();
  auto client = NewClient("http://127.0.0.1:" + std::to_string(port) + kFeedPath, "1.0.0");
  EXPECT_EQ(qup_check(client->c), QUP_ERR_NETWORK);
  EXPECT_NE(strstr(qup_error(client->c), "127.0.0.1"), nullptr) << qup_error(client->c);
}

// The client must follow both redirects, yet report the package URL relative to where the feed was
// finally found (/feed/, not /moved/). Each access-log line holds the status, the Range header in
// quotes ("-" when absent) and the path.
TEST_F(FetchTest, RedirectsAreFollowedForFeedAndPackage) {
  // The feed moved, and the release's packages live on a mirror path.
  StartNginx(
      "    location = /moved/releases.json { return 302 /feed/releases.json; }\n"
      "    location ^~ /feed/stable/1.2.0/ { rewrite ^/feed/(.*)$ /mirror/$1 redirect; }\n");
  // The mirror is a copy of the feed tree, so the redirected package paths exist.
  ASSERT_EQ(RunProgram({"/bin/cp", "-a", Www() + "/feed", Www() + "/mirror"}).exit_code, 0);
  auto client = NewClient(mNginx->Url("/moved/releases.json"), "1.1.0");
  ASSERT_EQ(qup_check(client->c), QUP_OK) << qup_error(client->c);
  // Names resolve against where the feed really is.
  EXPECT_EQ(qup_update_url(client->c), mNginx->Url("/feed/stable/1.2.0/from-1.1.0.qar"));
  ASSERT_EQ(qup_download(client->c), QUP_OK) << qup_error(client->c);
  EXPECT_EQ(ReadFile(UpdateDir() + "/update.qar"), ReadFile(Feed("stable/1.2.0/from-1.1.0.qar")));
  std::string log = mNginx->AccessLog();
  EXPECT_NE(log.find("302 \"-\" /moved/releases.json"), std::string::npos) << log;
  EXPECT_NE(log.find("302 \"-\" /feed/stable/1.2.0/from-1.1.0.qar"), std::string::npos) << log;
  EXPECT_NE(log.find("200 \"-\" /mirror/stable/1.2.0/from-1.1.0.qar"), std::string::npos) << log;
}

// The system's certificates decide: a self-signed server is refused before
// anything is read from it.
TEST_F(FetchTest, HttpsWithAnUntrustedCertificateIsRefused) {
  RunResult cert = RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                               "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", mDir / "key.pem", "-out",
                               mDir / "cert.pem", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                               "subjectAltName=IP:127.0.0.1"});
  ASSERT_EQ(cert.exit_code, 0) << cert.err;
  mNginx.reset(new Nginx(Www(), mDir / "nginx",
                         "    ssl_certificate " + mDir / "cert.pem" + ";\n    ssl_certificate_key " +
                             mDir / "key.pem" + ";\n",
                         true));
  ASSERT_TRUE(mNginx->running());
  auto client = NewClient(mNginx->Url(kFeedPath), "1.0.0");
  EXPECT_EQ(qup_check(client->c), QUP_ERR_NETWORK);
  EXPECT_NE(strstr(qup_error(client->c), "certificate"), nullptr) << qup_error(client->c);
  // An empty access log shows that not even the feed request reached nginx.
  EXPECT_EQ(mNginx->AccessLog(), "");
}

// at: the byte count at which to cancel; seen: the last count reported; calls: how often the
// callback ran.
struct Canceller {
  uint64_t at;
  uint64_t seen = 0;
  int calls = 0;
};

// Returns 1 once done reaches at, which cancels the download. For a 400000-byte package, at is
// 200000 and the first report at or above it stops the transfer. Every report must keep done at or
// below total.
int CancelAt(void* user, uint64_t done, uint64_t total) {
  Canceller* c = static_cast<Canceller*>(user);
  ++c->calls;
  c->seen = done;
  EXPECT_LE(done, total);
  return done >= c->at ? 1 : 0;
}

TEST_F(FetchTest, CancelledHalfWayResumesWithARange) {
  // The rate limit slows the transfer, so progress is reported in many steps before the end.
  StartNginx("    limit_rate 400k;\n");
  // 0.9.0 has no delta, so the complete package of about 400 kB is chosen, large enough to cut
  // half-way.
  auto client = NewClient(mNginx->Url(kFeedPath), "0.9.0");
  ASSERT_EQ(qup_check(client->c), QUP_OK) << qup_error(client->c);
  uint64_t size = qup_update_size(client->c);
  ASSERT_GT(size, 300000u);
  Canceller cancel{size / 2};
  qup_set_progress(client->c, CancelAt, &cancel);
  ASSERT_EQ(qup_download(client->c), QUP_ERR_CANCELLED) << qup_error(client->c);
  EXPECT_NE(strstr(qup_error(client->c), "cancelled"), nullptr) << qup_error(client->c);
  EXPECT_FALSE(Placed());
  // The one file left is the part file, whatever its name; it holds at least the half that was
  // reached, but not the whole package.
  std::vector<std::string> left = Leftovers();
  ASSERT_EQ(left.size(), 1u);
  uint64_t kept = ReadFile(UpdateDir() + "/" + left[0]).size();
  EXPECT_GE(kept, size / 2);
  EXPECT_LT(kept, size);

  // The same client, without the callback, resumes from the part file. The log must show a 206
  // answer to a Range starting exactly at the kept length.
  qup_set_progress(client->c, nullptr, nullptr);
  ASSERT_EQ(qup_download(client->c), QUP_OK) << qup_error(client->c);
  EXPECT_EQ(ReadFile(UpdateDir() + "/update.qar"), ReadFile(Feed("stable/1.2.0/complete.qar")));
  EXPECT_EQ(Leftovers(), std::vector<std::string>{"update.qar"});
  std::string log = mNginx->AccessLog();
  EXPECT_NE(log.find("206 \"bytes=" + std::to_string(kept) + "-\" /feed/stable/1.2.0/complete.qar"),
            std::string::npos)
      << log;
}

// A server that cuts the connection, or stalls, half-way through the body;
// the same download then resumes from nginx.
TEST_F(FetchTest, CutOrStalledTransfersFailAndResume) {
  // The raw server serves both the feed and the package, since the package URL is resolved against
  // the feed's server. It cuts or stalls after half the body, and a fresh client against nginx
  // then resumes from the part file.
  StartNginx();
  const char* rel = "stable/1.2.0/from-1.0.0.qar";
  std::string body = ReadFile(Feed(rel));
  for (bool stall : {false, true}) {
    SCOPED_TRACE(stall ? "stalled" : "cut");
    RemoveTree(UpdateDir());
    RawServer::Route route;
    route.body = body;
    (stall ? route.stall : route.cut) = static_cast<long>(body.size() / 2);
    RawServer::Route feedRoute;
    feedRoute.body = ReadFile(Feed("releases.json"));
    RawServer raw({{kFeedPath, feedRoute}, {std::string("/feed/") + rel, route}});
    auto client = NewClient(raw.Url(kFeedPath), "1.0.0");
    ASSERT_EQ(qup_set_timeouts(client->c, 5, 1), QUP_OK);
    ASSERT_EQ(qup_check(client->c), QUP_OK) << qup_error(client->c);
    ASSERT_EQ(qup_download(client->c), QUP_ERR_NETWORK) << qup_error(client->c);
    EXPECT_NE(strstr(qup_error(client->c), stall ? "timed out" : "after"), nullptr) << qup_error(client->c);
    EXPECT_FALSE(Placed());
    std::vector<std::string> left = Leftovers();
    ASSERT_EQ(left.size(), 1u);
    // The part file holds exactly the first half, byte for byte.
    EXPECT_EQ(ReadFile(UpdateDir() + "/" + left[0]), body.substr(0, body.size() / 2));

    // The same update directory is used, so this download picks up the half already kept.
    auto again = NewClient(mNginx->Url(kFeedPath), "1.0.0");
    ASSERT_EQ(qup_check(again->c), QUP_OK) << qup_error(again->c);
    ASSERT_EQ(qup_download(again->c), QUP_OK) << qup_error(again->c);
    EXPECT_EQ(ReadFile(UpdateDir() + "/update.qar"), body);
  }
  // Checked once after both rounds: the resumed request asks for the bytes from the half onwards.
  EXPECT_NE(mNginx->AccessLog().find("206 \"bytes=" + std::to_string(body.size() / 2) + "-\""),
            std::string::npos);
}

// Large packages, of sizes around multiples of a mebibyte and cut at offsets
// around them: the part file holds exactly the bytes that arrived before the
// cut, and the download resumed from nginx places the whole package.
TEST_F(FetchTest, LargePackagesKeepEveryByteAcrossACutAndResume) {
  StartNginx();
  const size_t kMiB = 1 << 20;
  struct Row {
    const char* name;
    size_t size;
    long cut;  // -1: not cut, downloaded whole from nginx
  };
  const std::vector<Row> rows = {
      {"whole mebibytes, not cut", 2 * kMiB, -1},
      {"odd size, not cut", 3 * kMiB + 4321, -1},
      {"cut a byte before a mebibyte", 3 * kMiB + 5, static_cast<long>(kMiB - 1)},
      {"cut at a mebibyte", 3 * kMiB + 5, static_cast<long>(kMiB)},
      {"cut a byte after a mebibyte", 3 * kMiB + 5, static_cast<long>(kMiB + 1)},
      {"cut at an odd offset", 5 * kMiB + 4321, static_cast<long>(3 * kMiB + 777)},
      {"cut a byte before the end", 2 * kMiB + 1, static_cast<long>(2 * kMiB)},
  };
  // Seeded once, outside the loop, so each row's body continues the sequence instead of repeating
  // the last one.
  uint32_t x = 777;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    RemoveTree(UpdateDir());
    std::string body(r.size, '\0');
    for (char& c : body) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 23);
    }
    WriteFile(Www() + "/large/big.qar", body);
    // sha256sum prints the digest as its first 64 characters.
    RunResult sum = RunProgram({"/usr/bin/sha256sum", Www() + "/large/big.qar"});
    ASSERT_EQ(sum.exit_code, 0) << sum.err;
    std::string feed =
        "{\"schema\": 1, \"channels\": {\"stable\": [{\"version\": \"2.0.0\", \"package\": "
        "{\"file\": \"big.qar\", \"size\": " +
        std::to_string(r.size) + ", \"sha256\": \"" + sum.out.substr(0, 64) + "\"}}]}}\n";
    WriteFile(Www() + "/large/releases.json", feed);
    // A cut of -1 skips the raw server, and the package is fetched whole from nginx.
    if (r.cut >= 0) {
      RawServer::Route route, feedRoute;
      route.body = body;
      route.cut = r.cut;
      feedRoute.body = feed;
      RawServer raw({{"/large/releases.json", feedRoute}, {"/large/big.qar", route}});
      auto client = NewClient(raw.Url("/large/releases.json"), "1.0.0");
      ASSERT_EQ(qup_check(client->c), QUP_OK) << qup_error(client->c);
      ASSERT_EQ(qup_download(client->c), QUP_ERR_NETWORK) << qup_error(client->c);
      EXPECT_FALSE(Placed());
      std::vector<std::string> left = Leftovers();
      ASSERT_EQ(left.size(), 1u);
      // The comparison is written as a bool so that a failure prints only the part file's size,
      // not megabytes of data.
      EXPECT_TRUE(ReadFile(UpdateDir() + "/" + left[0]) ==
                  body.substr(0, static_cast<size_t>(r.cut)))
          << "the part file holds " << ReadFile(UpdateDir() + "/" + left[0]).size() << " bytes";
    }
    auto client = NewClient(mNginx->Url("/large/releases.json"), "1.0.0");
    ASSERT_EQ(qup_check(client->c), QUP_OK) << qup_error(client->c);
    ASSERT_EQ(qup_download(client->c), QUP_OK) << qup_error(client->c);
    EXPECT_TRUE(ReadFile(UpdateDir() + "/update.qar") == body);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{"update.qar"});
    // A cut after at least one byte must be resumed with a Range from exactly the cut offset.
    if (r.cut > 0) {
      std::string log = mNginx->AccessLog();
      EXPECT_NE(log.find("206 \"bytes=" + std::to_string(r.cut) + "-\" /large/big.qar"),
                std::string::npos)
          << log;
    }
  }
}

// A write that fails (the file-size limit) at the first, a later or the last
// write of the package: qup-fetch says so, and neither update.qar nor a part
// file is left.
TEST_F(FetchTest, AFailedWriteLeavesNothing) {
  // The file-size limit on the qup-fetch process makes a write fail with EFBIG at 500000 bytes
  // (inside the first mebibyte), at 1.5 MiB, or 4000 bytes before the end of a package of one
  // mebibyte and 5000 bytes.
  StartNginx();
  const long kMiB = 1 << 20;
  struct Row {
    const char* name;
    size_t size;
    long limit;
  };
  const std::vector<Row> rows = {
      {"the first mebibyte", 3 * kMiB, 500000},
      {"a later mebibyte", 3 * kMiB, kMiB + kMiB / 2},
      {"the last bytes", kMiB + 5000, kMiB + 1000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    RemoveTree(UpdateDir());
    WriteFile(Www() + "/large/big.qar", std::string(r.size, 'q'));
    RunResult sum = RunProgram({"/usr/bin/sha256sum", Www() + "/large/big.qar"});
    ASSERT_EQ(sum.exit_code, 0) << sum.err;
    WriteFile(Www() + "/large/releases.json",
              "{\"schema\": 1, \"channels\": {\"stable\": [{\"version\": \"2.0.0\", \"package\": "
              "{\"file\": \"big.qar\", \"size\": " +
                  std::to_string(r.size) + ", \"sha256\": \"" + sum.out.substr(0, 64) +
                  "\"}}]}}\n");
    RunOptions options;
    options.file_size_limit = r.limit;
    RunResult got = RunProgram({QUP_FETCH_PATH, "--feed", mNginx->Url("/large/releases.json"),
                                "--current", "1.0.0", "--update-dir", UpdateDir(), "-q"},
                               options);
    // Exit code 1 is a failure; the message must name the failed write and the system's text for
    // EFBIG, and the update directory must be left empty.
    EXPECT_EQ(got.exit_code, 1) << got.err;
    EXPECT_NE(got.err.find("cannot write"), std::string::npos) << got.err;
    EXPECT_NE(got.err.find(strerror(EFBIG)), std::string::npos) << got.err;
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  }
}

// The unsigned feed lists no signatures, so once a public-key file is set the download fails with
// QUP_ERR_SIGNATURE and nothing is placed.
TEST_F(FetchTest, AKeyDemandsASignature) {
  StartNginx();
  WriteFile(mDir / "key.pub", "untrusted comment: minisign public key 0\nRWQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n");
  auto client = NewClient(mNginx->Url(kFeedPath), "1.0.0");
  ASSERT_EQ(qup_set_public_key_file(client->c, (mDir / "key.pub").c_str()), QUP_OK);
  ASSERT_EQ(qup_check(client->c), QUP_OK) << qup_error(client->c);
  EXPECT_EQ(qup_download(client->c), QUP_ERR_SIGNATURE);
  EXPECT_NE(strstr(qup_error(client->c), "no signature"), nullptr) << qup_error(client->c);
  EXPECT_FALSE(Placed());
}

// The digest as coreutils computes it.
std::string Sha256OfFile(const std::string& path) {
  // The first 64 characters of sha256sum's output are the hexadecimal digest.
  RunResult r = RunProgram({"/usr/bin/sha256sum", path});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out.substr(0, 64);
}

struct SignatureCase {
  const char* name;
  // Changes the served copy of the signed feed; the key file is the vendor's
  // public key unless it changes that too.
  std::function<void(FetchTest*, std::string* keyFile)> setUp;
  qup_result result;
  const char* message;  // a part of qup_error
};

// With a public key, the package must be signed by it: every way it is not
// fails the download with QUP_ERR_SIGNATURE and the reason, and nothing (no
// package, no signature) is left in the update directory.
TEST_F(FetchTest, SignaturesAreCheckedBeforeAnythingIsPlaced) {
  StartNginx();
  // The delta to 1.1.0 from 1.0.0, the package that the signed feed offers to a client at 1.0.0.
  const std::string rel = "stable/1.1.0/from-1.0.0.qar";
  // Re-signs the served package in place. The key is captured by reference; sVendor and sOther are
  // static, so they outlive the lambdas.
  auto sign = [rel](const MinisignKeyFiles& key, bool legacy, const std::string& comment) {
    return [rel, &key, legacy, comment](FetchTest* t, std::string*) {
      std::string package = t->Www() + "/signed/" + rel;
      MinisignSign(key, package, package + ".minisig", comment, legacy);
    };
  };
  // Replaces one line of the served signature file, counted from 0: the cases use 1 for the
  // signature line and 2 for the trusted comment. The newline at the end of the line is kept.
  auto editSignature = [rel](size_t line, std::function<void(std::string*)> change) {
    return [rel, line, change](FetchTest* t, std::string*) {
      std::string path = t->Www() + "/signed/" + rel + ".minisig";
      std::string text = ReadFile(path);
      size_t start = 0;
      for (size_t i = 0; i < line; ++i) start = text.find('\n', start) + 1;
      std::string one = text.substr(start, text.find('\n', start) - start);
      change(&one);
      text.replace(start, text.find('\n', start) - start, one);
      WriteFile(path, text);
    };
  };
  // Changing the package together with the feed's digest gets past the checksum, so only the
  // signature can fail. Changing the trusted comment breaks the global signature. Both key-file
  // cases point outside www, to files nginx does not serve.
  const std::vector<SignatureCase> cases = {
      {"signed by the trusted key", nullptr, QUP_OK, ""},
      {"legacy signature by the trusted key", sign(sVendor, true, "legacy"), QUP_OK, ""},
      {"signed by another key", sign(sOther, false, "other"), QUP_ERR_SIGNATURE, "which is not trusted"},
      {"signature missing on the server",
       [rel](FetchTest* t, std::string*) { unlink((t->Www() + "/signed/" + rel + ".minisig").c_str()); },
       QUP_ERR_SIGNATURE, "HTTP 404"},
      {"feed lists no signature",
       [](FetchTest* t, std::string*) {
         std::string path = t->Www() + "/signed/releases.json";
         std::string feed = ReadFile(path);
         // Each pass removes the first remaining signature member, so the loop ends when none is
         // left. at + 12 lands just past the colon after the quoted key, and the two finds that
         // follow give the value's opening and then its closing quote.
         for (size_t at; (at = feed.find("\"signature\"")) != std::string::npos;) {
           // "signature": "NAME", and the comma before it
           size_t end = feed.find('"', feed.find('"', at + 12) + 1) + 1;
           size_t comma = feed.rfind(',', at);
           feed.erase(comma, end - comma);
         }
         WriteFile(path, feed);
       },
       QUP_ERR_SIGNATURE, "the feed has no signature"},
      {"package changed, and the feed's digest with it",
       [rel](FetchTest* t, std::string*) {
         std::string path = t->Www() + "/signed/" + rel;
         std::string data = ReadFile(path);
         // The old digest is taken before the change, so that its text in the feed can be found
         // and replaced by the new one.
         const std::string before = Sha256OfFile(path);
         data[data.size() / 3] ^= 0x08;
         WriteFile(path, data);
         std::string feedPath = t->Www() + "/signed/releases.json";
         std::string feed = ReadFile(feedPath);
         size_t at = feed.find(before);
         ASSERT_NE(at, std::string::npos);
         feed.replace(at, before.size(), Sha256OfFile(path));
         WriteFile(feedPath, feed);
       },
       QUP_ERR_SIGNATURE, "does not verify"},
      {"trusted comment changed",
       editSignature(2, [](std::string* line) { *line = "trusted comment: something else"; }),
       QUP_ERR_SIGNATURE, "global signature does not verify"},
      {"signature line changed",
       editSignature(1, [](std::string* line) { (*line)[40] = (*line)[40] == 'A' ? 'B' : 'A'; }),
       QUP_ERR_SIGNATURE, "does not verify"},
      {"signature cut", editSignature(1, [](std::string* line) { line->resize(20); }), QUP_ERR_SIGNATURE,
       "malformed signature"},
      {"key file malformed",
       [](FetchTest* t, std::string* keyFile) {
         *keyFile = t->Www() + "/../bad.pub";
         WriteFile(*keyFile, "untrusted comment: minisign public key\nnot base64\n");
       },
       QUP_ERR_SIGNATURE, "not usable"},
      {"key file missing", [](FetchTest* t, std::string* keyFile) { *keyFile = t->Www() + "/../none.pub"; },
       QUP_ERR_SIGNATURE, "cannot open the public key file"},
  };
  for (const SignatureCase& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveTree(Www());
    ASSERT_EQ(RunProgram({"/bin/cp", "-a", *sPristine / "www", Www()}).exit_code, 0);
    RemoveTree(UpdateDir());
    // Stale package and signature files: a failed download must remove both, and a success must
    // replace both.
    WriteFile(UpdateDir() + "/update.qar", "an older package");
    WriteFile(UpdateDir() + "/update.qar.minisig", "an older signature");
    std::string keyFile = sVendor.pub;
    if (c.setUp) c.setUp(this, &keyFile);
    auto client = NewClient(mNginx->Url(kSignedFeedPath), "1.0.0");
    ASSERT_EQ(qup_set_public_key_file(client->c, keyFile.c_str()), QUP_OK);
    ASSERT_EQ(qup_check(client->c), QUP_OK) << qup_error(client->c);
    // Confirms that every case acts on the package the setUp changed.
    ASSERT_EQ(qup_update_url(client->c), mNginx->Url("/signed/" + rel));
    qup_result r = qup_download(client->c);
    EXPECT_EQ(r, c.result) << qup_result_name(r) << ": " << qup_error(client->c);
    EXPECT_NE(strstr(qup_error(client->c), c.message), nullptr) << qup_error(client->c);
    if (c.result == QUP_OK) {
      EXPECT_EQ(ReadFile(UpdateDir() + "/update.qar"), ReadFile(Www() + "/signed/" + rel));
      EXPECT_EQ(ReadFile(UpdateDir() + "/update.qar.minisig"), ReadFile(Www() + "/signed/" + rel + ".minisig"));
      EXPECT_EQ(Leftovers(), (std::vector<std::string>{"update.qar", "update.qar.minisig"}));
      // An independent minisign check of the placed pair, apart from the client's own check.
      RunResult v = MinisignVerify(sVendor.pub, UpdateDir() + "/update.qar", UpdateDir() + "/update.qar.minisig");
      EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
    } else {
      EXPECT_FALSE(Placed());
      EXPECT_FALSE(Exists(UpdateDir() + "/update.qar.minisig"));
    }
  }
}

// qup-fetch --public-key: the reason on standard error and exit 1, or the
// version and exit 0; a package is placed only in that case.
TEST_F(FetchTest, QupFetchChecksTheSignature) {
  StartNginx();
  struct Row {
    std::string key;
    int exit_code;
    std::string err;
  };
  // The untrusted key must give exit 1 and nothing placed; the vendor's key gives exit 0 and
  // prints the version found.
  const std::vector<Row> rows = {{sOther.pub, 1, "which is not trusted"}, {sVendor.pub, 0, ""}};
  for (const Row& r : rows) {
    RemoveTree(UpdateDir());
    RunResult got = RunProgram({QUP_FETCH_PATH, "--feed", mNginx->Url(kSignedFeedPath), "--current", "1.0.0",
                                "--update-dir", UpdateDir(), "--public-key", r.key, "-q"});
    EXPECT_EQ(got.exit_code, r.exit_code) << r.key << ": " << got.err;
    EXPECT_NE(got.err.find(r.err), std::string::npos) << got.err;
    EXPECT_EQ(got.out, r.exit_code == 0 ? "1.1.0\n" : "");
    EXPECT_EQ(Placed(), r.exit_code == 0);
    EXPECT_EQ(Exists(UpdateDir() + "/update.qar.minisig"), r.exit_code == 0);
  }
}

// The feed URL is never fetched. Missing or empty status gives QUP_OK and code -1, "succeeded"
// gives 0, and "failed: N" gives N. Anything else, including "succeeded" without its newline,
// gives QUP_ERR_FILE and -1.
TEST_F(FetchTest, LastOutcomeReadsTheStatusFile) {
  auto client = NewClient("http://127.0.0.1:1/x.json", "1.0.0");
  struct Row {
    const char* content;  // null: no status file
    qup_result result;
    int code;
  };
  const Row rows[] = {{nullptr, QUP_OK, -1},        {"", QUP_OK, -1},          {"succeeded\n", QUP_OK, 0},
                      {"failed: 9\n", QUP_OK, 9},   {"failed: 6\n", QUP_OK, 6}, {"failed: x\n", QUP_ERR_FILE, -1},
                      {"succeeded", QUP_ERR_FILE, -1}, {"garbage", QUP_ERR_FILE, -1}};
  for (const Row& r : rows) {
    RemoveTree(UpdateDir());
    // The directory exists in every row, so only the status file varies.
    mkdir(UpdateDir().c_str(), 0755);
    if (r.content) WriteFile(UpdateDir() + "/update.status", r.content);
    // Preset to a value no row expects, so every row shows that the code is written.
    int code = 99;
    EXPECT_EQ(qup_last_outcome(client->c, &code), r.result) << (r.content ? r.content : "(none)");
    EXPECT_EQ(code, r.code) << (r.content ? r.content : "(none)");
  }
}

// The command: exit codes, output, and the whole road with the real updater.
TEST_F(FetchTest, QupFetchExitCodes) {
  StartNginx();
  struct Row {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;  // a part of standard error
  };
  const std::string feed = mNginx->Url(kFeedPath);
  const std::string dir = UpdateDir();
  // Exit codes: 0 for a package placed (or a status printed), 3 for nothing newer, 1 for a
  // failure, 2 for wrong usage.
  const std::vector<Row> rows = {
      {{"--feed", feed, "--current", "1.0.0", "--update-dir", dir}, 0, "1.2.0\n", "delta from 1.0.0"},
      {{"--feed", feed, "--current", "1.2.0", "--update-dir", dir}, 3, "", "nothing newer"},
      {{"--feed", feed, "--current", "1.2.0", "--update-dir", dir, "--channel", "beta"}, 0, "2.0.0-beta.1\n",
       "complete package"},
      {{"--feed", mNginx->Url("/none.json"), "--current", "1.0.0", "--update-dir", dir}, 1, "", "HTTP 404"},
      {{"--feed", feed, "--current", "1.0.0", "--update-dir", dir, "--channel", "nightly"}, 1, "",
       "no channel \"nightly\""},
      {{"--feed", feed, "--current", "1.0.0"}, 2, "", "--update-dir DIR is required"},
      {{"--feed", feed, "--update-dir", dir}, 2, "", "--current VERSION is required"},
      {{"--feed", feed, "--current", "1.0.0", "--update-dir", dir, "--start", "/bin/true"}, 2, "",
       "--start needs the command"},
      {{"--status", "--update-dir", dir}, 0, "none\n", ""},
  };
  for (const Row& r : rows) {
    RemoveTree(dir);
    std::vector<std::string> argv = {QUP_FETCH_PATH};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    RunResult got = RunProgram(argv);
    // Labels a row by its fourth argument, the current version in most rows, or by the first when
    // there are too few.
    std::string what = r.args.size() > 3 ? r.args[3] : r.args[0];
    EXPECT_EQ(got.exit_code, r.exit_code) << what << "\n" << got.err;
    EXPECT_EQ(got.out, r.out) << what;
    EXPECT_NE(got.err.find(r.err), std::string::npos) << what << ": " << got.err;
    // Only a successful fetch places a package; the --status row exits 0 without placing one.
    EXPECT_EQ(Placed(), r.exit_code == 0 && r.out != "none\n") << what;
  }
}

TEST_F(FetchTest, QupFetchStartsTheUpdaterWhichInstallsTheRelease) {
  StartNginx();
  std::string app = mDir / "app";
  // The installation starts as release 1, so the updater must apply the delta from 1.0.0 to reach
  // 1.2.0.
  ASSERT_EQ(RunProgram({"/bin/cp", "-a", *sPristine / "r1", app}).exit_code, 0);
  std::string marker = mDir / "relaunched";
  // The script stands for release 1 of the application: it runs qup-fetch
  // and exits, and the updater waits for it, then starts the command.
  std::string script = std::string("cd '") + app + "' && '" + QUP_FETCH_PATH + "' --feed '" +
                       mNginx->Url(kFeedPath) + "' --current 1.0.0 --update-dir '" + UpdateDir() +
                       "' --start '" + QUP_UPDATER_PATH + "' -- /bin/sh -c 'bin/app > \"" + marker +
                       "\"'";
  RunOptions options;
  options.unset_env = {"DISPLAY"};
  RunResult r = RunProgram({"/bin/sh", "-c", script}, options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "1.2.0\n");
  // The updater runs after the script has exited; the test waits up to 600 times 50 ms, 30
  // seconds, for the relaunched release to write the marker.
  for (int i = 0; i < 600 && ReadFile(marker).empty(); ++i) usleep(50000);
  EXPECT_EQ(ReadFile(marker), "release 3\n");
  EXPECT_EQ(ReadFile(UpdateDir() + "/update.status"), "succeeded\n") << ReadFile(UpdateDir() + "/update.log");
  EXPECT_EQ(ReadFile(app + "/share/more.txt"), "new in release 3\n");
  // The library must equal r3's, so both changed regions came through the delta intact.
  EXPECT_EQ(ReadFile(app + "/lib/libapp.so"), ReadFile(*sPristine / "r3/lib/libapp.so"));
  RunResult status = RunProgram({QUP_FETCH_PATH, "--status", "--update-dir", UpdateDir()});
  EXPECT_EQ(status.out, "succeeded\n");
}

}  // namespace
}  // namespace qup_test
