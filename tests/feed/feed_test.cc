// The feed format and the order of versions, as the client and qup-publish
// share them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libqup/feed.h"
#include "libqup/semver.h"

namespace {

// Each version has lower precedence than the next one in the list.
TEST(Versions, AscendingChainsCompareInOrder) {
  // Each inner list is strictly ascending. The lists cover numeric rather than textual order of
  // parts ("9.0.0" before "10.0.0"), a pre-release below its release, numeric identifiers below
  // alphanumeric ones ("1.0.0-10" before "1.0.0-a"), and a shorter identifier list below a longer
  // one with the same start. The last list reaches the largest value that fits in 64 unsigned
  // bits.
  const std::vector<std::vector<std::string>> chains = {
      {"0.0.1", "0.1.0", "1.0.0", "2.0.0", "2.1.0", "2.1.1", "9.0.0", "10.0.0", "10.0.10"},
      {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
       "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0"},
      {"1.0.0-1", "1.0.0-2", "1.0.0-10", "1.0.0-a", "1.0.0-a.1", "1.0.0-b"},
      {"18446744073709551614.0.0", "18446744073709551615.0.0"},
  };
  // Every ordered pair is compared, including each version with itself, so both directions and
  // equality are checked. For example, i = 0 and j = 2 must give -1, and i = 2 and j = 0 must give
  // 1.
  for (const auto& chain : chains) {
    for (size_t i = 0; i < chain.size(); ++i) {
      for (size_t j = 0; j < chain.size(); ++j) {
        Version a, b;
        ASSERT_TRUE(ParseVersion(chain[i], &a)) << chain[i];
        ASSERT_TRUE(ParseVersion(chain[j], &b)) << chain[j];
        int want = i < j ? -1 : i > j ? 1 : 0;
        EXPECT_EQ(CompareVersions(a, b), want) << chain[i] << " vs " << chain[j];
      }
    }
  }
}

// Text after '+' is ignored by CompareVersions, but ParseVersion keeps it, without the '+', in the
// build field.
TEST(Versions, BuildMetadataDoesNotCount) {
  Version a, b, c;
  ASSERT_TRUE(ParseVersion("1.2.3+build.5", &a));
  ASSERT_TRUE(ParseVersion("1.2.3+other", &b));
  ASSERT_TRUE(ParseVersion("1.2.3", &c));
  EXPECT_EQ(CompareVersions(a, b), 0);
  EXPECT_EQ(CompareVersions(a, c), 0);
  EXPECT_EQ(a.build, "build.5");
}

TEST(Versions, MalformedAreRefused) {
  // Each entry breaks one rule: a missing or extra part, a leading zero, a prefix or surrounding
  // space, an empty identifier, a character outside the allowed set, a sign, a core part one past
  // the 64-bit maximum used in the ascending lists, or path characters. ParseVersion and IsVersion
  // must both refuse every entry.
  const char* bad[] = {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.01.0", "1.0.01", "v1.0.0", "1.0.0-",
                       "1.0.0+", "1.0.0-01", "1.0.0-a..b", "1.0.0-a.", "1.0.0+a..b", " 1.0.0",
                       "1.0.0 ", "1.0.0-a b", "1.0.0-\xc3\xa9", "-1.0.0", "1.-1.0", "1.0.x",
                       "18446744073709551616.0.0", "1..0", "1.0.0/../x"};
  for (const char* text : bad) {
    Version v;
    EXPECT_FALSE(ParseVersion(text, &v)) << "\"" << text << "\"";
    EXPECT_FALSE(IsVersion(text)) << "\"" << text << "\"";
  }
}

// Two channels, each listing its releases newest first. Only 1.1.0 has a delta and a signature
// file; 1.0.0 has an empty signature and notes with a quote and a newline, so that escaping is
// exercised. The beta release copies 1.0.0 and changes only its version.
Feed SampleFeed() {
  Feed feed;
  FeedChannel stable;
  stable.name = "stable";
  FeedRelease r2;
  r2.version = "1.1.0";
  r2.date = "2026-02-03";
  r2.notes = "https://example.org/notes/1.1.0";
  r2.package = {"stable/1.1.0/complete.qar", 1234, std::string(64, 'a'), "stable/1.1.0/complete.qar.minisig"};
  FeedDelta d;
  d.from = "1.0.0";
  d.file = "stable/1.1.0/from-1.0.0.qar";
  d.size = 77;
  d.sha256 = std::string(64, 'b');
  r2.deltas.push_back(d);
  FeedRelease r1;
  r1.version = "1.0.0";
  r1.date = "2026-01-01";
  r1.notes = "First \"release\"\nwith two lines";
  r1.package = {"stable/1.0.0/complete.qar", 1000, std::string(64, 'c'), ""};
  stable.releases = {r2, r1};
  FeedChannel beta;
  beta.name = "beta";
  FeedRelease b1 = r1;
  b1.version = "2.0.0-beta.1";
  beta.releases = {b1};
  feed.channels = {stable, beta};
  return feed;
}

// Writing the parsed feed again must give the same bytes, so no field is lost in the round trip
// and the written text does not depend on anything but the feed. FindChannel returns null for a
// channel the feed does not hold.
TEST(Feed, WrittenFeedReadsBackTheSame) {
  std::string text = WriteFeed(SampleFeed());
  Feed back;
  std::string error;
  ASSERT_TRUE(ParseFeed(text.data(), text.size(), &back, &error)) << error << "\n" << text;
  EXPECT_EQ(WriteFeed(back), text);
  ASSERT_EQ(back.channels.size(), 2u);
  const FeedChannel* stable = FindChannel(back, "stable");
  ASSERT_NE(stable, nullptr);
  ASSERT_EQ(stable->releases.size(), 2u);
  EXPECT_EQ(stable->releases[0].version, "1.1.0");
  EXPECT_EQ(stable->releases[0].notes, "https://example.org/notes/1.1.0");
  EXPECT_EQ(stable->releases[0].package.size, 1234u);
  EXPECT_EQ(stable->releases[0].package.signature, "stable/1.1.0/complete.qar.minisig");
  ASSERT_EQ(stable->releases[0].deltas.size(), 1u);
  EXPECT_EQ(stable->releases[0].deltas[0].from, "1.0.0");
  EXPECT_EQ(stable->releases[0].deltas[0].size, 77u);
  EXPECT_EQ(stable->releases[1].notes, "First \"release\"\nwith two lines");
  EXPECT_EQ(FindChannel(back, "beta")->releases[0].version, "2.0.0-beta.1");
  EXPECT_EQ(FindChannel(back, "nightly"), nullptr);
}

// Extra members at the top, in a release and in a package must be skipped without error, whatever
// their JSON type.
TEST(Feed, UnknownFieldsAreIgnored) {
  std::string text =
      "{\"schema\":1,\"generator\":\"x\",\"channels\":{\"stable\":[{\"version\":\"1.0.0\","
      "\"future\":[1,2],\"package\":{\"file\":\"a.qar\",\"size\":5,\"sha256\":\"" +
      std::string(64, '0') + "\",\"mirror\":\"m\"}}]}}";
  Feed feed;
  std::string error;
  ASSERT_TRUE(ParseFeed(text.data(), text.size(), &feed, &error)) << error;
  EXPECT_EQ(feed.channels[0].releases[0].package.file, "a.qar");
}

// A feed with one release whose package object is replaced by pkg, or the
// whole text when whole is set.
struct BadFeed {
  const char* name;
  // The whole text handed to ParseFeed.
  std::string text;
  const char* message;  // a part of the error
};

// Builds one stable release 1.0.0 whose package member is pkg. release_extra is inserted between
// version and package and must begin with a comma, e.g. ",\"date\":20260101".
std::string WithPackage(const std::string& pkg, const std::string& release_extra = "") {
  return "{\"schema\":1,\"channels\":{\"stable\":[{\"version\":\"1.0.0\"" + release_extra +
         ",\"package\":" + pkg + "}]}}";
}

// size is inserted without quotes, so a case can pass "5.5", "-5" or "\"5\"" to change its JSON
// type as well as its value.
std::string Package(const std::string& file, const std::string& size, const std::string& sha) {
  return "{\"file\":\"" + file + "\",\"size\":" + size + ",\"sha256\":\"" + sha + "\"}";
}

// Every case changes one thing in an otherwise valid feed. message only has to appear somewhere in
// the error text.
TEST(Feed, MalformedFeedsAreRefusedWithAReason) {
  const std::string sha(64, 'a');
  const std::string good = Package("a.qar", "5", sha);
  std::string valid = WithPackage(good);
  // Release numbers in messages count from 1 ("release 1" is the first element). "huge" appends
  // kMaxFeedBytes spaces, so the text exceeds the limit even though only whitespace is added.
  // "deep nesting" is balanced but 100000 levels deep.
  std::vector<BadFeed> cases = {
      {"empty", "", "not valid JSON"},
      {"not json", "hello", "not valid JSON"},
      {"truncated", valid.substr(0, valid.size() / 2), "not valid JSON"},
      {"trailing garbage", valid + "x", "not valid JSON"},
      {"array at the top", "[]", "not a JSON object"},
      {"no schema", "{\"channels\":{}}", "\"schema\" is missing"},
      {"schema as text", "{\"schema\":\"1\",\"channels\":{}}", "\"schema\" is not a positive integer"},
      {"schema 0", "{\"schema\":0,\"channels\":{}}", "\"schema\" is not a positive integer"},
      {"newer schema", "{\"schema\":2,\"channels\":{}}", "schema 2 is newer than this reader"},
      {"no channels", "{\"schema\":1}", "\"channels\" is missing"},
      {"channels as array", "{\"schema\":1,\"channels\":[]}", "\"channels\" is not an object"},
      {"bad channel name", "{\"schema\":1,\"channels\":{\"a/b\":[]}}", "not a valid channel name"},
      {"channel not array", "{\"schema\":1,\"channels\":{\"stable\":{}}}", "not an array of releases"},
      {"release not object", "{\"schema\":1,\"channels\":{\"stable\":[1]}}", "release 1: not an object"},
      {"no version", "{\"schema\":1,\"channels\":{\"stable\":[{\"package\":" + good + "}]}}",
       "\"version\" is missing"},
      {"bad version", "{\"schema\":1,\"channels\":{\"stable\":[{\"version\":\"1.0\",\"package\":" +
                          good + "}]}}",
       "is not a version"},
      {"twice", "{\"schema\":1,\"channels\":{\"stable\":[{\"version\":\"1.0.0\",\"package\":" + good +
                    "},{\"version\":\"1.0.0\",\"package\":" + good + "}]}}",
       "listed twice"},
      {"no package", "{\"schema\":1,\"channels\":{\"stable\":[{\"version\":\"1.0.0\"}]}}",
       "\"package\" is missing"},
      {"date not text", WithPackage(good, ",\"date\":20260101"), "\"date\" is not a string"},
      {"parent dir", WithPackage(Package("../a.qar", "5", sha)), "not a plain relative path"},
      {"absolute", WithPackage(Package("/a.qar", "5", sha)), "not a plain relative path"},
      {"empty component", WithPackage(Package("a//b.qar", "5", sha)), "not a plain relative path"},
      {"url", WithPackage(Package("http://evil/a.qar", "5", sha)), "not a plain relative path"},
      {"query", WithPackage(Package("a.qar?x=1", "5", sha)), "not a plain relative path"},
      {"size 0", WithPackage(Package("a.qar", "0", sha)), "\"size\" is not a positive integer"},
      {"size negative", WithPackage(Package("a.qar", "-5", sha)), "\"size\" is not a positive integer"},
      {"size fraction", WithPackage(Package("a.qar", "5.5", sha)), "\"size\" is not a positive integer"},
      {"size text", WithPackage(Package("a.qar", "\"5\"", sha)), "\"size\" is not a positive integer"},
      {"size too large", WithPackage(Package("a.qar", "18446744073709551616", sha)),
       "\"size\" is not a positive integer"},
      {"sha short", WithPackage(Package("a.qar", "5", sha.substr(1))), "\"sha256\" is not 64"},
      {"sha upper", WithPackage(Package("a.qar", "5", std::string(64, 'A'))), "\"sha256\" is not 64"},
      {"deltas not array", WithPackage(good, ",\"deltas\":{}"), "\"deltas\" is not an array"},
      {"delta bad from",
       WithPackage(good, ",\"deltas\":[{\"from\":\"x\",\"file\":\"d.qar\",\"size\":1,\"sha256\":\"" +
                             sha + "\"}]"),
       "\"from\" is not a version"},
      {"delta without file", WithPackage(good, ",\"deltas\":[{\"from\":\"0.9.0\"}]"), "\"file\" is missing"},
      {"deep nesting", "{\"schema\":1,\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "nested deeper than"},
      {"huge", valid + std::string(kMaxFeedBytes, ' '), "larger than"},
  };
  for (const BadFeed& c : cases) {
    Feed feed;
    std::string error;
    EXPECT_FALSE(ParseFeed(c.text.data(), c.text.size(), &feed, &error)) << c.name;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
  }
  // The unchanged feed parses, so each refusal above comes from the one change in its case.
  Feed feed;
  std::string error;
  EXPECT_TRUE(ParseFeed(valid.data(), valid.size(), &feed, &error)) << error;
}

// File names may hold letters, digits and ~ + _ - . and slashes between non-empty components. Dot
// components, spaces, backslashes, percent signs, colons and hashes are refused. Channel names are
// refused at 65 characters and file names at 1025.
TEST(Feed, FileNamesAndChannelNames) {
  EXPECT_TRUE(IsFeedFileName("stable/1.0.0/complete.qar"));
  EXPECT_TRUE(IsFeedFileName("a~b+c_d-e.f"));
  for (const char* bad : {"", "/a", "a/", "a//b", ".", "..", "a/../b", "a/./b", "a b", "a\\b", "a%2e",
                          "a:b", "a#b"}) {
    EXPECT_FALSE(IsFeedFileName(bad)) << bad;
  }
  EXPECT_TRUE(IsChannelName("stable"));
  EXPECT_TRUE(IsChannelName("beta-2.x_y"));
  for (const char* bad : {"", ".", "..", "a/b", "a b", "\xc3\xa9"}) EXPECT_FALSE(IsChannelName(bad)) << bad;
  EXPECT_FALSE(IsChannelName(std::string(65, 'a')));
  EXPECT_FALSE(IsFeedFileName(std::string(1025, 'a')));
}

}  // namespace
