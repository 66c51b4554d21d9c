// Minisign key and signature files made by the real minisign tool, read and
// checked by our parser and verifier, whole and piece by piece, and every
// way of damaging them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "common/errors.h"
#include "minisign_peer.h"
#include "sign/minisign.h"
#include "testutil.h"

namespace qup_test {
namespace {

// Encodes as standard padded base64 with libsodium; ENCODED_LEN counts the terminating NUL, so
// out.data() is a C string. For example, 42 bytes give 56 characters.
std::string Base64(const std::string& bin) {
  std::vector<char> out(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL));
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()),
                    bin.size(), sodium_base64_VARIANT_ORIGINAL);
  return out.data();
}

// A buffer the size of the text always has room, since decoded bytes are fewer than their
// characters; a failed decode is reported through EXPECT_EQ, and the first len bytes are returned.
std::string Unbase64(const std::string& text) {
  std::vector<unsigned char> out(text.size());
  size_t len = 0;
  EXPECT_EQ(sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len,
                              nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  return std::string(reinterpret_cast<char*>(out.data()), len);
}

// Splits at '\n' and drops the breaks; a final break adds no empty line. "a\nb\n" gives {"a","b"},
// while "a\n\nb" gives {"a","","b"}.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// The inverse of Lines for text that ends in a line break: every line, the last one included, gets
// '\n'.
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// Calls the library parser and copies its reason into why; buf starts empty, so why is "" when the
// parser writes nothing.
int ParseKeys(const std::string& text, MinisignKeyList_* keys, std::string* why) {
  char buf[kMinisignWhySize] = "";
  int rv = minisign_parse_public_keys(text.data(), text.size(), keys, buf, sizeof buf);
  *why = buf;
  return rv;
}

// Same wrapper as ParseKeys, for a signature file.
int ParseSig(const std::string& text, MinisignSignature_* sig, std::string* why) {
  char buf[kMinisignWhySize] = "";
  int rv = minisign_parse_signature(text.data(), text.size(), sig, buf, sizeof buf);
  *why = buf;
  return rv;
}

// Checks data against the signature text with the key text, feeding the
// bytes in pieces of `piece` bytes (0: all at once).
int Verify(const std::string& keys_text, const std::string& sig_text, const std::string& data,
           size_t piece, std::string* why) {
  MinisignKeyList_ keys;
  MinisignSignature_ sig;
  int rv = ParseKeys(keys_text, &keys, why);
  // A parse error returns at once, with why already set by the parser.
  if (rv != 0) return rv;
  rv = ParseSig(sig_text, &sig, why);
  if (rv != 0) return rv;
  char buf[kMinisignWhySize] = "";
  MinisignVerify_ v;
  // If init fails, rv is non-zero, so the loop and the final step are both skipped.
  rv = minisign_verify_init(&v, &keys, &sig, buf, sizeof buf);
  // 0 becomes data.size() + 1, so the loop makes one update with all the data; empty data makes no
  // update call at all.
  if (piece == 0) piece = data.size() + 1;
  for (size_t pos = 0; rv == 0 && pos < data.size(); pos += piece) {
    // The last piece may be shorter: 200000 bytes in pieces of 65536 are three full pieces and one
    // of 3392.
    rv = minisign_verify_update(&v, data.data() + pos, std::min(piece, data.size() - pos));
  }
  if (rv == 0) rv = minisign_verify_final(&v, buf, sizeof buf);
  // The verifier is freed after init on every path, whether or not a later step failed.
  minisign_verify_free(&v);
  *why = buf;
  return rv;
}

// Each test gets two minisign key pairs and 200000 bytes of data, also written to the file "data"
// for minisign to sign.
class MinisignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MinisignGenerate(mDir.path(), "first", &mFirst);
    MinisignGenerate(mDir.path(), "second", &mSecond);
    // A fixed seed gives the same data in every run, so a failure can be reproduced.
    std::mt19937 rng(13);
    mData.resize(200000);
    for (char& c : mData) c = static_cast<char>(rng() & 0xff);
    WriteFile(mDir / "data", mData);
  }

  // A signature of the data by key, made by minisign.
  std::string Sign(const MinisignKeyFiles& key, bool legacy,
                   const std::string& comment = "version 2.0 for qup") {
    // The two formats go to different files, so a signature of each can exist at once; repeated
    // calls overwrite the same file.
    const std::string sig = mDir / (legacy ? "data.legacy.minisig" : "data.minisig");
    MinisignSign(key, mDir / "data", sig, comment, legacy);
    return ReadFile(sig);
  }

  ScratchDir mDir;
  MinisignKeyFiles mFirst, mSecond;
  std::string mData;
};

TEST_F(MinisignTest, SignaturesOfTheRealToolVerifyWholeAndInPieces) {
  const std::string pub = ReadFile(mFirst.pub);
  for (bool legacy : {false, true}) {
    const std::string sig = Sign(mFirst, legacy);
    // 0 is whole, 1 is byte by byte, 7 does not divide the data size, and 4096 and 65536 are
    // larger blocks; the result must not depend on how the data is split.
    for (size_t piece : {0, 1, 7, 4096, 65536}) {
      std::string why;
      EXPECT_EQ(Verify(pub, sig, mData, piece, &why), 0)
          << "legacy " << legacy << " piece " << piece << ": " << why;
    }
  }
}

TEST_F(MinisignTest, SignatureRecordHoldsWhatMinisignWrote) {
  const std::string comment = "timestamp:1 file:update.qar version:2.0";
  for (bool legacy : {false, true}) {
    MinisignSignature_ sig;
    std::string why;
    ASSERT_EQ(ParseSig(Sign(mFirst, legacy, comment), &sig, &why), 0) << why;
    // prehashed is set for minisign's default format and clear for the legacy -l format.
    EXPECT_EQ(sig.prehashed, !legacy);
    EXPECT_EQ(std::string(sig.trusted_comment), comment);
    EXPECT_EQ(sig.trusted_comment_len, comment.size());
    MinisignKeyList_ keys;
    ASSERT_EQ(ParseKeys(ReadFile(mFirst.pub), &keys, &why), 0) << why;
    ASSERT_EQ(keys.count, 1);
    // The key id recorded in the signature is the one parsed from the signer's public key file.
    EXPECT_EQ(memcmp(sig.key_id, keys.keys[0].key_id, kMinisignKeyIdSize), 0);
  }
}

TEST_F(MinisignTest, KeyIdTextIsTheOneInMinisignsComment) {
  MinisignKeyList_ keys;
  std::string why;
  const std::string pub = ReadFile(mFirst.pub);
  ASSERT_EQ(ParseKeys(pub, &keys, &why), 0) << why;
  // 16 hexadecimal digits and the terminating NUL.
  char id[17];
  minisign_key_id_text(keys.keys[0].key_id, id);
  // minisign writes "public key <id>" on the untrusted comment line, and our text for the id must
  // match it.
  EXPECT_NE(Lines(pub)[0].find(std::string("public key ") + id), std::string::npos)
      << Lines(pub)[0] << " vs " << id;
}

TEST_F(MinisignTest, RotatedKeysEitherSigns) {
  // Key files concatenated as the vendor rotates: old key, then new.
  const std::string both = ReadFile(mFirst.pub) + ReadFile(mSecond.pub);
  // Blank lines between the two key files must not break parsing.
  const std::string withBlank = ReadFile(mFirst.pub) + "\n\n" + ReadFile(mSecond.pub);
  MinisignKeyList_ keys;
  std::string why;
  ASSERT_EQ(ParseKeys(both, &keys, &why), 0) << why;
  EXPECT_EQ(keys.count, 2);
  for (const std::string& keyText : {both, withBlank}) {
    for (const MinisignKeyFiles* signer : {&mFirst, &mSecond}) {
      // Both key texts, with or without blank lines, must accept a signature by either key in
      // either format.
      EXPECT_EQ(Verify(keyText, Sign(*signer, false), mData, 0, &why), 0) << why;
      EXPECT_EQ(Verify(keyText, Sign(*signer, true), mData, 0, &why), 0) << why;
    }
  }
  // The same key twice is one key.
  ASSERT_EQ(ParseKeys(both + ReadFile(mFirst.pub), &keys, &why), 0) << why;
  // Adding the first key again leaves the count at 2.
  EXPECT_EQ(keys.count, 2);
}

TEST_F(MinisignTest, KeyNotTrustedIsNamed) {
  const std::string sig = Sign(mSecond, false);
  std::string why;
  EXPECT_EQ(Verify(ReadFile(mFirst.pub), sig, mData, 0, &why), kErrSignature);
  MinisignSignature_ parsed;
  ASSERT_EQ(ParseSig(sig, &parsed, &why), 0);
  char id[17];
  minisign_key_id_text(parsed.key_id, id);
  // Run again to get the reason: it must name the signature's key id in minisign's form and say
  // "not trusted".
  Verify(ReadFile(mFirst.pub), sig, mData, 0, &why);
  EXPECT_NE(why.find(id), std::string::npos) << why;
  EXPECT_NE(why.find("not trusted"), std::string::npos) << why;
}

// Each changed byte of the data, both formats: the check must fail.
TEST_F(MinisignTest, AnyChangedByteOfTheDataFails) {
  const std::string pub = ReadFile(mFirst.pub);
  for (bool legacy : {false, true}) {
    const std::string sig = Sign(mFirst, legacy);
    // The first and second bytes, the bytes on either side of 65536, and the last byte.
    for (size_t pos : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, mData.size() - 1}) {
      std::string changed = mData;
      changed[pos] ^= 0x01;
      std::string why;
      // With pieces of 4096, offset 65535 ends one piece and 65536 (16 × 4096) starts the next, so
      // a change at either edge of a piece must be caught.
      EXPECT_EQ(Verify(pub, sig, changed, 4096, &why), kErrSignature) << legacy << " " << pos;
      EXPECT_EQ(why, "signature does not verify");
    }
    std::string why;
    // Data one byte shorter, one byte longer or empty must fail too.
    EXPECT_EQ(Verify(pub, sig, mData.substr(0, mData.size() - 1), 0, &why), kErrSignature);
    EXPECT_EQ(Verify(pub, sig, mData + "x", 0, &why), kErrSignature);
    EXPECT_EQ(Verify(pub, sig, "", 0, &why), kErrSignature);
  }
}

// A signature file changed in one of its signed parts.
TEST_F(MinisignTest, ChangedSignatureFilesFail) {
  const std::string pub = ReadFile(mFirst.pub);
  for (bool legacy : {false, true}) {
    const std::vector<std::string> lines = Lines(Sign(mFirst, legacy));
    // A signature file has four lines: untrusted comment, signature, trusted comment and global
    // signature.
    ASSERT_EQ(lines.size(), 4u);
    struct Case {
      const char* name;
      int line;
      std::string text;
      const char* reason;
    };
    auto flip = [&](int line, size_t byte) {
      std::string raw = Unbase64(lines[line]);
      raw[byte] ^= 0x20;
      return Base64(raw);
    };
    // Toggling 0x20 on byte 1 switches its letter's case, "ED" to "Ed" and back, so the other
    // format's check runs over the data. Reasons are matched as substrings: "signature does not
    // verify" is also found inside "global signature does not verify".
    const std::vector<Case> cases = {
        {"trusted comment changed", 2, lines[2] + "!", "global signature does not verify"},
        {"trusted comment emptied", 2, "trusted comment: ", "global signature does not verify"},
        {"signature changed", 1, flip(1, 40), "global signature does not verify"},
        {"global signature changed", 3, flip(3, 5), "global signature does not verify"},
        {"algorithm swapped", 1, flip(1, 1), "signature does not verify"},
        {"key id changed", 1, flip(1, 3), "not trusted"},
    };
    for (const Case& c : cases) {
      // Each case changes one line and keeps the other three as minisign wrote them.
      std::vector<std::string> changed = lines;
      changed[c.line] = c.text;
      std::string why;
      EXPECT_EQ(Verify(pub, JoinLines(changed), mData, 0, &why), kErrSignature) << c.name;
      EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
    }
    // The untrusted comment is not signed: changing it changes nothing.
    std::vector<std::string> changed = lines;
    changed[0] = "untrusted comment: anything at all";
    std::string why;
    EXPECT_EQ(Verify(pub, JoinLines(changed), mData, 0, &why), 0) << why;
  }
}

TEST_F(MinisignTest, EveryCutSignatureFileIsRejected) {
  const std::string sig = Sign(mFirst, false);
  MinisignSignature_ parsed;
  std::string why;
  // Without its last line break the file is still whole.
  for (size_t len = 0; len + 1 < sig.size(); ++len) {
    // Every prefix, from empty up to one character short of the final break, must be refused with
    // a reason.
    EXPECT_EQ(ParseSig(sig.substr(0, len), &parsed, &why), kErrSignature) << len;
    EXPECT_FALSE(why.empty());
  }
  // Dropping only the final '\n' still parses.
  EXPECT_EQ(ParseSig(sig.substr(0, sig.size() - 1), &parsed, &why), 0) << why;
}

TEST(MinisignKeyId, PrintedAsANumberWithoutLeadingZeros) {
  // The real tool's keys are random, so the test above meets a leading zero
  // only now and then; these ids pin the form down.
  const struct {
    // The id prints as a little-endian 64-bit number in upper-case hex, last byte first.
    // {0x01,0x02,0,…} is 0x0201 and prints "201"; a top byte of 0x0F drops its leading zero.
    uint8_t id[kMinisignKeyIdSize];
    const char* text;
  } cases[] = {
      {{0x4E, 0x00, 0x9C, 0x49, 0x7C, 0xDE, 0xEF, 0xFE}, "FEEFDE7C499C004E"},
      {{0x4E, 0x00, 0x9C, 0x49, 0x7C, 0xDE, 0xEF, 0x0F}, "FEFDE7C499C004E"},
      {{0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "201"},
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "0"},
  };
  for (const auto& c : cases) {
    char text[17];
    minisign_key_id_text(c.id, text);
    EXPECT_STREQ(text, c.text);
  }
}

TEST(MinisignParse, MalformedSignatureFiles) {
  // "ED", 8 key id bytes and 64 signature bytes make 74 bytes; the cases below refuse 73 and 75.
  const std::string sigLine =
      Base64(std::string("ED") + std::string(8, 'k') + std::string(64, 's'));
  const std::string globalLine = Base64(std::string(64, 'g'));
  // Builds a four-line file in which every line ends in '\n'.
  auto file = [&](const std::string& l1, const std::string& l2, const std::string& l3,
                  const std::string& l4) { return l1 + "\n" + l2 + "\n" + l3 + "\n" + l4 + "\n"; };
  const std::string good = file("untrusted comment: x", sigLine, "trusted comment: t", globalLine);
  struct Case {
    const char* name;
    std::string text;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"empty", "", "line 1"},
      {"no untrusted comment", file("comment: x", sigLine, "trusted comment: t", globalLine),
       "line 1"},
      {"signature not base64",
       file("untrusted comment: x", "!!!!", "trusted comment: t", globalLine), "line 2"},
      {"signature short",
       file("untrusted comment: x", Base64(std::string("ED") + std::string(71, 'k')),
            "trusted comment: t", globalLine),
       "line 2"},
      {"signature long",
       file("untrusted comment: x", Base64(std::string("ED") + std::string(73, 'k')),
            "trusted comment: t", globalLine),
       "line 2"},
      {"signature with blanks",
       file("untrusted comment: x", sigLine + " ", "trusted comment: t", globalLine), "line 2"},
      {"other algorithm",
       file("untrusted comment: x", Base64(std::string("XY") + std::string(72, 'k')),
            "trusted comment: t", globalLine),
       "algorithm"},
      {"no trusted comment", file("untrusted comment: x", sigLine, "trusted: t", globalLine),
       "line 3"},
      {"trusted comment without blank",
       file("untrusted comment: x", sigLine, "trusted comment:t", globalLine), "line 3"},
      {"trusted comment too long",
       file("untrusted comment: x", sigLine,
            "trusted comment: " + std::string(kMinisignCommentMax + 1, 'c'), globalLine),
       "line 3"},
      {"global signature short",
       file("untrusted comment: x", sigLine, "trusted comment: t", Base64(std::string(63, 'g'))),
       "line 4"},
      {"global signature missing", "untrusted comment: x\n" + sigLine + "\ntrusted comment: t\n",
       "line 4"},
      {"text after", good + "\nmore\n", "line 6"},
      {"NUL byte", good.substr(0, 25) + std::string(1, '\0') + good.substr(26), "NUL"},
  };
  for (const Case& c : cases) {
    MinisignSignature_ sig;
    std::string why;
    EXPECT_EQ(ParseSig(c.text, &sig, &why), kErrSignature) << c.name;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
  }
  MinisignSignature_ sig;
  std::string why;
  EXPECT_EQ(ParseSig(good, &sig, &why), 0) << why;
  // Blank or whitespace-only lines after the fourth line are accepted.
  EXPECT_EQ(ParseSig(good + "\n \n", &sig, &why), 0) << why;
  std::string crlf = good;
  // Puts '\r' before each '\n'; p += 2 steps past the inserted '\r' and its '\n'.
  for (size_t p = 0; (p = crlf.find('\n', p)) != std::string::npos; p += 2) crlf.insert(p, "\r");
  EXPECT_EQ(ParseSig(crlf, &sig, &why), 0) << why;
  // The trusted comment is kept without the '\r' of a CRLF ending.
  EXPECT_EQ(std::string(sig.trusted_comment), "t");
  // The longest comment accepted is kept whole.
  const std::string longest(kMinisignCommentMax, 'c');
  EXPECT_EQ(
      ParseSig(file("untrusted comment: x", sigLine, "trusted comment: " + longest, globalLine),
               &sig, &why),
      0)
      << why;
  EXPECT_EQ(std::string(sig.trusted_comment), longest);
}

TEST(MinisignParse, MalformedKeyFiles) {
  // A public key is "Ed", 8 id bytes and 32 key bytes, 42 in all; 41 and 43 are refused, and so is
  // the "ED" algorithm.
  const std::string key = Base64(std::string("Ed") + std::string(8, 'i') + std::string(32, 'p'));
  const std::string other = Base64(std::string("Ed") + std::string(8, 'j') + std::string(32, 'p'));
  // Same 8-byte id as key but different key bytes, so the two cannot be told apart by id.
  const std::string sameIdOtherKey =
      Base64(std::string("Ed") + std::string(8, 'i') + std::string(32, 'q'));
  const std::string pair = "untrusted comment: minisign public key\n" + key + "\n";
  struct Case {
    const char* name;
    std::string text;
    const char* reason;
  };
  std::string tooMany;
  // Builds kMinisignMaxKeys + 1 keys; each gets a distinct id through its last id byte, i.
  for (int i = 0; i <= kMinisignMaxKeys; ++i) {
    tooMany += "untrusted comment: k\n" +
               Base64(std::string("Ed") + std::string(7, 'i') + static_cast<char>(i) +
                      std::string(32, 'p')) +
               "\n";
  }
  const std::vector<Case> cases = {
      {"empty", "", "no key"},
      {"blank lines only", "\n\n  \n", "no key"},
      {"key without comment", key + "\n", "line 1"},
      {"comment without key", "untrusted comment: x\n", "without key"},
      {"two comments", "untrusted comment: x\nuntrusted comment: y\n" + key + "\n", "line 2"},
      {"not base64", "untrusted comment: x\n***\n", "line 2"},
      {"key short",
       "untrusted comment: x\n" + Base64(std::string("Ed") + std::string(39, 'p')) + "\n",
       "line 2"},
      {"key long",
       "untrusted comment: x\n" + Base64(std::string("Ed") + std::string(41, 'p')) + "\n",
       "line 2"},
      {"other algorithm",
       "untrusted comment: x\n" + Base64(std::string("ED") + std::string(40, 'p')) + "\n",
       "algorithm"},
      {"a secret key",
       "untrusted comment: minisign encrypted secret key\n" +
           Base64(std::string("Ed") + std::string(156, 's')) + "\n",
       "line 2"},
      {"good then garbage", pair + "garbage\n", "line 3"},
      {"same id, other key", pair + "untrusted comment: y\n" + sameIdOtherKey + "\n", "id"},
      {"NUL byte", pair + std::string(1, '\0'), "NUL"},
      {"too many keys", tooMany, "more than"},
  };
  for (const Case& c : cases) {
    MinisignKeyList_ keys;
    std::string why;
    EXPECT_EQ(ParseKeys(c.text, &keys, &why), kErrSignature) << c.name;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
  }
  MinisignKeyList_ keys;
  std::string why;
  EXPECT_EQ(ParseKeys(pair, &keys, &why), 0) << why;
  EXPECT_EQ(ParseKeys(pair + "untrusted comment: y\n" + other, &keys, &why), 0) << why;
  EXPECT_EQ(keys.count, 2);
  // Drops the first key's two lines, which leaves exactly kMinisignMaxKeys keys, and that must be
  // accepted.
  EXPECT_EQ(ParseKeys(tooMany.substr(tooMany.find('\n', tooMany.find('\n') + 1) + 1), &keys, &why),
            0)
      << why;
  EXPECT_EQ(keys.count, kMinisignMaxKeys);
}

TEST_F(MinisignTest, ReadsFilesThroughDescriptors) {
  const std::string sigPath = mDir / "data.minisig";
  Sign(mFirst, false);
  MinisignKeyList_ keys;
  MinisignSignature_ sig;
  char why[kMinisignWhySize] = "";
  int fd = open(mFirst.pub.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(minisign_read_public_keys(fd, &keys, why, sizeof why), 0) << why;
  close(fd);
  fd = open(sigPath.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(minisign_read_signature(fd, &sig, why, sizeof why), 0) << why;
  close(fd);

  fd = open((mDir / "data").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(minisign_verify_descriptor(fd, &keys, &sig, why, sizeof why), 0) << why;
  close(fd);

  // A descriptor that cannot be read: a directory.
  fd = open(mDir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(minisign_verify_descriptor(fd, &keys, &sig, why, sizeof why), kErrRead);
  EXPECT_NE(std::string(why).find("read failed"), std::string::npos) << why;
  EXPECT_EQ(minisign_read_signature(fd, &sig, why, sizeof why), kErrRead);
  close(fd);

  // A file over the size limit is refused before it is parsed.
  WriteFile(mDir / "big.pub", ReadFile(mFirst.pub) + std::string(kMinisignFileMax, '\n'));
  fd = open((mDir / "big.pub").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(minisign_read_public_keys(fd, &keys, why, sizeof why), kErrSignature);
  EXPECT_NE(std::string(why).find("larger than"), std::string::npos) << why;
  close(fd);
}

TEST(MinisignParse, ReasonIsCutToItsBuffer) {
  MinisignKeyList_ keys;
  char why[8];
  // The buffer starts with no NUL; a strlen of 7 afterwards shows the reason was cut to fit and
  // NUL-terminated within 8 bytes.
  memset(why, 'x', sizeof why);
  EXPECT_EQ(minisign_parse_public_keys("", 0, &keys, why, sizeof why), kErrSignature);
  EXPECT_EQ(strlen(why), sizeof why - 1);
  // A null reason buffer of size 0 is allowed; only the return code is reported.
  EXPECT_EQ(minisign_parse_public_keys("", 0, &keys, nullptr, 0), kErrSignature);
}

}  // namespace
}  // namespace qup_test
