// Release trees as the package builder sees them: regular files and
// directories under a root, named by relative paths with "/" separators.
#ifndef QUP_TOOLS_QUPMAKE_TREE_H_
#define QUP_TOOLS_QUPMAKE_TREE_H_

#include <stdint.h>

#include <string>
#include <vector>

// Archive items of binary patches are named kPatchPrefix + a number in base
// 36, one item for every distinct patch.
// Release paths under this prefix are refused, so they never collide.
extern const char kPatchPrefix[];

struct TreeEntry {
  std::string path;  // relative to the root, "/"-separated, never empty
  bool is_dir = false;
  uint32_t mode = 0;  // permission bits (07777)
  uint64_t size = 0;  // regular files only
};

// Entries sorted by path bytes, which makes every walk over them, and so the
// package, independent of the directory order on disk.
typedef std::vector<TreeEntry> Tree;

// Walks root without following symbolic links. Every entry that a package
// cannot carry (a symbolic link, a special file, and with check_names a name
// the manifest cannot quote or a reserved name) adds one message naming it to
// *problems; the walk goes on so that all of them are reported together.
// Returns false when the root itself cannot be read (the reason in *problems)
// or a problem was found.
bool ScanTree(const std::string& root, Tree* tree, std::vector<std::string>* problems,
              bool check_names = true);

// The path as a quoted C-style string, so that control characters in a name
// show up in messages instead of breaking them.
std::string ShowPath(const std::string& path);

// Reads a whole file. False with *error set when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string* data, std::string* error);
// The same for the file rel of the tree at root, opened relative to the root
// so that root and rel need not fit into one path together.
bool ReadReleaseFile(const std::string& root, const std::string& rel, std::string* data,
                     std::string* error);

// Copies one file and gives the copy exactly the permission bits mode.
bool CopyFileExact(const std::string& from, const std::string& to, uint32_t mode,
                   std::string* error);

// Copies the tree at from into the new directory to, keeping every
// file's contents and permission bits. False with *error set on failure.
bool CopyTree(const std::string& from, const std::string& to, std::string* error);

// Removes a tree; no error when it is missing.
void RemoveWholeTree(const std::string& path);

// Index of path in tree, or -1.
long FindEntry(const Tree& tree, const std::string& path);

// True when some regular file of the tree lies below the directory dir.
bool HoldsFile(const Tree& tree, const std::string& dir);

#endif  // QUP_TOOLS_QUPMAKE_TREE_H_
