// Builds update packages from two releases (or from one, for a complete
// package) and checks them with the real updater.
#ifndef QUP_TOOLS_QUPMAKE_PACKAGE_H_
#define QUP_TOOLS_QUPMAKE_PACKAGE_H_

#include <limits.h>
#include <stdint.h>

#include <string>

struct MakeOptions {
  std::string from;    // old release; empty for a complete package
  std::string to;      // new release
  std::string output;  // the package file
  int jobs = 0;        // worker threads; 0: one per online core
  bool progress = false;
  // Limits on the patches of one package, none by default: the updater
  // holds one patched file at a time. Past a limit, the changed files whose
  // patches save the least are added whole.
  unsigned max_patches = UINT_MAX;
  uint64_t max_patch_source_bytes = UINT64_MAX;
  // Diff each changed file once, with the generator's default costs, instead
  // of with several cost models keeping the smallest patch: faster, and the
  // package is rarely more than about 1% larger.
  bool quick = false;
};

struct MakeSummary {
  unsigned added = 0, patched = 0, removed = 0, unchanged = 0;
  uint64_t package_size = 0;
  uint64_t complete_size = 0;      // size of a complete package for the new release
  bool complete_estimated = false;  // unchanged files were sized by the ratio seen
  unsigned patches_declined = 0;    // patchable files added whole because of the limits
  unsigned links = 0;                // links made or changed
  unsigned dirs_made = 0;            // empty directories of the new release made
  unsigned dirs_removed = 0;         // directories that the update takes away
};

// Builds the package. Every refusal (a file the manifest cannot carry, a
// directory turned into a file, identical releases) is found before the
// output is touched; the package is written to a temporary file beside the
// output and renamed at the end, so a failure leaves no output file.
// Returns 0 and fills *summary, or returns non-zero with the reasons already
// printed on standard error.
int MakePackage(const MakeOptions& options, MakeSummary* summary);

struct VerifyOptions {
  std::string package;
  std::string from;     // empty: apply to an empty installation
  std::string to;
  std::string updater;  // empty: "updater" beside this program
  std::string public_key;  // non-empty: PACKAGE.minisig must verify with these keys
  bool keep = false;    // keep the scratch directory
};

// Applies the package with the real updater to a scratch copy of the old
// release and compares the result with the new release, file by file and
// mode by mode. Prints the verdict; 0 only on an exact match.
int VerifyPackage(const VerifyOptions& options);

#endif  // QUP_TOOLS_QUPMAKE_PACKAGE_H_
