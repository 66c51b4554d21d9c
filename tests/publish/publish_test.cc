// End-to-end tests of qup-publish: the real command fills a feed directory;
// the feed is read back, its digests recomputed, and every package it lists
// is applied by the real updater (through qup-make --verify).
#include <sodium.h>
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libqup/feed.h"
#include "testutil.h"

namespace qup_test {
namespace {

// Lower-case hex of the SHA-256 digest, 64 characters, with the high nibble of each byte first
// (0xa5 gives "a5"), the form that ExpectListed compares with FeedFile::sha256.
std::string Sha256Hex(const std::string& data) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char b : d) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

// Every file below root with its bytes, by relative path.
void Files(const std::string& root, const std::string& rel, std::map<std::string, std::string>* out) {
  // Recurses only into entries that lstat reports as directories, so a symbolic link to a
  // directory is never descended into; every other entry is read with ReadFile. A failed ASSERT
  // returns from this call only, leaving out partly filled.
  for (const std::string& name : ListDir(rel.empty() ? root : root + "/" + rel)) {
    std::string child = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    ASSERT_EQ(lstat((root + "/" + child).c_str(), &st), 0);
    if (S_ISDIR(st.st_mode)) {
      Files(root, child, out);
    } else {
      (*out)[child] = ReadFile(root + "/" + child);
    }
  }
}

class PublishTest : public ::testing::Test {
 protected:
  // Sha256Hex needs libsodium initialised; sodium_init gives 1 when it is already done and -1 on
  // failure, hence >= 0.
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }

  // Three releases: the second changes a text file and a binary, the third
  // adds a file and removes one.
  void MakeReleases() {
    // Bytes that do not compress, like machine code: on a pattern bzip2 folds
    // to a few hundred bytes a complete package costs about what a delta does.
    std::string bin(60000, '\0');
    // A fixed seed and a linear congruential step, keeping only the top byte of each state, so
    // every run makes the same bin and two feeds published from these trees can be compared byte
    // for byte.
    uint32_t state = 12345;
    for (size_t i = 0; i < bin.size(); ++i) {
      state = state * 1664525u + 1013904223u;
      bin[i] = static_cast<char>(state >> 24);
    }
    WriteFile(mDir / "r1/bin/app", "#!/bin/sh\necho 1\n", 0755);
    WriteFile(mDir / "r1/lib/libx.so", bin, 0755);
    WriteFile(mDir / "r1/share/old.txt", "going away\n");
    // cp -a keeps the modes, so r2 starts as an exact copy of r1 before its own edits.
    RunProgram({"/bin/cp", "-a", mDir / "r1", mDir / "r2"});
    WriteFile(mDir / "r2/bin/app", "#!/bin/sh\necho 2\n", 0755);
    // Eight bytes are replaced in place: the size stays 60000 and only this span differs from r1's
    // libx.so, which a delta can carry in few bytes.
    bin.replace(5000, 8, "CHANGED!");
    WriteFile(mDir / "r2/lib/libx.so", bin, 0755);
    RunProgram({"/bin/cp", "-a", mDir / "r2", mDir / "r3"});
    WriteFile(mDir / "r3/share/new.txt", "brand new\n");
    unlink((mDir / "r3/share/old.txt").c_str());
    // The r2 change at 5000 stays in bin, so r3's libx.so differs from r1's at two spans and from
    // r2's at one.
    bin.replace(45000, 8, "AGAIN!!!");
    WriteFile(mDir / "r3/lib/libx.so", bin, 0755);
  }

  RunResult Publish(const std::string& feed, const std::string& version, const std::string& tree,
                    std::vector<std::string> extra = {}) {
    // A fixed --date makes the feed repeatable and is the date the tests expect on every release;
    // extra options are appended after these.
    std::vector<std::string> args = {QUP_PUBLISH_PATH, "--feed", feed, "--version", version,
                                     "--to", tree, "--date", "2026-03-04", "-q"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = RunProgram(args);
    // Only a timeout is checked here; the exit code is left to the callers, since some of them
    // expect a failure.
    EXPECT_FALSE(r.timed_out);
    return r;
  }

  void PublishThree(const std::string& feed) {
    // Published oldest first: each version must be newer than the feed's latest, as the refusal
    // cases show.
    for (auto v : {std::make_pair("1.0.0", "r1"), std::make_pair("1.1.0", "r2"), std::make_pair("1.2.0", "r3")}) {
      RunResult r = Publish(feed, v.first, mDir / v.second);
      ASSERT_EQ(r.exit_code, 0) << v.first << ": " << r.err;
    }
  }

  static Feed ReadFeed(const std::string& dir) {
    std::string text = ReadFile(dir + "/releases.json");
    Feed feed;
    std::string error;
    // On a parse failure the error and the whole file are printed; the feed is returned anyway.
    EXPECT_TRUE(ParseFeed(text.data(), text.size(), &feed, &error)) << error << "\n" << text;
    return feed;
  }

  // The file exists with the size and digest that the feed gives.
  static void ExpectListed(const std::string& dir, const FeedFile& f) {
    bool ok = false;
    // The ok flag tells a missing file apart from an empty one.
    std::string data = ReadFile(dir + "/" + f.file, &ok);
    ASSERT_TRUE(ok) << f.file;
    EXPECT_EQ(data.size(), f.size) << f.file;
    EXPECT_EQ(Sha256Hex(data), f.sha256) << f.file;
  }

  void ExpectApplies(const std::string& package, const std::string& from, const std::string& to) {
    std::vector<std::string> args = {QUP_MAKE_PATH, "--verify", package, "--to", to,
                                     "--updater", QUP_UPDATER_PATH};
    // An empty from leaves out --from, so a complete package is applied onto no earlier tree.
    if (!from.empty()) args.insert(args.end(), {"--from", from});
    RunResult r = RunProgram(args);
    EXPECT_EQ(r.exit_code, 0) << package << " from " << (from.empty() ? "nothing" : from) << " to " << to
                              << "\n" << r.out << r.err;
  }

  ScratchDir mDir;
};

TEST_F(PublishTest, ThreeReleasesInARowGiveTheExpectedDeltas) {
  MakeReleases();
  std::string feedDir = mDir / "feed";
  PublishThree(feedDir);
  Feed feed = ReadFeed(feedDir);
  EXPECT_EQ(feed.schema, kFeedSchema);
  ASSERT_EQ(feed.channels.size(), 1u);
  const FeedChannel& c = feed.channels[0];
  EXPECT_EQ(c.name, "stable");
  ASSERT_EQ(c.releases.size(), 3u);
  const std::map<std::string, std::string> trees = {{"1.0.0", mDir / "r1"}, {"1.1.0", mDir / "r2"},
                                                    {"1.2.0", mDir / "r3"}};
  // Releases come newest first, and so do each release's delta sources: 1.2.0 from 1.1.0 and
  // 1.0.0, 1.1.0 from 1.0.0, 1.0.0 from none.
  const std::vector<std::string> order = {"1.2.0", "1.1.0", "1.0.0"};
  const std::vector<std::vector<std::string>> deltaFroms = {{"1.1.0", "1.0.0"}, {"1.0.0"}, {}};
  for (size_t i = 0; i < 3; ++i) {
    const FeedRelease& r = c.releases[i];
    EXPECT_EQ(r.version, order[i]);
    EXPECT_EQ(r.date, "2026-03-04");
    ExpectListed(feedDir, r.package);
    // Every complete package, applied onto nothing, must rebuild its own tree.
    ExpectApplies(feedDir + "/" + r.package.file, "", trees.at(r.version));
    std::vector<std::string> froms;
    for (const FeedDelta& d : r.deltas) {
      froms.push_back(d.from);
      ExpectListed(feedDir, d);
      // A delta must be smaller than its complete package; this holds only because libx.so does
      // not compress (see MakeReleases).
      EXPECT_LT(d.size, r.package.size) << d.file;
      ExpectApplies(feedDir + "/" + d.file, trees.at(d.from), trees.at(r.version));
    }
    EXPECT_EQ(froms, deltaFroms[i]) << r.version;
  }
}

TEST_F(PublishTest, DeltaCountAndChannelsAreHonoured) {
  MakeReleases();
  std::string feedDir = mDir / "feed";
  ASSERT_EQ(Publish(feedDir, "1.0.0", mDir / "r1").exit_code, 0);
  ASSERT_EQ(Publish(feedDir, "1.1.0", mDir / "r2").exit_code, 0);
  // A beta channel of its own: its first release has no delta, even though
  // the stable channel holds older releases.
  RunResult beta = Publish(feedDir, "2.0.0-beta.1", mDir / "r3", {"--channel", "beta"});
  ASSERT_EQ(beta.exit_code, 0) << beta.err;
  // --deltas 1 keeps only the delta from the newest earlier stable release, 1.1.0; the beta
  // release in its own channel is not a source.
  RunResult one = Publish(feedDir, "1.2.0", mDir / "r3", {"--deltas", "1", "--notes", "https://example.org/n"});
  ASSERT_EQ(one.exit_code, 0) << one.err;
  Feed feed = ReadFeed(feedDir);
  ASSERT_EQ(feed.channels.size(), 2u);
  const FeedChannel* stable = FindChannel(feed, "stable");
  const FeedChannel* betaChannel = FindChannel(feed, "beta");
  ASSERT_TRUE(stable && betaChannel);
  ASSERT_EQ(betaChannel->releases.size(), 1u);
  EXPECT_TRUE(betaChannel->releases[0].deltas.empty());
  EXPECT_EQ(betaChannel->releases[0].package.file, "beta/2.0.0-beta.1/complete.qar");
  // 1.2.0 was accepted after 2.0.0-beta.1 since versions are compared within a channel; stable
  // holds three releases, newest first.
  ASSERT_EQ(stable->releases.size(), 3u);
  ASSERT_EQ(stable->releases[0].deltas.size(), 1u);
  EXPECT_EQ(stable->releases[0].deltas[0].from, "1.1.0");
  EXPECT_EQ(stable->releases[0].notes, "https://example.org/n");
  // --deltas 0: the complete package only.
  RunResult none = Publish(feedDir, "1.3.0", mDir / "r1", {"--deltas", "0"});
  ASSERT_EQ(none.exit_code, 0) << none.err;
  // Index 0 is the newest stable release, 1.3.0.
  EXPECT_TRUE(FindChannel(ReadFeed(feedDir), "stable")->releases[0].deltas.empty());
}

TEST_F(PublishTest, SameInputGivesTheSameBytes) {
  MakeReleases();
  // Two separate feeds from the same three trees; the fixed date and the seeded content make them
  // comparable file by file.
  PublishThree(mDir / "a");
  PublishThree(mDir / "b");
  std::map<std::string, std::string> a, b;
  Files(mDir / "a", "", &a);
  Files(mDir / "b", "", &b);
  EXPECT_EQ(a.size(), 7u);  // the feed, three complete packages, three deltas
  // The whole maps are compared: the same relative paths with identical bytes, packages included.
  EXPECT_TRUE(a == b);
}

TEST_F(PublishTest, AReleaseWithTheSameFilesGetsNoDelta) {
  MakeReleases();
  std::string feedDir = mDir / "feed";
  ASSERT_EQ(Publish(feedDir, "1.0.0", mDir / "r1").exit_code, 0);
  // Run directly rather than through Publish, so without -q and --date, and the note about the
  // skipped delta is looked for on stdout.
  RunResult r = RunProgram({QUP_PUBLISH_PATH, "--feed", feedDir, "--version", "1.0.1", "--to", mDir / "r1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("no delta from 1.0.0"), std::string::npos) << r.out;
  Feed feed = ReadFeed(feedDir);
  // 1.0.1 is built from the same files as 1.0.0, so it gets no delta but is still published as the
  // newest release.
  EXPECT_TRUE(feed.channels[0].releases[0].deltas.empty());
  EXPECT_EQ(feed.channels[0].releases[0].version, "1.0.1");
}

// One refused publish: its arguments, a piece of the expected stderr, the exit status (1 for
// refused input, 2 for usage errors in the cases below) and an optional damage step.
struct Refusal {
  const char* name;
  std::vector<std::string> args;  // after --feed FEED; "@" stands for the scratch directory
  std::string message;
  int exit_code;
  // Run on the feed directory before the attempt.
  void (*damage)(const std::string& feedDir);
};

TEST_F(PublishTest, RefusalsLeaveTheFeedAsItWas) {
  MakeReleases();
  const std::vector<Refusal> cases = {
      {"same version", {"--version", "1.1.0", "--to", "@/r3"}, "not newer than 1.1.0", 1, nullptr},
      {"older version", {"--version", "1.0.5", "--to", "@/r3"}, "not newer than 1.1.0", 1, nullptr},
      {"pre-release of the latest", {"--version", "1.1.0-rc.1", "--to", "@/r3"}, "not newer than 1.1.0", 1, nullptr},
      {"same precedence, other build", {"--version", "1.1.0+b2", "--to", "@/r3"}, "not newer than 1.1.0", 1, nullptr},
      {"not a version", {"--version", "1.2", "--to", "@/r3"}, "is not a version", 1, nullptr},
      {"bad channel", {"--version", "1.2.0", "--to", "@/r3", "--channel", "a/b"}, "not a channel name", 1, nullptr},
      {"no release tree", {"--version", "1.2.0", "--to", "@/missing"}, "not a directory", 1, nullptr},
      {"bad date", {"--version", "1.2.0", "--to", "@/r3", "--date", "2026-13-01"}, "not a date", 1, nullptr},
      {"changed old package", {"--version", "1.2.0", "--to", "@/r3"}, "not the package that the feed lists", 1,
       [](const std::string& feedDir) {
         // Flips one bit halfway into a published package; the size is unchanged, so only the
         // digest can reveal it.
         std::string p = feedDir + "/stable/1.0.0/complete.qar";
         std::string data = ReadFile(p);
         data[data.size() / 2] ^= 1;
         WriteFile(p, data);
       }},
      {"missing old package", {"--version", "1.2.0", "--to", "@/r3"}, "cannot open", 1,
       [](const std::string& feedDir) { unlink((feedDir + "/stable/1.1.0/complete.qar").c_str()); }},
      {"malformed feed", {"--version", "1.2.0", "--to", "@/r3"}, "releases.json: not valid JSON", 1,
       [](const std::string& feedDir) { WriteFile(feedDir + "/releases.json", "{\"schema\":1,"); }},
      {"release with a symbolic link", {"--version", "1.2.0", "--to", "@/withlink"}, "symbolic link", 1, nullptr},
      {"missing --to", {"--version", "1.2.0"}, "--to RELEASE_DIR is required", 2, nullptr},
      {"deltas out of range", {"--version", "1.2.0", "--to", "@/r3", "--deltas", "101"}, "--deltas wants", 2, nullptr},
  };
  // withlink is r3 with a symbolic link added, made once for the symbolic-link case.
  RunProgram({"/bin/cp", "-a", mDir / "r3", mDir / "withlink"});
  ASSERT_EQ(symlink("bin/app", (mDir / "withlink/link").c_str()), 0);
  for (const Refusal& c : cases) {
    // Each case gets a fresh feed-N named by its index and built with 1.0.0 and 1.1.0, so no
    // damage carries over to the next case.
    std::string feedDir = mDir / (std::string("feed-") + std::to_string(&c - cases.data()));
    ASSERT_EQ(Publish(feedDir, "1.0.0", mDir / "r1").exit_code, 0);
    ASSERT_EQ(Publish(feedDir, "1.1.0", mDir / "r2").exit_code, 0);
    if (c.damage) c.damage(feedDir);
    std::map<std::string, std::string> before, after;
    // The snapshot is taken after the damage, so any file the refused run adds, removes or
    // rewrites breaks before == after.
    Files(feedDir, "", &before);
    std::vector<std::string> args = {QUP_PUBLISH_PATH, "--feed", feedDir};
    // Only a leading '@' is replaced: "@/r3" becomes the scratch path followed by "/r3".
    for (std::string a : c.args) args.push_back(a[0] == '@' ? mDir.path() + a.substr(1) : a);
    RunResult r = RunProgram(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    Files(feedDir, "", &after);
    EXPECT_TRUE(before == after) << c.name << ": the feed directory changed";
  }
}

}  // namespace
}  // namespace qup_test
