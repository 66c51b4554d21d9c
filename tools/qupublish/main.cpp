// qup-publish: adds a release to a feed directory that any web server can
// serve as static files.
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tools/qupublish/publish.h"

namespace {

// The help text; its exit statuses (0, 1, 2) match what main returns from Publish and UsageError.
const char kUsage[] =
    "Usage: qup-publish --feed DIR --version VERSION --to RELEASE_DIR [--channel NAME]\n"
    "                   [--deltas N] [--sign SECRET_KEY] [--notes TEXT] [--date YYYY-MM-DD]\n"
    "                   [-j N] [-q]\n"
    "\n"
    "Publishes the release in RELEASE_DIR as VERSION into the feed directory DIR:\n"
    "writes its complete package DIR/CHANNEL/VERSION/complete.qar, a delta package\n"
    "DIR/CHANNEL/VERSION/from-OLD.qar from each of the channel's N latest releases,\n"
    "and then DIR/releases.json (written beside and renamed, so that a web server\n"
    "never serves half of it). The old releases' trees are rebuilt from their\n"
    "complete packages in DIR, which must be the bytes the feed lists.\n"
    "\n"
    "Versions follow semantic versioning (1.4.0, 2.0.0-rc.1); VERSION must be newer\n"
    "than every release of the channel. The same releases, version, date and notes\n"
    "give the same bytes.\n"
    "\n"
    "Options:\n"
    "  --feed DIR          the feed directory (made when missing)\n"
    "  --version VERSION   the version of the release\n"
    "  --to RELEASE_DIR    the release's files, as they are installed\n"
    "  --channel NAME      the channel (default: stable)\n"
    "  --deltas N          deltas from the N latest releases of the channel (default 3;\n"
    "                      0: complete package only)\n"
    "  --sign SECRET_KEY   sign every package with this minisign secret key\n"
    "                      (PACKAGE.minisig beside it, listed in the feed)\n"
    "  --notes TEXT        release notes: text or a URL\n"
    "  --date YYYY-MM-DD   the release date (default: today in UTC, or the day of\n"
    "                      SOURCE_DATE_EPOCH when it is set)\n"
    "  -j N                worker threads per package (default: cores)\n"
    "  -q                  print nothing but errors\n"
    "  -h, --help          this text\n"
    "\n"
    "Exit status: 0 when published, 1 when refused or failed (the feed is then as\n"
    "it was), 2 on a usage error.\n";

// Always 2, the usage-error exit status, after naming the problem on standard error.
int UsageError(const std::string& message) {
  fprintf(stderr, "qup-publish: %s\nTry 'qup-publish --help'.\n", message.c_str());
  return 2;
}

// Accepts only a whole decimal number within lo..hi: "" fails because nothing is read, "12x" fails
// because end stops at "x", and an out-of-range value fails through errno or the bounds.
bool ParseCount(const char* text, long lo, long hi, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (!*text || *end || errno || v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Codes for the long-only options start at 256, above every character, so they cannot clash with
  // 'h', 'q' or 'j'.
  enum { kFeed = 256, kVersion, kTo, kChannel, kDeltas, kSign, kNotes, kDate };
  static const option kLong[] = {
      {"feed", required_argument, nullptr, kFeed},   {"version", required_argument, nullptr, kVersion},
      {"to", required_argument, nullptr, kTo},       {"channel", required_argument, nullptr, kChannel},
      {"deltas", required_argument, nullptr, kDeltas}, {"sign", required_argument, nullptr, kSign},
      {"notes", required_argument, nullptr, kNotes}, {"date", required_argument, nullptr, kDate},
      {"help", no_argument, nullptr, 'h'},           {nullptr, 0, nullptr, 0}};
  PublishOptions o;
  // getopt_long prints nothing itself; the leading ':' in the option string makes a missing value
  // return ':' instead of '?', so each case gets its own message here.
  opterr = 0;
  int opt;
  while ((opt = getopt_long(argc, argv, ":hqj:", kLong, nullptr)) != -1) {
    long n = 0;
    switch (opt) {
      case 'h': fputs(kUsage, stdout); return 0;
      case 'q': o.quiet = true; break;
      case 'j':
        // Worker threads are limited to 1..256; without -j, jobs stays 0, the default.
        if (!ParseCount(optarg, 1, 256, &n)) return UsageError(std::string("-j wants 1 to 256, not '") + optarg + "'");
        o.jobs = static_cast<int>(n);
        break;
      case kFeed: o.feed_dir = optarg; break;
      case kVersion: o.version = optarg; break;
      case kTo: o.release_dir = optarg; break;
      case kChannel: o.channel = optarg; break;
      case kDeltas:
        // 0 is allowed and means that only the complete package is written.
        if (!ParseCount(optarg, 0, 100, &n)) {
          return UsageError(std::string("--deltas wants 0 to 100, not '") + optarg + "'");
        }
        o.deltas = static_cast<unsigned>(n);
        break;
      case kSign: o.secret_key = optarg; break;
      case kNotes: o.notes = optarg; break;
      case kDate: o.date = optarg; break;
      // After a missing value, argv[optind - 1] is the argument that named the option.
      case ':': return UsageError(std::string(argv[optind - 1]) + " needs a value");
      // Any other character, including '?' for an unknown option, ends the run as a usage error.
      default: return UsageError(std::string("unknown option '") + argv[optind - 1] + "'");
    }
  }
  // getopt_long moves non-option words to the end, so any word left from optind on is an
  // unexpected argument.
  if (optind < argc) return UsageError(std::string("unexpected argument '") + argv[optind] + "'");
  // Required options are checked after parsing, so they may come in any order.
  if (o.feed_dir.empty()) return UsageError("--feed DIR is required");
  if (o.version.empty()) return UsageError("--version VERSION is required");
  if (o.release_dir.empty()) return UsageError("--to RELEASE_DIR is required");
  // Publish's 0 or 1 becomes the exit status.
  return Publish(o);
}
