/*
 * Parses version text into a Version and orders two versions by precedence. ParseVersion takes off
 * build metadata after the first '+', then a pre-release after the first '-' of what remains, and
 * then requires exactly three numeric core fields. A failed parse returns false before *version is
 * written. CompareVersions compares major, minor and patch, then the pre-release identifiers pair
 * by pair, and never looks at build.
 */
#include "libqup/semver.h"

namespace {

bool IsDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsIdentifier(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Refuses leading zeros such as "01", and refuses values past UINT64_MAX: the test runs before
// multiplying, so n*10+d cannot wrap, and "18446744073709551616" fails on its last digit.
bool ParseNumber(const std::string& s, uint64_t* out) {
  if (!IsDigits(s) || (s.size() > 1 && s[0] == '0')) return false;
  uint64_t n = 0;
  for (char c : s) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return false;
    n = n * 10 + d;
  }
  *out = n;
  return true;
}

// Empty pieces are kept: "1..2" gives "1", "" and "2", and "" gives one empty piece, so the
// identifier checks catch empty fields.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = s.find(sep, start);
    parts.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// A numeric identifier ranks below an alphanumeric one; two numeric ones compare by length, then
// digit by digit, so "9" < "10"; any other pair compares byte by byte, so "alpha" < "beta".
int CompareIdentifiers(const std::string& a, const std::string& b) {
  bool an = IsDigits(a), bn = IsDigits(b);
  if (an && bn) {
    // Without leading zeros, the longer number is the larger one.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
  }
  if (an != bn) return an ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int Compare(uint64_t a, uint64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

}  // namespace

bool ParseVersion(const std::string& text, Version* version) {
  Version v;
  std::string rest = text;
  // '+' is found first so that a '-' inside build metadata, as in "1.0.0+a-b", is not taken for a
  // pre-release.
  size_t plus = rest.find('+');
  if (plus != std::string::npos) {
    v.build = rest.substr(plus + 1);
    for (const std::string& id : Split(v.build, '.')) {
      if (!IsIdentifier(id)) return false;
    }
    rest.resize(plus);
  }
  // Only the first '-' starts the pre-release, so "1.0.0-rc-1" has the one identifier "rc-1".
  size_t dash = rest.find('-');
  if (dash != std::string::npos) {
    v.prerelease = Split(rest.substr(dash + 1), '.');
    for (const std::string& id : v.prerelease) {
      if (!IsIdentifier(id) || (IsDigits(id) && id.size() > 1 && id[0] == '0')) return false;
    }
    rest.resize(dash);
  }
  std::vector<std::string> core = Split(rest, '.');
  if (core.size() != 3 || !ParseNumber(core[0], &v.major) || !ParseNumber(core[1], &v.minor) ||
      !ParseNumber(core[2], &v.patch)) {
    return false;
  }
  *version = v;
  return true;
}

int CompareVersions(const Version& a, const Version& b) {
  if (int c = Compare(a.major, b.major)) return c;
  if (int c = Compare(a.minor, b.minor)) return c;
  if (int c = Compare(a.patch, b.patch)) return c;
  // A pre-release comes before its release.
  if (a.prerelease.empty() != b.prerelease.empty()) return a.prerelease.empty() ? 1 : -1;
  // When all shared identifiers are equal, the longer list ranks higher, so "alpha" < "alpha.1".
  for (size_t i = 0; i < a.prerelease.size() && i < b.prerelease.size(); ++i) {
    if (int c = CompareIdentifiers(a.prerelease[i], b.prerelease[i])) return c;
  }
  return Compare(a.prerelease.size(), b.prerelease.size());
}

bool IsVersion(const std::string& text) {
  Version v;
  return ParseVersion(text, &v);
}
