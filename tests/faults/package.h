// A realistic installation and an update package for it: a tree of a few MB
// in nested directories with various modes, the next release of it, and the
// package with add, remove, patch, add-if and patch-if lines between them.
#ifndef QUP_TESTS_FAULTS_PACKAGE_H_
#define QUP_TESTS_FAULTS_PACKAGE_H_

#include <map>
#include <string>
#include <vector>

#include "testutil.h"

namespace qup_test {

struct TreeFile {
  std::string data;
  int mode = 0644;
};
// Relative path -> file.
using Tree = std::map<std::string, TreeFile>;

struct PatchJob {
  std::string item;  // archive item of the patch
  std::string old_data, new_data;
};

struct Release {
  Tree old_tree;  // the installation before the update
  Tree new_tree;  // what a complete update makes of it
  std::string manifest;
  std::vector<ArchiveItem> plain_items;  // the manifest included
  std::vector<PatchJob> patch_jobs;      // items made by the diff generator
  int add_lines = 0, remove_lines = 0, patch_lines = 0, add_if_lines = 0, patch_if_lines = 0;
};

// The same release for the same seed.
const Release& TestRelease();

// Every item of the package: the plain ones and the patches.
std::vector<ArchiveItem> BuildItems(const Release& release);

// The package as update.qar bytes. Made once per build and kept in the build
// directory, since every test process needs it and making it takes seconds.
const std::string& ArchiveBytes();

// Writes a tree under root, with the files' modes (directories 0755).
void WriteTree(const std::string& root, const Tree& tree);

}  // namespace qup_test

#endif  // QUP_TESTS_FAULTS_PACKAGE_H_
