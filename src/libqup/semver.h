// Release versions and their order of precedence (major.minor.patch, an
// optional pre-release after "-", optional build metadata after "+").
#ifndef QUP_LIBQUP_SEMVER_H_
#define QUP_LIBQUP_SEMVER_H_

#include <stdint.h>

#include <string>
#include <vector>

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers, empty for a release
  std::string build;                    // ignored for precedence
};

// Parses text strictly: numbers without leading zeros, identifiers of
// [0-9A-Za-z-] that are never empty. False when text is not a version.
bool ParseVersion(const std::string& text, Version* version);

// < 0, 0 or > 0 as a has lower, the same or higher precedence than b. Build
// metadata does not count, so two different versions can compare equal.
int CompareVersions(const Version& a, const Version& b);

// True when text parses as a version. A version is only digits, letters, ".",
// "-" and "+", so it also makes a safe path component and URL segment.
bool IsVersion(const std::string& text);

#endif  // QUP_LIBQUP_SEMVER_H_
