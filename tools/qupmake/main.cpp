// qup-make: builds an update package from two releases of an application,
// or a complete package from one, and checks a package with the updater.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "tools/qupmake/package.h"

namespace {

const char kUsage[] =
    "Usage: qup-make [--from OLD_DIR] --to NEW_DIR -o PACKAGE [-j N] [-q] [--max-patches N]\n"
    "       qup-make --verify PACKAGE [--from OLD_DIR] --to NEW_DIR [--updater PATH] [--keep]\n"
    "\n"
    "Builds an update package (update.qar) for the updater.\n"
    "\n"
    "With --to only, the package is complete: one \"add\" line for every file of\n"
    "NEW_DIR. With --from as well, it is partial and turns an installation of\n"
    "OLD_DIR into NEW_DIR: unchanged files (same bytes, same mode) are left out,\n"
    "a file gone from NEW_DIR is removed, a new file is added, and a changed file\n"
    "is patched when its compressed binary patch is smaller than the compressed\n"
    "file, added otherwise (also when only its mode changed: a patch keeps the\n"
    "old mode). Patches are stored as items \".qup/<path>.qbd\"; paths under .qup/,\n"
    "names ending in .qup-backup and a top-level update.manifest are refused.\n"
    "Directories that become empty stay in place: the manifest removes files only.\n"
    "With --max-patches, at most N files are patched (those whose patches save\n"
    "the most); further changed files are added whole.\n"
    "\n"
    "A release may hold only regular files and directories whose names a\n"
    "manifest line can quote (no double quote, no CR or LF); anything else is\n"
    "refused, naming it, before the package is written. The same releases give\n"
    "the same bytes.\n"
    "\n"
    "Options:\n"
    "  --from OLD_DIR    the release installed now (omit for a complete package)\n"
    "  --to NEW_DIR      the release to install\n"
    "  -o PACKAGE        the package file to write (replaced only on success)\n"
    "  -j N              worker threads for diffing and compressing (default: cores)\n"
    "  -q                no progress and no summary\n"
    "  --max-patches N   patch at most N files (0 to 100000; default: no limit)\n"
    "  --verify PACKAGE  apply PACKAGE with the real updater to a scratch copy of\n"
    "                    OLD_DIR (an empty directory without --from) and compare\n"
    "                    the result with NEW_DIR, contents and modes; exit 0 only\n"
    "                    on an exact match\n"
    "  --updater PATH    the updater to verify with (default: updater beside qup-make)\n"
    "  --keep            keep the scratch directory of --verify\n"
    "  -h, --help        this text\n"
    "\n"
    "Exit status: 0 on success, 1 when the package is refused or does not verify,\n"
    "2 on a usage error.\n";

int UsageError(const char* fmt, const char* arg) {
  fputs("qup-make: ", stderr);
  fprintf(stderr, fmt, arg);
  fputs("\nTry 'qup-make --help'.\n", stderr);
  return 2;
}

double Percent(uint64_t part, uint64_t whole) {
  return whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
  MakeOptions make;
  VerifyOptions verify;
  std::string verifyPackage;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
      fputs(kUsage, stdout);
      return 0;
    }
    if (strcmp(a, "-q") == 0) {
      quiet = true;
      continue;
    }
    if (strcmp(a, "--keep") == 0) {
      verify.keep = true;
      continue;
    }
    std::string joined;
    if (strncmp(a, "-j", 2) == 0 && a[2] != '\0') {
      // -jN as well as -j N, as make takes it.
      joined = a + 2;
      a = "-j";
    }
    bool takesValue = strcmp(a, "--from") == 0 || strcmp(a, "--to") == 0 ||
                      strcmp(a, "-o") == 0 || strcmp(a, "-j") == 0 ||
                      strcmp(a, "--verify") == 0 || strcmp(a, "--updater") == 0 ||
                      strcmp(a, "--max-patches") == 0;
    if (!takesValue) return UsageError("unknown argument '%s'", a);
    if (joined.empty() && i + 1 >= argc) return UsageError("%s needs a value", a);
    const char* v = joined.empty() ? argv[++i] : joined.c_str();
    if (*v == '\0') return UsageError("%s needs a non-empty value", a);
    if (strcmp(a, "--from") == 0) {
      make.from = v;
    } else if (strcmp(a, "--to") == 0) {
      make.to = v;
    } else if (strcmp(a, "-o") == 0) {
      make.output = v;
    } else if (strcmp(a, "--verify") == 0) {
      verifyPackage = v;
    } else if (strcmp(a, "--updater") == 0) {
      verify.updater = v;
    } else if (strcmp(a, "--max-patches") == 0) {
      char* end = nullptr;
      long n = strtol(v, &end, 10);
      if (*end != '\0' || n < 0 || n > 100000) {
        return UsageError("--max-patches wants a number from 0 to 100000, not '%s'", v);
      }
      make.max_patches = static_cast<unsigned>(n);
    } else {
      char* end = nullptr;
      long n = strtol(v, &end, 10);
      if (*end != '\0' || n < 1 || n > 256) return UsageError("-j wants a number from 1 to 256, not '%s'", v);
      make.jobs = static_cast<int>(n);
    }
  }
  if (make.to.empty()) return UsageError("%s", "--to NEW_DIR is required");

  if (!verifyPackage.empty()) {
    if (!make.output.empty()) return UsageError("%s", "-o does not go with --verify");
    verify.package = verifyPackage;
    verify.from = make.from;
    verify.to = make.to;
    return VerifyPackage(verify);
  }
  if (make.output.empty()) return UsageError("%s", "-o PACKAGE is required");
  make.progress = !quiet && isatty(2);

  MakeSummary s;
  if (MakePackage(make, &s) != 0) return 1;
  if (quiet) return 0;
  printf("qup-make: wrote %s: %u added, %u patched, %u removed, %u unchanged\n",
         make.output.c_str(), s.added, s.patched, s.removed, s.unchanged);
  printf("qup-make: package %llu bytes; a complete package %s%llu bytes (%.1f%%)\n",
         static_cast<unsigned long long>(s.package_size),
         s.complete_estimated ? "would be about " : "is ",
         static_cast<unsigned long long>(s.complete_size), Percent(s.package_size, s.complete_size));
  if (!make.from.empty() && !s.diff_available) {
    printf("qup-make: note: built without a diff generator; changed files are added whole\n");
  }
  if (s.patches_declined) {
    printf("qup-make: note: %u changed files added whole rather than patched, to keep the "
           "package within %u patches\n",
           s.patches_declined, make.max_patches);
  }
  if (s.empty_dirs_left) {
    printf("qup-make: note: %u empty directories of the new release are not carried (a package "
           "makes directories only for the files it adds)\n",
           s.empty_dirs_left);
  }
  return 0;
}
