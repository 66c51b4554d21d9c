// qup-make: builds an update package from two releases of an application,
// or a complete package from one, and checks a package with the updater.
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "tools/qupmake/package.h"
#include "tools/qupmake/signing.h"

namespace {

// Printed to standard output by -h or --help.
const char kUsage[] =
    "Usage: qup-make [--from OLD_DIR] --to NEW_DIR -o PACKAGE [-j N] [-q] [--max-patches N]\n"
    "                [--quick]\n"
    "                [--sign SECRET_KEY [--trusted-comment TEXT]]\n"
    "       qup-make --verify PACKAGE [--from OLD_DIR] --to NEW_DIR [--updater PATH] [--keep]\n"
    "                [--public-key PUBLIC_KEY]\n"
    "\n"
    "Builds an update package (update.qar) for the updater.\n"
    "\n"
    "With --to only, the package is complete: one \"add\" line for every file of\n"
    "NEW_DIR. With --from as well, it is partial and turns an installation of\n"
    "OLD_DIR into NEW_DIR: unchanged files (same bytes, same mode) are left out,\n"
    "a file gone from NEW_DIR is removed, a new file is added, and a changed file\n"
    "is patched when its compressed binary patch is smaller than the compressed\n"
    "file, added otherwise (also when only its mode changed: a patch keeps the\n"
    "old mode). Patches are stored as items \".qup/<n>\" (n counts in base 36; files\n"
    "changed the same way share one); paths under .qup/, names ending in\n"
    ".qup-backup and a top-level update.manifest are refused.\n"
    "Symbolic links are carried as links (\"link\" lines, their text as it is),\n"
    "empty directories of NEW_DIR are made (\"mkdir\"), and directories gone from\n"
    "NEW_DIR are removed after their files (\"rmdir\"); a file, a link and a\n"
    "directory may take each other's places. Such packages need an updater that\n"
    "knows these lines.\n"
    "With --max-patches, at most N files are patched (those whose patches save\n"
    "the most); further changed files are added whole.\n"
    "Every changed file below 16 MB is diffed a few times, with different\n"
    "weights for the choices of the diff, and the smallest compressed patch is\n"
    "kept; --quick diffs it once (about twice as fast, the package about 1%\n"
    "larger).\n"
    "\n"
    "A release may hold only regular files, links and directories whose names\n"
    "and link texts a manifest line can quote (no double quote, no CR or LF);\n"
    "anything else is\n"
    "refused, naming it, before the package is written. The same releases give\n"
    "the same bytes.\n"
    "\n"
    "Options:\n"
    "  --from OLD_DIR    the release installed now (omit for a complete package)\n"
    "  --to NEW_DIR      the release to install\n"
    "  -o, --output PACKAGE  the package file to write (replaced only on success)\n"
    "  -j, --jobs N      worker threads for diffing and compressing (default: cores)\n"
    "  -q, --quiet       no progress and no summary\n"
    "  --max-patches N   patch at most N files (0 to 100000; default: no limit)\n"
    "  --quick           diff each changed file once, not a few times\n"
    "  --verify PACKAGE  apply PACKAGE with the real updater to a scratch copy of\n"
    "                    OLD_DIR (an empty directory without --from) and compare\n"
    "                    the result with NEW_DIR: files (contents and modes),\n"
    "                    links (their text) and directories; exit 0 only\n"
    "                    on an exact match\n"
    "  --updater PATH    the updater to verify with (default: updater beside qup-make)\n"
    "  --keep            keep the scratch directory of --verify\n"
    "  --sign SECRET_KEY sign the package into PACKAGE.minisig with a minisign\n"
    "                    secret key (as `minisign -G` makes it); the password of an\n"
    "                    encrypted key is taken from $QUP_SIGN_PASSWORD, else asked\n"
    "                    for on the terminal\n"
    "  --trusted-comment TEXT\n"
    "                    the signed comment that the updater logs (default:\n"
    "                    \"file:<name> timestamp:<seconds>\")\n"
    "  --public-key PUBLIC_KEY\n"
    "                    with --verify: check PACKAGE.minisig against the trusted\n"
    "                    keys in PUBLIC_KEY first, then let the updater check it\n"
    "                    too, with the keys installed beside it\n"
    "  -h, --help        this text\n"
    "\n"
    "Exit status: 0 on success, 1 when the package is refused or does not verify,\n"
    "2 on a usage error.\n";

// fmt must contain exactly one %s. Fixed messages are passed as "%s" plus the text, so a '%' in
// the text is never read as a format directive. Returns 2, the usage-error exit status.
int UsageError(const char* fmt, const char* arg) {
  fputs("qup-make: ", stderr);
  fprintf(stderr, fmt, arg);
  fputs("\nTry 'qup-make --help'.\n", stderr);
  return 2;
}

// Yields 0 when whole is 0 instead of dividing by zero. For example, 250 of 1000 gives 25.0.
double Percent(uint64_t part, uint64_t whole) {
  return whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

// The option that getopt_long just refused, as the user wrote it.
std::string Offending(char** argv) {
  // optopt holds a short option's letter; long-only options have values past 255.
  if (optopt > 0 && optopt < 256) return std::string("-") + static_cast<char>(optopt);
  // Cuts at '=', so an unknown --colour=red is named as --colour.
  std::string arg = argv[optind - 1];
  return arg.substr(0, arg.find('='));
}

// Parses a whole decimal number from lo to hi; false for anything else.
bool ParseNumber(const char* text, long lo, long hi, long* value) {
  char* end = nullptr;
  errno = 0;
  long n = strtol(text, &end, 10);
  // end == text catches empty text and text that does not start with a number. strtol skips
  // leading blanks and takes a sign, so " 4" and "+4" both give 4.
  if (end == text || *end != '\0' || errno != 0 || n < lo || n > hi) return false;
  *value = n;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // These codes start at 256, above every short option character, so they cannot collide with 'o',
  // 'j', 'q', 'h', ':' or '?'.
  enum {
    kFrom = 256,
    kTo,
    kVerify,
    kUpdater,
    kKeep,
    kMaxPatches,
    kSign,
    kComment,
    kPublicKey,
    kQuick
  };
  static const option kLong[] = {{"from", required_argument, nullptr, kFrom},
                                 {"to", required_argument, nullptr, kTo},
                                 {"output", required_argument, nullptr, 'o'},
                                 {"jobs", required_argument, nullptr, 'j'},
                                 {"quiet", no_argument, nullptr, 'q'},
                                 {"max-patches", required_argument, nullptr, kMaxPatches},
                                 {"quick", no_argument, nullptr, kQuick},
                                 {"verify", required_argument, nullptr, kVerify},
                                 {"updater", required_argument, nullptr, kUpdater},
                                 {"keep", no_argument, nullptr, kKeep},
                                 {"sign", required_argument, nullptr, kSign},
                                 {"trusted-comment", required_argument, nullptr, kComment},
                                 {"public-key", required_argument, nullptr, kPublicKey},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  MakeOptions make;
  VerifyOptions verify;
  std::string verifyPackage;
  bool quiet = false;
  SignOptions sign;
  // Stops getopt_long from printing its own messages; its errors come back as ':' or '?'.
  opterr = 0;
  int c;
  // The leading ':' makes a missing value return ':' rather than '?'.
  while ((c = getopt_long(argc, argv, ":o:j:qh", kLong, nullptr)) != -1) {
    // Any option given an empty value is refused. Long-only codes (256 and up) are named from
    // kLong; others are named by their letter, so --output= is reported as -o.
    if (optarg && *optarg == '\0') {
      std::string name = "-" + std::string(1, static_cast<char>(c));
      for (const option* o = kLong; o->name; ++o) {
        if (o->val == c && c >= 256) name = std::string("--") + o->name;
      }
      return UsageError("%s needs a non-empty value", name.c_str());
    }
    long n = 0;
    switch (c) {
      case 'h':
        fputs(kUsage, stdout);
        return 0;
      case 'q':
        quiet = true;
        break;
      case kKeep:
        verify.keep = true;
        break;
      case kQuick:
        make.quick = true;
        break;
      case kFrom:
        make.from = optarg;
        break;
      case kTo:
        make.to = optarg;
        break;
      case 'o':
        make.output = optarg;
        break;
      case kVerify:
        verifyPackage = optarg;
        break;
      case kUpdater:
        verify.updater = optarg;
        break;
      case kSign:
        sign.secret_key = optarg;
        break;
      case kComment:
        sign.trusted_comment = optarg;
        break;
      case kPublicKey:
        verify.public_key = optarg;
        break;
      case kMaxPatches:
        // A limit of 0 is allowed. ChoosePatches then picks no candidate, and every changed file
        // is added whole.
        if (!ParseNumber(optarg, 0, 100000, &n)) {
          return UsageError("--max-patches wants a number from 0 to 100000, not '%s'", optarg);
        }
        make.max_patches = static_cast<unsigned>(n);
        break;
      case 'j':
        if (!ParseNumber(optarg, 1, 256, &n)) {
          return UsageError("-j wants a number from 1 to 256, not '%s'", optarg);
        }
        make.jobs = static_cast<int>(n);
        break;
      case ':':
        return UsageError("%s needs a value", Offending(argv).c_str());
      default:
        return UsageError("unknown option '%s'", Offending(argv).c_str());
    }
  }
  // Without '+' in the option string, getopt_long moves stray words to the end, so any word left
  // from optind onward is an unexpected argument.
  if (optind < argc) return UsageError("unexpected argument '%s'", argv[optind]);
  // Both building and --verify need the new release.
  if (make.to.empty()) return UsageError("%s", "--to NEW_DIR is required");

  // The verify mode refuses the build's output and signing options, copies both release paths into
  // VerifyOptions, and returns VerifyPackage's status as the exit status.
  if (!verifyPackage.empty()) {
    if (!make.output.empty()) return UsageError("%s", "-o does not go with --verify");
    if (!sign.secret_key.empty()) return UsageError("%s", "--sign does not go with --verify");
    verify.package = verifyPackage;
    verify.from = make.from;
    verify.to = make.to;
    return VerifyPackage(verify);
  }
  if (make.output.empty()) return UsageError("%s", "-o PACKAGE is required");
  // The public key is used only to check a signature during --verify.
  if (!verify.public_key.empty()) return UsageError("%s", "--public-key goes with --verify");
  if (sign.secret_key.empty() && !sign.trusted_comment.empty()) {
    return UsageError("%s", "--trusted-comment goes with --sign");
  }
  // Per-file progress is shown only when standard error is a terminal and -q was not given.
  make.progress = !quiet && isatty(2);

  // The key is read first: a wrong password should not cost a whole build.
  sign.quiet = quiet;
  SigSecretKey key;
  if (!sign.secret_key.empty() && LoadSigningKey(sign, &key) != 0) return 1;

  MakeSummary s;
  // MakePackage prints its own reason. It writes to a temporary file and renames it over the
  // output only once finished, so a failure leaves any earlier output file as it was.
  if (MakePackage(make, &s) != 0) return 1;
  if (!sign.secret_key.empty() && SignPackage(make.output, key, sign) != 0) return 1;
  // -q suppresses only this summary; the exit status is still 0.
  if (quiet) return 0;
  printf("qup-make: wrote %s: %u added, %u patched, %u removed, %u unchanged\n",
         make.output.c_str(), s.added, s.patched, s.removed, s.unchanged);
  // complete_estimated is set when some files were unchanged: they are never compressed, so the
  // complete size is extrapolated from the others' compression ratio and printed as "would be
  // about". For example, a package of 2000000 bytes against 8000000 bytes prints 25.0%.
  printf("qup-make: package %llu bytes; a complete package %s%llu bytes (%.1f%%)\n",
         static_cast<unsigned long long>(s.package_size),
         s.complete_estimated ? "would be about " : "is ",
         static_cast<unsigned long long>(s.complete_size),
         Percent(s.package_size, s.complete_size));
  // Counts every candidate ChoosePatches turned down, whether for the --max-patches limit or for
  // the max_patch_source_bytes limit of MakeOptions.
  if (s.patches_declined) {
    printf(
        "qup-make: note: %u changed files added whole rather than patched, to keep the "
        "package within %u patches\n",
        s.patches_declined, make.max_patches);
  }
  // The line appears only when the package has at least one link, mkdir or rmdir line.
  if (s.links + s.dirs_made + s.dirs_removed) {
    printf("qup-make: %u links made or changed, %u empty directories made, %u directories "
           "removed\n",
           s.links, s.dirs_made, s.dirs_removed);
  }
  return 0;
}
