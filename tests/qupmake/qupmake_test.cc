// End-to-end tests of qup-make: packages built from real trees are applied by
// the real updater, and the result must equal the new release exactly.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace qup_test {
namespace {

// Snapshot state of one entry. mode holds the permission bits of a regular file, or -1 for a link.
// data holds the file's bytes, or "-> " plus the link text. Equality needs both fields to match,
// so a change of mode alone, with the same contents, makes two snapshots differ.
struct FileState {
  int mode;
  std::string data;
  bool operator==(const FileState& o) const { return mode == o.mode && data == o.data; }
};

// Every regular file below root, with its mode and contents, and every link,
// with its text (mode -1); directories listed apart.
void Snapshot(const std::string& root, const std::string& rel, std::map<std::string, FileState>* files,
              std::vector<std::string>* dirs) {
  // At the top level rel is empty. The root itself is listed and its children get bare names such
  // as "bin", not "/bin".
  std::string dir = rel.empty() ? root : root + "/" + rel;
  // The walk is depth-first and pre-order: each directory is pushed onto dirs before anything
  // beneath it.
  for (const std::string& name : ListDir(dir)) {
    std::string child = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    // lstat rather than stat, so a link is recorded as a link and a link to a directory is never
    // walked into. An ASSERT here returns only from this call; the test is marked failed and the
    // snapshot stays partial.
    ASSERT_EQ(lstat((root + "/" + child).c_str(), &st), 0) << child;
    // Directories go to their own list, not the file map, so an empty directory still shows up in
    // the comparison.
    if (S_ISDIR(st.st_mode)) {
      dirs->push_back(child);
      Snapshot(root, child, files, dirs);
    } else if (S_ISLNK(st.st_mode)) {
      // readlink does not add a terminating NUL, so the returned length n, not the buffer, bounds
      // the text that is kept.
      char target[4096];
      ssize_t n = readlink((root + "/" + child).c_str(), target, sizeof target);
      // An empty link text or a failing readlink (n of -1) fails the test here.
      ASSERT_GT(n, 0) << child;
      (*files)[child] = {-1, "-> " + std::string(target, static_cast<size_t>(n))};
    } else {
      // Any other kind of entry, such as a fifo or a socket, fails the test; snapshots only ever
      // hold files, links and directories.
      ASSERT_TRUE(S_ISREG(st.st_mode)) << child;
      (*files)[child] = {static_cast<int>(st.st_mode & 07777), ReadFile(root + "/" + child)};
    }
  }
}

// Renders a snapshot for failure messages, one line per entry, in the map's path order. Sizes are
// printed instead of contents because the data is mostly binary. A link prints as "lib/a.so ->
// a.so.1"; a file prints as "bin/app 0755 120000 bytes".
std::string Describe(const std::map<std::string, FileState>& files) {
  std::string out;
  for (const auto& f : files) {
    if (f.second.mode < 0) {
      out += f.first + " " + f.second.data + "\n";
      continue;
    }
    // %04o pads to four octal digits, so mode 0644 prints as "0644" and mode 0 as "0000".
    char mode[16];
    snprintf(mode, sizeof mode, "%04o", f.second.mode);
    out += f.first + " " + mode + " " + std::to_string(f.second.data.size()) + " bytes\n";
  }
  return out;
}

// Deterministic bytes: each byte is the low 8 bits of one draw of rng. It takes n draws, so every
// later draw from the same generator depends on n.
std::string RandomBytes(std::mt19937* rng, size_t n) {
  std::string s(n, '\0');
  // Each draw is 32 bits; masking with 0xff keeps one byte's worth before the narrowing cast.
  for (char& c : s) c = static_cast<char>((*rng)() & 0xff);
  return s;
}

std::string Text(int lines, int salt) {
  std::string s;
  for (int i = 0; i < lines; ++i) {
    s += "line " + std::to_string(i) + " of a configuration file, value " +
         std::to_string((i * 7919 + salt) % 1000) + "\n";
  }
  return s;
}

// A file, directory or link to create in a release; data empty and dir set
// for a directory; link set for a link, whose text is data.
struct Item {
  // Path relative to the release root, with '/' between components.
  std::string path;
  // Contents of a file, or the link text of a link; unused for a directory.
  std::string data;
  // Mode that Make gives a regular file; Make ignores it for links and directories.
  mode_t mode = 0644;
  bool dir = false;
  bool link = false;
};

// Builds a link item. The 0777 mode is never applied, since Make creates links with symlink.
Item Link(const std::string& path, const std::string& target) {
  return {path, target, 0777, false, true};
}

// Fixture that lays out old and new release trees in a scratch directory, runs qup-make on them
// and applies the result with the updater. The file-creation mask is held at 0 for the whole test.
class QupMakeTest : public ::testing::Test {
 protected:
  // umask returns the previous mask, which TearDown puts back.
  void SetUp() override {
    // The updater applies its file-creation mask to every file it makes; the
    // package's modes are only seen unchanged with a mask of 0.
    mOldMask = umask(0);
  }
  // Restores the mask saved in SetUp so later tests in the same process see the original one.
  void TearDown() override { umask(mOldMask); }

  // Each case of a table starts over in a scratch directory of its own.
  void Fresh() { mScratch.reset(new ScratchDir()); }
  // All paths go through mScratch, so after Fresh they point into the new directory.
  std::string At(const std::string& rel) const { return *mScratch / rel; }
  std::string Old() const { return At("old"); }
  std::string New() const { return At("new"); }
  // The package lives under out/, which QupMake creates before each run.
  std::string Pkg() const { return At("out/update.qar"); }

  // Lays out root from items, in order. A directory item gets its whole chain by writing and then
  // unlinking a placeholder file inside it. A link item does the same, then removes the empty last
  // level so symlink can take that name. For Link("lib/libfoo.so", "libfoo.so.1"), lib/libfoo.so/
  // is made, rmdir leaves only lib/, and the link is created there.
  static void Make(const std::string& root, const std::vector<Item>& items) {
    // The mkdir result is ignored, so a root that already exists is reused.
    mkdir(root.c_str(), 0755);
    for (const Item& it : items) {
      if (it.dir || it.link) {
        WriteFile(root + "/" + it.path + "/.tmp", "");
        unlink((root + "/" + it.path + "/.tmp").c_str());
      }
      if (it.link) {
        rmdir((root + "/" + it.path).c_str());
        ASSERT_EQ(symlink(it.data.c_str(), (root + "/" + it.path).c_str()), 0) << it.path;
      } else if (!it.dir) {
        // The file's mode is exactly it.mode only because SetUp set the mask to 0.
        WriteFile(root + "/" + it.path, it.data, it.mode);
      }
    }
  }

  // Runs qup-make with args. args is taken by value so the program path can be put in front. out/
  // is made first so every -o path under it has a directory.
  RunResult QupMake(std::vector<std::string> args, RunOptions options = RunOptions()) {
    args.insert(args.begin(), QUP_MAKE_PATH);
    mkdir(At("out").c_str(), 0755);
    // The timeout is only ever raised: a default RunOptions gets at least mRunTimeoutMs (60000),
    // and NoPatchLimitByDefault raises that to 600000.
    if (options.timeout_ms < mRunTimeoutMs) options.timeout_ms = mRunTimeoutMs;
    RunResult r = RunProgram(args, options);
    // A timeout only records a failure; the result is still returned for the caller's own checks.
    EXPECT_FALSE(r.timed_out);
    return r;
  }

  // How long qup-make and the updater may take in one run of BuildAndApply.
  int mRunTimeoutMs = 60000;

  // Builds the package from old to new and applies it with the updater to a
  // copy of old; returns the manifest that the updater read.
  std::string BuildAndApply(bool complete = false, std::vector<std::string> extra = {}) {
    // Extra options go at the end; --from is put in front only for a delta package. A complete
    // package is built from the new tree alone.
    std::vector<std::string> args = {"--to", New(), "-o", Pkg()};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!complete) args.insert(args.begin(), {"--from", Old()});
    RunResult made = QupMake(args);
    // EXPECT, not ASSERT: a failed build still goes on to the updater, so the later failures show
    // what was produced.
    EXPECT_EQ(made.exit_code, 0) << made.err;
    // install is the tree that gets updated. update holds the package, and the update.status,
    // update.log and update.manifest files are read from it afterwards.
    std::string install = At("install"), update = At("update");
    if (complete) {
      // A complete package is applied to an empty directory.
      mkdir(install.c_str(), 0755);
    } else {
      // cp -a keeps modes and links, so the install starts as an exact copy of the old release.
      RunResult cp = RunProgram({"/bin/cp", "-a", Old(), install});
      EXPECT_EQ(cp.exit_code, 0) << cp.err;
    }
    // The package is handed to the updater as update.qar inside the update directory.
    WriteFile(update + "/update.qar", ReadFile(Pkg()));
    RunOptions options;
    // The updater runs with the installation as its working directory and is given the update
    // directory as its only argument.
    options.cwd = install;
    options.unset_env = {"DISPLAY"};
    options.timeout_ms = mRunTimeoutMs;
    RunResult run = RunProgram({QUP_UPDATER_PATH, update}, options);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // The status must be exactly "succeeded\n"; on a mismatch the updater's log is shown.
    EXPECT_EQ(ReadFile(update + "/update.status"), "succeeded\n") << ReadFile(update + "/update.log");

    std::map<std::string, FileState> got, want;
    std::vector<std::string> gotDirs, wantDirs;
    // The updated tree is compared with the new release: every path, mode, content and link text.
    Snapshot(install, "", &got, &gotDirs);
    Snapshot(New(), "", &want, &wantDirs);
    EXPECT_TRUE(got == want) << "updated:\n" << Describe(got) << "expected:\n" << Describe(want);
    // The same directories: made when the new release has them, empty ones
    // too, and gone when it has not.
    EXPECT_EQ(gotDirs, wantDirs);
    // The manifest is returned so callers can check which kind of line each path got.
    return ReadFile(update + "/update.manifest");
  }

  // Made at construction, so a test that never calls Fresh still has a scratch directory. Fresh
  // swaps in a new one.
  std::unique_ptr<ScratchDir> mScratch{new ScratchDir()};
  // Overwritten by SetUp before any test body runs.
  mode_t mOldMask = 022;
};

// The item that the manifest's patch line for path names; "" without one.
std::string PatchItemOf(const std::string& manifest, const std::string& path) {
  // Patch lines end in `" "PATH"` and a newline, so the search is for that tail, then back to the
  // start of its line. For path bin/app and the line `patch ".qup/1" "bin/app"`, the text between
  // `patch "` and the tail is `.qup/1`.
  const std::string tail = "\" \"" + path + "\"\n";
  // Every occurrence is tried, since the same tail also ends other lines for that path, such as a
  // link line naming it.
  for (size_t at = manifest.find(tail); at != std::string::npos; at = manifest.find(tail, at + 1)) {
    // When no newline comes before the match, rfind returns npos and npos + 1 wraps to 0, so the
    // manifest's first line is handled too.
    const size_t start = manifest.rfind('\n', at) + 1;
    // Only a line starting with `patch "` counts; 7 is the length of that prefix.
    if (manifest.compare(start, 7, "patch \"") == 0) return manifest.substr(start + 7, at - start - 7);
  }
  return "";
}

// Patch items are ".qup/" and a number in base 36.
bool IsShortPatchItem(const std::string& item) {
  // Accepts ".qup/" followed by at least one lowercase base-36 digit. ".qup/1z" passes. ".qup/"
  // fails on size, and ".qup/A" fails because uppercase is not in the set.
  const std::string prefix = ".qup/";
  if (item.size() <= prefix.size() || item.compare(0, prefix.size(), prefix) != 0) return false;
  return item.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz", prefix.size()) ==
         std::string::npos;
}

// One table case: the old and new trees to build, and manifest lines the package must contain.
struct RoundTripCase {
  const char* name;
  std::vector<Item> old_items;
  std::vector<Item> new_items;
  // Manifest lines that must be there; "patch * PATH" stands for a patch line
  // of PATH naming a short patch item.
  std::vector<std::string> expect_lines;
};

// gtest prints a parameter through this, so failure messages name the case instead of dumping its
// bytes.
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

// A fixed seed of 7 makes every case's random data the same on each run.
std::vector<RoundTripCase> RoundTripCases() {
  std::mt19937 rng(7);
  std::string bin = RandomBytes(&rng, 120000);
  std::string binTweaked = bin;
  // Flips the bytes at 1000, 18000, 35000, 52000, 69000, 86000 and 103000, seven in all. Then 28
  // bytes are inserted at 60000. The result is still mostly the original, so a patch is expected
  // to win.
  for (size_t i = 1000; i < binTweaked.size(); i += 17000) binTweaked[i] ^= 0x5a;
  binTweaked.insert(60000, "inserted bytes in the middle");
  // Unrelated random data: a patch from bin cannot beat the whole file, so the file is expected to
  // be added.
  std::string other = RandomBytes(&rng, 100000);
  std::string text = Text(4000, 1);
  std::string textTweaked = text;
  textTweaked.replace(textTweaked.find("line 2000 "), 4, "LINE");
  textTweaked += "one more line\n";

  // Expected lines are matched as whole lines. An entry holding several lines must appear as one
  // consecutive run, in that order: children before parents for rmdir, and removes before rmdirs.
  // In modes_changed a change of mode alone, with the same contents, is expected to ship the file
  // whole with an add line.
  std::vector<RoundTripCase> cases = {
      {"text_changed_a_little",
       {{"etc/app.conf", text}, {"README", "read me\n"}},
       {{"etc/app.conf", textTweaked}, {"README", "read me\n"}},
       {"patch * \"etc/app.conf\""}},
      {"binary_changed_a_little",
       {{"bin/app", bin, 0755}},
       {{"bin/app", binTweaked, 0755}},
       {"patch * \"bin/app\""}},
      {"binary_changed_entirely",
       {{"lib/data.bin", bin}},
       {{"lib/data.bin", other}},
       {"add \"lib/data.bin\""}},
      {"files_added_in_nested_new_directories",
       {{"a", "a\n"}},
       {{"a", "a\n"}, {"x/y/z/deep.txt", "deep\n"}, {"x/top.txt", "top\n", 0600}},
       {"add \"x/top.txt\"", "add \"x/y/z/deep.txt\""}},
      {"file_and_whole_directory_removed",
       {{"keep", "k"}, {"gone.txt", "g"}, {"plugins/one.so", "1"}, {"plugins/sub/two.so", "2"}},
       {{"keep", "k"}},
       {"remove \"gone.txt\"", "remove \"plugins/one.so\"", "remove \"plugins/sub/two.so\""}},
      {"empty_files",
       {{"was_empty", ""}, {"becomes_empty", "data\n"}, {"stays_empty", ""}},
       {{"was_empty", "now full\n"}, {"becomes_empty", ""}, {"stays_empty", ""}, {"new_empty", ""}},
       {"add \"new_empty\""}},
      {"modes_changed",
       {{"script.sh", "#!/bin/sh\necho hi\n", 0644}, {"both", text, 0644}, {"ro", "x", 0644}},
       {{"script.sh", "#!/bin/sh\necho hi\n", 0755},
        {"both", textTweaked, 0600},
        {"ro", "x", 0444}},
       {"add \"script.sh\"", "add \"both\"", "add \"ro\""}},
      {"names_with_spaces",
       {{"my docs/old file.txt", "old"}, {" lead", "l"}},
       {{"my docs/new file.txt", "new"}, {" lead", "l2"}, {"trail ", "t"}, {"  two  /  x  ", "x"}},
       {"add \"  two  /  x  \"", "add \"trail \"", "remove \"my docs/old file.txt\""}},
      {"file_becomes_directory",
       {{"share", "a file\n"}},
       {{"share/icons/app.png", bin.substr(0, 5000)}},
       {"remove \"share\"", "add \"share/icons/app.png\""}},
      {"empty_directory_in_new_release_is_made",
       {{"f", "1"}},
       {{"f", "2"}, {"plugins", "", 0755, true}, {"a/b/c", "", 0755, true}},
       {"add \"f\"", "mkdir \"plugins\"", "mkdir \"a/b/c\""}},
      {"directories_emptied_go_after_their_files",
       {{"keep", "k"}, {"x/y/f1", "1"}, {"x/f2", "2"}, {"x/y/z", "", 0755, true}},
       {{"keep", "k"}},
       {"rmdir \"x/y/z\"\nrmdir \"x/y\"\nrmdir \"x\""}},
      {"links_new_changed_removed",
       {{"lib/libfoo.so.1.1", bin, 0755},
        Link("lib/libfoo.so.1", "libfoo.so.1.1"),
        Link("lib/libfoo.so", "libfoo.so.1"),
        Link("old-link", "gone"),
        Link("same", "lib")},
       {{"lib/libfoo.so.1.2", binTweaked, 0755},
        Link("lib/libfoo.so.1", "libfoo.so.1.2"),
        Link("lib/libfoo.so", "libfoo.so.1"),
        Link("bin/app", "../lib/app/app"),
        Link("doc", "/usr/share/doc/app"),
        Link("lib64", "lib"),
        Link("same", "lib")},
       {"link \"libfoo.so.1.2\" \"lib/libfoo.so.1\"", "link \"../lib/app/app\" \"bin/app\"",
        "link \"/usr/share/doc/app\" \"doc\"", "link \"lib\" \"lib64\"", "remove \"old-link\""}},
      {"file_and_link_swap_places",
       {{"a", "file a"}, Link("b", "a")},
       {Link("a", "b"), {"b", "file b"}},
       {"link \"b\" \"a\"", "add \"b\""}},
      {"directory_becomes_file_and_link",
       {{"d/a", "a"}, {"d/sub/b", "b"}, {"e/x", "x"}},
       {{"d", "now a file"}, Link("e", "d")},
       {"remove \"d/a\"\nremove \"d/sub/b\"\nremove \"e/x\"\nrmdir \"d/sub\"\nrmdir \"d\"\nrmdir "
        "\"e\"",
        "add \"d\"", "link \"d\" \"e\""}},
      {"link_to_directory_becomes_directory",
       {{"real/f", "f"}, Link("plugins", "real")},
       {{"real/f", "f"}, {"plugins/p", "p"}, {"empty", "", 0755, true}},
       {"remove \"plugins\"", "add \"plugins/p\"", "mkdir \"empty\""}},
  };
  return cases;
}

// Joins the fixture to the table: each RoundTripCase runs as its own test with its own fixture and
// scratch directory.
class RoundTrip : public QupMakeTest, public ::testing::WithParamInterface<RoundTripCase> {};

// BuildAndApply already checks that the update reproduces the new tree; this test then checks the
// expected manifest lines.
TEST_P(RoundTrip, ThroughTheUpdater) {
  const RoundTripCase& c = GetParam();
  Make(Old(), c.old_items);
  Make(New(), c.new_items);
  std::string manifest = BuildAndApply();
  for (const std::string& line : c.expect_lines) {
    // "patch * " is 8 characters, and index 8 is the opening quote. The path is taken from 9 up to
    // the closing quote. For `patch * "bin/app"` (17 characters), substr(9, 7) gives bin/app.
    if (line.compare(0, 8, "patch * ") == 0) {
      const std::string path = line.substr(9, line.size() - 10);
      EXPECT_TRUE(IsShortPatchItem(PatchItemOf(manifest, path))) << line << "\n" << manifest;
      continue;
    }
    // Newlines on both sides force a whole-line match. An expected line therefore can never be the
    // manifest's first line.
    EXPECT_NE(manifest.find("\n" + line + "\n"), std::string::npos) << line << "\n" << manifest;
  }
}

// Test names come from the case names, so each name must be unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RoundTrip, ::testing::ValuesIn(RoundTripCases()),
                         [](const ::testing::TestParamInfo<RoundTripCase>& info) {
                           return std::string(info.param.name);
                         });

// Random trees: every kind of change at once, in several seeds.
TEST_F(QupMakeTest, RoundTripsGeneratedTrees) {
  // Three seeds, each in a fresh scratch directory so the trees of one seed never mix with the
  // next.
  for (unsigned seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Fresh();
    std::mt19937 rng(seed);
    std::vector<Item> oldItems, newItems;
    const mode_t modes[] = {0644, 0755, 0600, 0444};
    for (int i = 0; i < 40; ++i) {
      // Paths spread over 4 × 3 subdirectories. The index i keeps every path unique, and every
      // fifth name (i = 0, 5, 10, …) ends in " spaced". For example, i = 5 gives "dX/sY/f5
      // spaced".
      std::string path = "d" + std::to_string(rng() % 4) + "/s" + std::to_string(rng() % 3) +
                         "/f" + std::to_string(i) + (i % 5 == 0 ? " spaced" : "");
      // Every third file is text of 0 to 299 lines; the rest are 0 to 19999 random bytes. Either
      // can be empty.
      std::string data = (i % 3 == 0) ? Text(static_cast<int>(rng() % 300), i)
                                      : RandomBytes(&rng, rng() % 20000);
      Item old{path, data, modes[rng() % 4]};
      // Draws 4 and 5 both fall to default, so "unchanged" is twice as likely as each other
      // outcome.
      switch (rng() % 6) {
        case 0:  // removed
          oldItems.push_back(old);
          break;
        case 1: {  // changed a little
          Item changed = old;
          // Flips the low bit of one byte, skipped for empty data. The appended "tail" makes every
          // such file differ, even an empty one.
          if (!changed.data.empty()) changed.data[rng() % changed.data.size()] ^= 1;
          changed.data += "tail";
          oldItems.push_back(old);
          newItems.push_back(changed);
          break;
        }
        case 2: {  // mode changed
          Item changed = old;
          // 0755 becomes 0644; every other mode becomes 0755, so the mode always changes.
          changed.mode = changed.mode == 0755 ? 0644 : 0755;
          oldItems.push_back(old);
          newItems.push_back(changed);
          break;
        }
        case 3:  // new
          // New files go under new/ so they can never share a path with a file of the old tree.
          old.path = "new/" + old.path;
          newItems.push_back(old);
          break;
        default:  // unchanged
          oldItems.push_back(old);
          newItems.push_back(old);
      }
    }
    Make(Old(), oldItems);
    Make(New(), newItems);
    // No manifest lines are checked here; only the full tree comparison inside BuildAndApply.
    BuildAndApply();
  }
}

TEST_F(QupMakeTest, CompletePackageInstallsIntoAnEmptyDirectory) {
  // "empty" is an empty regular file, not a directory, because its dir flag is false.
  Make(New(), {{"bin/app", "binary", 0755}, {"share/doc/README", "doc"}, {"empty", ""}});
  std::string manifest = BuildAndApply(/*complete=*/true);
  EXPECT_NE(manifest.find("\nadd \"bin/app\"\n"), std::string::npos) << manifest;
  // A complete package starts from an empty installation, so it must carry no remove line at all.
  EXPECT_EQ(manifest.find("remove"), std::string::npos) << manifest;
}

// Without --max-patches every changed file whose patch is the smaller is
// patched, far past the 512 of the former limit.
TEST_F(QupMakeTest, NoPatchLimitByDefault) {
  // 600 files of 3000 random bytes, each with one byte flipped at i % 3000. That is the byte at
  // position i for every i below 3000. Each patch is tiny next to its file.
  std::mt19937 rng(9);
  const int kFiles = 600;
  std::vector<Item> oldItems, newItems;
  for (int i = 0; i < kFiles; ++i) {
    std::string data = RandomBytes(&rng, 3000);
    oldItems.push_back({"d/f" + std::to_string(i), data});
    data[i % data.size()] ^= 0x55;
    newItems.push_back({"d/f" + std::to_string(i), data});
  }
  Make(Old(), oldItems);
  Make(New(), newItems);
  // Hundreds of diffs and patches take long under the sanitizers.
  mRunTimeoutMs = 600000;
  std::string manifest = BuildAndApply(false);
  size_t patches = 0;
  // Counts every occurrence of "\npatch ", so a patch on the manifest's first line would not be
  // counted.
  for (size_t at = manifest.find("\npatch "); at != std::string::npos;
       at = manifest.find("\npatch ", at + 1)) {
    ++patches;
  }
  // Every file must be patched and none added whole; only the first 2000 characters are printed on
  // failure.
  EXPECT_EQ(patches, static_cast<size_t>(kFiles)) << manifest.substr(0, 2000);
  EXPECT_EQ(manifest.find("\nadd "), std::string::npos) << manifest.substr(0, 2000);
}

// Past a limit given by --max-patches, the files whose patches save the
// most are patched, the rest added whole.
TEST_F(QupMakeTest, PatchLimitKeepsTheLargestSavings) {
  // f1 to f5 hold 20000 to 100000 random bytes, each with its middle byte flipped. The bytes saved
  // by patching grow with size, so with a limit of 2 only f4 and f5 should be patched.
  std::mt19937 rng(5);
  std::vector<Item> oldItems, newItems;
  for (int i = 1; i <= 5; ++i) {
    std::string data = RandomBytes(&rng, 20000 * i);
    oldItems.push_back({"f" + std::to_string(i), data});
    data[data.size() / 2] ^= 0x55;
    newItems.push_back({"f" + std::to_string(i), data});
  }
  Make(Old(), oldItems);
  Make(New(), newItems);
  std::string manifest = BuildAndApply(false, {"--max-patches", "2"});
  for (const char* patched : {"f4", "f5"}) {
    EXPECT_TRUE(IsShortPatchItem(PatchItemOf(manifest, patched))) << patched << "\n" << manifest;
  }
  for (const char* added : {"f1", "f2", "f3"}) {
    EXPECT_NE(manifest.find(std::string("\nadd \"") + added + "\"\n"), std::string::npos)
        << added << "\n" << manifest;
  }
}

// The same file installed at several paths and changed the same way needs
// one patch item, named by every one of its lines; the updater extracts it
// for each line.
TEST_F(QupMakeTest, IdenticalPatchesShareOneItem) {
  std::mt19937 rng(11);
  const std::string lib = RandomBytes(&rng, 60000);
  std::string libChanged = lib;
  // Flips bytes 500, 9500, 18500 and so on through the 60000-byte library, identically for all
  // three copies.
  for (size_t i = 500; i < libChanged.size(); i += 9000) libChanged[i] ^= 0x21;
  const std::string other = RandomBytes(&rng, 50000);
  std::string otherChanged = other;
  otherChanged[25000] ^= 0x11;
  // The copies sit at different depths, and one name has a space, so sharing cannot depend on the
  // path.
  const std::vector<std::string> copies = {"a/lib.so", "b/c/lib.so", "z/lib copy.so"};
  std::vector<Item> oldItems = {{"other.bin", other}}, newItems = {{"other.bin", otherChanged}};
  for (const std::string& path : copies) {
    oldItems.push_back({path, lib, 0755});
    newItems.push_back({path, libChanged, 0755});
  }
  Make(Old(), oldItems);
  Make(New(), newItems);
  const std::string manifest = BuildAndApply();

  const std::string shared = PatchItemOf(manifest, copies[0]);
  EXPECT_TRUE(IsShortPatchItem(shared)) << manifest;
  // Every copy's patch line must name the very item found for the first copy.
  for (const std::string& path : copies) EXPECT_EQ(PatchItemOf(manifest, path), shared) << manifest;
  const std::string own = PatchItemOf(manifest, "other.bin");
  EXPECT_TRUE(IsShortPatchItem(own)) << manifest;
  // The other file's patch differs, so it must have an item of its own.
  EXPECT_NE(own, shared);

  // Lists the archive's items; the loop below reads one item name per line.
  const RunResult listed = RunProgram({QUP_QAR_PATH, "-t", "-f", Pkg()});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  std::vector<std::string> items;
  // end is set in each pass. A last line without a newline ends at the size of the output.
  for (size_t at = 0, end; at < listed.out.size(); at = end + 1) {
    end = listed.out.find('\n', at);
    if (end == std::string::npos) end = listed.out.size();
    // Only patch items are kept. Exactly two must exist: the shared one stored once, and
    // other.bin's.
    if (listed.out.compare(at, 5, ".qup/") == 0) items.push_back(listed.out.substr(at, end - at));
  }
  // Both lists are sorted, so the listing's order does not matter.
  std::sort(items.begin(), items.end());
  std::vector<std::string> want = {shared, own};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(items, want) << listed.out;
}

// Source code as people edit it: lines made of a few hundred identifiers,
// changed by inserting lines that reuse them, renaming some and deleting
// others. Patches of such files are where the generator's cost models
// differ most.
std::string SourceLine(std::mt19937* rng, const std::vector<std::string>& words) {
  // Picks a random word from the list; each call takes one draw.
  auto word = [&] { return words[(*rng)() % words.size()]; };
  // Indentation of 0, 4, 8, 12 or 16 spaces.
  std::string line(4 * ((*rng)() % 5), ' ');
  // One of four line shapes. The closing-brace shape uses no words, so lines draw different
  // numbers of values from rng.
  switch ((*rng)() % 4) {
    case 0:
      return line + "const " + word() + " = " + word() + "(" + word() + ", " + word() + ");\n";
    case 1:
      return line + "if (" + word() + "." + word() + " === \"" + word() + "\") {\n";
    case 2:
      return line + "return " + word() + "." + word() + "(" + std::to_string((*rng)() % 1000) +
             ");\n";
    default:
      return line + "}\n";
  }
}

// Builds 300 camelCase identifiers from 16 lowercase parts. Each starts with one part and adds 0
// to 2 capitalised ones, such as "routeErrorPage". Duplicates are possible.
std::vector<std::string> SourceWords(std::mt19937* rng) {
  const char* parts[] = {"page",   "route",  "issue",  "build", "title",   "format",
                         "module", "error",  "path",   "file",  "request", "url",
                         "render", "config", "client", "server"};
  std::vector<std::string> words;
  for (int i = 0; i < 300; ++i) {
    std::string w = parts[(*rng)() % 16];
    for (unsigned k = (*rng)() % 3; k > 0; --k) {
      std::string p = parts[(*rng)() % 16];
      // Capitalises by ASCII offset; this holds only because every part starts with a lowercase
      // letter.
      p[0] = static_cast<char>(p[0] - 'a' + 'A');
      w += p;
    }
    words.push_back(w);
  }
  return words;
}

// qup-make diffs every changed file with several cost models and keeps the
// smallest compressed patch; --quick diffs once, with the generator's
// defaults. Both packages must install the new release, and no item of the
// full build may be larger than --quick's for the same file.
TEST_F(QupMakeTest, TryingSeveralCostModelsNeverMakesAPatchLarger) {
  // 16 files; file f has 100 + 150f lines before editing, from 100 up to 2350.
  std::mt19937 rng(17);
  const std::vector<std::string> words = SourceWords(&rng);
  std::vector<Item> oldItems, newItems;
  for (int f = 0; f < 16; ++f) {
    std::vector<std::string> lines;
    for (int i = 0, n = 100 + 150 * f; i < n; ++i) lines.push_back(SourceLine(&rng, words));
    std::string before;
    for (const std::string& l : lines) before += l;
    // 3 to 22 edits per file. Starting from at least 100 lines, a file can never be emptied, so
    // rng() % lines.size() never divides by zero.
    for (int e = 0, edits = 3 + static_cast<int>(rng() % 20); e < edits; ++e) {
      const size_t at = rng() % lines.size();
      switch (rng() % 3) {
        case 0:
          // Inserts before position at, which is always below the current size.
          lines.insert(lines.begin() + static_cast<long>(at), SourceLine(&rng, words));
          break;
        case 1:
          lines.erase(lines.begin() + static_cast<long>(at));
          break;
        default: {
          // Renames one word: in every line, its first occurrence is replaced by another random
          // word, which may be the same word.
          const std::string& from = words[rng() % words.size()];
          for (std::string& l : lines) {
            const size_t hit = l.find(from);
            if (hit != std::string::npos) l.replace(hit, from.size(), words[rng() % words.size()]);
          }
        }
      }
    }
    std::string after;
    for (const std::string& l : lines) after += l;
    const std::string path = "src/file" + std::to_string(f) + ".js";
    oldItems.push_back({path, before});
    newItems.push_back({path, after});
  }
  Make(Old(), oldItems);
  Make(New(), newItems);

  // Stored size of each file's item, by path, in the package just built.
  auto storedSizes = [&](const std::string& manifest) {
    const RunResult listed = RunProgram({QUP_QAR_PATH, "-t", "-v", "-f", Pkg()});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    std::map<std::string, uint64_t> byItem, byPath;
    std::istringstream in(listed.out);
    std::string mode, name;
    uint64_t stored, length;
    while (in >> mode >> stored >> length >> name) byItem[name] = stored;
    for (const Item& it : newItems) {
      const std::string item = PatchItemOf(manifest, it.path);
      // Every file must have an item in the package, whichever way it was stored.
      EXPECT_TRUE(byItem.count(item.empty() ? it.path : item)) << it.path << "\n" << manifest;
      byPath[it.path] = byItem[item.empty() ? it.path : item];
    }
    return byPath;
  };
  // Sizes are read right after each build because the second build writes its package to the same
  // Pkg() path.
  const std::string quickManifest = BuildAndApply(false, {"--quick"});
  const std::map<std::string, uint64_t> quick = storedSizes(quickManifest);
  const uint64_t quickSize = ReadFile(Pkg()).size();
  // The second run needs a fresh start: cp -a onto an existing directory would copy the old
  // release inside it rather than over it.
  RemoveTree(At("install"));
  RemoveTree(At("update"));
  const std::string fullManifest = BuildAndApply(false);
  const std::map<std::string, uint64_t> full = storedSizes(fullManifest);
  const uint64_t fullSize = ReadFile(Pkg()).size();

  // The whole package of the full build must not be larger than the quick one.
  EXPECT_LE(fullSize, quickSize);
  int smaller = 0;
  for (const auto& q : quick) {
    // File by file, the full build's item must be no larger; smaller counts the files where it is
    // strictly smaller.
    EXPECT_LE(full.at(q.first), q.second) << q.first;
    smaller += full.at(q.first) < q.second;
  }
  // The other models must have made a difference somewhere, or this test
  // would not see a choice that keeps the wrong patch.
  EXPECT_GT(smaller, 0);
}

struct RefusalCase {
  const char* name;
  // Adds the offending entry to the old or new tree; it receives both roots.
  std::function<void(const std::string& oldRoot, const std::string& newRoot)> setup;
  std::string shown;  // how the offending path appears in the message
};

TEST_F(QupMakeTest, RefusesWhatAManifestCannotCarryAndWritesNothing) {
  // Each message fragment is the path as qup-make quotes it, with escapes. For example, the name
  // `say "hi"` appears as `say \"hi\"`. The lib/ directory that some setups write into exists
  // because Make creates lib/keep.so.
  std::vector<RefusalCase> cases = {
      {"double quote", [](const std::string&, const std::string& n) { WriteFile(n + "/say \"hi\"", "x"); },
       "say \\\"hi\\\""},
      {"line feed", [](const std::string&, const std::string& n) { WriteFile(n + "/two\nlines", "x"); },
       "two\\nlines"},
      {"carriage return", [](const std::string&, const std::string& n) { WriteFile(n + "/cr\rname", "x"); },
       "cr\\rname"},
      {"link text with a double quote",
       [](const std::string&, const std::string& n) {
         ASSERT_EQ(symlink("say \"hi\"", (n + "/lib/link.so").c_str()), 0);
       },
       "lib/link.so\": its link text holds a double quote"},
      {"link text with a line feed",
       [](const std::string&, const std::string& n) {
         ASSERT_EQ(symlink("two\nlines", (n + "/lib/link.so").c_str()), 0);
       },
       "lib/link.so\": its link text holds a line break"},
      {"link under a backup name",
       [](const std::string&, const std::string& n) {
         ASSERT_EQ(symlink("keep.so", (n + "/lib/keep.so.qup-backup").c_str()), 0);
       },
       "lib/keep.so.qup-backup"},
      {"fifo",
       [](const std::string&, const std::string& n) { ASSERT_EQ(mkfifo((n + "/pipe").c_str(), 0644), 0); },
       "pipe"},
      {"backup name", [](const std::string&, const std::string& n) { WriteFile(n + "/a.qup-backup", "x"); },
       "a.qup-backup"},
      {"reserved patch prefix", [](const std::string&, const std::string& n) { WriteFile(n + "/.qup/x", "x"); },
       ".qup"},
      {"manifest name", [](const std::string&, const std::string& n) { WriteFile(n + "/update.manifest", "x"); },
       "update.manifest"},
      {"socket in the old release",
       [](const std::string& o, const std::string&) {
         // A Unix socket bound to a path leaves a socket file at old/sock. Closing the descriptor
         // does not remove that file, so the old tree keeps it.
         int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(fd, 0);
         struct sockaddr_un addr = {};
         addr.sun_family = AF_UNIX;
         snprintf(addr.sun_path, sizeof addr.sun_path, "%s/sock", o.c_str());
         ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
         close(fd);
       },
       "sock\": a socket"},
  };
  // Each case gets a fresh scratch directory and trees that differ in lib/keep.so. Without the
  // offending entry, packaging would succeed.
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Make(Old(), {{"lib/keep.so", "k"}});
    Make(New(), {{"lib/keep.so", "k2"}});
    c.setup(Old(), New());
    RunResult r = QupMake({"--from", Old(), "--to", New(), "-o", Pkg()});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
    // out/ must be empty afterwards: no package and no temporary file left behind.
    EXPECT_EQ(ListDir(At("out")), std::vector<std::string>()) << r.err;
  }
}

// On refusal, a file already at the output path must keep its old bytes.
TEST_F(QupMakeTest, RefusalLeavesAnExistingPackageAlone) {
  Make(Old(), {{"a", "1"}});
  Make(New(), {{"a", "2"}});
  ASSERT_EQ(mkfifo((New() + "/fifo").c_str(), 0644), 0);
  WriteFile(Pkg(), "an earlier package");
  RunResult r = QupMake({"--from", Old(), "--to", New(), "-o", Pkg()});
  // Refusal exits with 1, not the usage code 2.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(ReadFile(Pkg()), "an earlier package");
}

// Trees equal in every path, mode and content give exit 1, a message containing "identical", and
// no package file.
TEST_F(QupMakeTest, IdenticalReleasesGiveNoPackage) {
  Make(Old(), {{"a", "same"}, {"d/b", "same", 0755}});
  Make(New(), {{"a", "same"}, {"d/b", "same", 0755}});
  RunResult r = QupMake({"--from", Old(), "--to", New(), "-o", Pkg()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("identical"), std::string::npos) << r.err;
  EXPECT_FALSE(Exists(Pkg()));
}

// Builds three packages from equal inputs and requires identical bytes. One uses -j 1, one -j 2,
// and one uses a copy of the new tree whose files were created in the opposite order.
TEST_F(QupMakeTest, SameInputsGiveTheSameBytes) {
  std::mt19937 rng(11);
  std::vector<Item> oldItems, newItems;
  for (int i = 0; i < 30; ++i) {
    std::string data = RandomBytes(&rng, 5000 + rng() % 5000);
    oldItems.push_back({"dir" + std::to_string(i % 4) + "/file" + std::to_string(i), data});
    // Every file is at least 5000 bytes, so byte 10 always exists.
    data[10] ^= 1;
    newItems.push_back({"dir" + std::to_string(i % 4) + "/file" + std::to_string(i), data});
  }
  newItems.push_back({"added", "new"});
  Make(Old(), oldItems);
  // The second copy of the new release is created in reverse order, so its
  // directories list their entries differently.
  Make(New(), newItems);
  // The same items in reverse order; Make creates them in that order.
  std::vector<Item> reversed(newItems.rbegin(), newItems.rend());
  Make(At("new2"), reversed);
  ASSERT_EQ(QupMake({"--from", Old(), "--to", New(), "-o", At("out/one.qar"), "-j", "1"}).exit_code, 0);
  ASSERT_EQ(QupMake({"--from", Old(), "--to", New(), "-o", At("out/two.qar"), "-j", "2"}).exit_code, 0);
  ASSERT_EQ(QupMake({"--from", Old(), "--to", At("new2"), "-o", At("out/three.qar")}).exit_code, 0);
  std::string one = ReadFile(At("out/one.qar"));
  EXPECT_GT(one.size(), 0u);
  EXPECT_TRUE(one == ReadFile(At("out/two.qar")));
  EXPECT_TRUE(one == ReadFile(At("out/three.qar")));
}

TEST_F(QupMakeTest, VerifyAcceptsAGoodPackageAndCatchesAMismatch) {
  Make(Old(), {{"app", "version 1", 0755}, {"data/a", Text(100, 1)}, {"gone", "g"}});
  Make(New(), {{"app", "version 2", 0755}, {"data/a", Text(100, 2)}, {"data/new", "n"}});
  ASSERT_EQ(QupMake({"--from", Old(), "--to", New(), "-o", Pkg()}).exit_code, 0);
  // The same verify command is rerun after each change to the new tree.
  std::vector<std::string> verify = {"--verify", Pkg(), "--from", Old(), "--to", New(),
                                     "--updater", QUP_UPDATER_PATH};
  RunResult ok = QupMake(verify);
  EXPECT_EQ(ok.exit_code, 0) << ok.out << ok.err;
  // A good package gives exit 0 and a report containing "OK".
  EXPECT_NE(ok.out.find("OK"), std::string::npos) << ok.out;

  // The new release changes after the package was made: contents, then mode.
  WriteFile(New() + "/data/new", "changed later");
  // The contents of data/new now differ from what the package installs; verify must exit 1 and
  // name the file.
  RunResult bad = QupMake(verify);
  EXPECT_EQ(bad.exit_code, 1) << bad.out;
  EXPECT_NE(bad.out.find("\"data/new\": contents differ"), std::string::npos) << bad.out;

  // Contents are restored, then only the mode changes. The message gives the package's 0755
  // against the tree's 0700.
  WriteFile(New() + "/data/new", "n");
  ASSERT_EQ(chmod((New() + "/app").c_str(), 0700), 0);
  RunResult mode = QupMake(verify);
  EXPECT_EQ(mode.exit_code, 1) << mode.out;
  EXPECT_NE(mode.out.find("\"app\": mode 0755, expected 0700"), std::string::npos) << mode.out;

  // The old release is not the one the package was made from (a directory
  // stands where the package adds a file): the updater itself fails, and
  // verify reports its outcome and log.
  ASSERT_EQ(chmod((New() + "/app").c_str(), 0755), 0);
  // A directory at data/new in the old tree blocks the package's add of that file.
  ASSERT_EQ(mkdir((Old() + "/data/new").c_str(), 0755), 0);
  RunResult failed = QupMake(verify);
  EXPECT_EQ(failed.exit_code, 1) << failed.out;
  EXPECT_NE(failed.out.find("FAILED"), std::string::npos) << failed.out;
  // The updater's log text is expected in verify's output.
  EXPECT_NE(failed.out.find("EXECUTE ADD data/new"), std::string::npos) << failed.out;
}

// --verify compares links by their text and directories by their presence:
// a new release changed after the package was made shows each difference.
TEST_F(QupMakeTest, VerifyComparesLinksAndDirectories) {
  // The new tree has one link, lib/a.so, and two directories, lib and empty. That gives the counts
  // expected in the report.
  Make(Old(), {{"lib/a.so.1", "1"}, Link("lib/a.so", "a.so.1"), {"old-dir/f", "f"}});
  Make(New(), {{"lib/a.so.2", "2"}, Link("lib/a.so", "a.so.2"), {"empty", "", 0755, true}});
  ASSERT_EQ(QupMake({"--from", Old(), "--to", New(), "-o", Pkg()}).exit_code, 0);
  std::vector<std::string> verify = {"--verify", Pkg(), "--from", Old(), "--to", New(),
                                     "--updater", QUP_UPDATER_PATH};
  RunResult ok = QupMake(verify);
  EXPECT_EQ(ok.exit_code, 0) << ok.out << ok.err;
  EXPECT_NE(ok.out.find("1 links, 2 directories"), std::string::npos) << ok.out;

  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
    const char* shown;
  } cases[] = {
      {"link text",
       [](const std::string& n) {
         unlink((n + "/lib/a.so").c_str());
         ASSERT_EQ(symlink("a.so.3", (n + "/lib/a.so").c_str()), 0);
       },
       "\"lib/a.so\": link to \"a.so.2\", expected \"a.so.3\""},
      {"link became a file",
       [](const std::string& n) {
         unlink((n + "/lib/a.so").c_str());
         WriteFile(n + "/lib/a.so", "file");
       },
       "\"lib/a.so\": a link instead of a file"},
      {"directory gone", [](const std::string& n) { rmdir((n + "/empty").c_str()); },
       "\"empty\": a directory present but not in the new release"},
      {"directory added",
       [](const std::string& n) { ASSERT_EQ(mkdir((n + "/more").c_str(), 0755), 0); },
       "\"more\": a directory missing"},
  };
  // A pristine copy lets each case start from the unchanged new release; cp -a keeps the link and
  // the modes.
  const std::string pristine = At("pristine");
  ASSERT_EQ(RunProgram({"/bin/cp", "-a", New(), pristine}).exit_code, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // New() is removed first, so cp -a recreates it as a copy rather than nesting the copy inside
    // it.
    RemoveTree(New());
    ASSERT_EQ(RunProgram({"/bin/cp", "-a", pristine, New()}).exit_code, 0);
    c.change(New());
    RunResult bad = QupMake(verify);
    EXPECT_EQ(bad.exit_code, 1) << bad.out;
    EXPECT_NE(bad.out.find(c.shown), std::string::npos) << bad.out;
    // Each difference must be named in the report, together with "MISMATCH".
    EXPECT_NE(bad.out.find("MISMATCH"), std::string::npos) << bad.out;
  }
}

// Exit codes: 0 for --help, 2 for every usage error, and 1 for a failure found while running, such
// as a missing tree.
TEST_F(QupMakeTest, UsageErrorsAndHelp) {
  RunResult help = QupMake({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Usage: qup-make"), std::string::npos);
  // No --to: a usage error that names the missing option.
  RunResult noTo = QupMake({"-o", Pkg()});
  EXPECT_EQ(noTo.exit_code, 2);
  EXPECT_NE(noTo.err.find("--to"), std::string::npos) << noTo.err;
  struct UsageCase {
    std::vector<std::string> args;
    const char* message;
  };
  // Both attached forms are covered: -j0, and --max-patches=7x with an equals sign. Every usage
  // message must also point to --help.
  const UsageCase cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"-x", "--to", New(), "-o", Pkg()}, "unknown option '-x'"},
      {{"--to"}, "--to needs a value"},
      {{"--to", New(), "-o"}, "-o needs a value"},
      {{"--to=", "-o", Pkg()}, "--to needs a non-empty value"},
      {{"--to", New(), "-o", Pkg(), "-j0"}, "-j wants a number from 1 to 256, not '0'"},
      {{"--to", New(), "-o", Pkg(), "--max-patches=7x"}, "not '7x'"},
      {{"--to", New(), "-o", Pkg(), "extra"}, "unexpected argument 'extra'"},
      {{"--to", New(), "-o", Pkg(), "--verify", Pkg()}, "-o does not go with --verify"},
  };
  for (const UsageCase& c : cases) {
    RunResult r = QupMake(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Try 'qup-make --help'"), std::string::npos) << r.err;
  }
  // A --to directory that does not exist: exit 1, a message naming it, and no package created.
  RunResult missing = QupMake({"--to", At("nonexistent"), "-o", Pkg()});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("nonexistent"), std::string::npos) << missing.err;
  EXPECT_FALSE(Exists(Pkg()));
}

// The updater runs inside the scratch installation: paths given relative to
// where qup-make was started must still find it and the update directory.
TEST_F(QupMakeTest, VerifyWithRelativePaths) {
  // Each case adjusts the verify command and its run options before the run.
  struct Case {
    const char* name;
    std::function<void(std::vector<std::string>*, RunOptions*)> setup;
  };
  const Case cases[] = {
      {"relative --updater",
       [&](std::vector<std::string>* args, RunOptions*) {
         // The link is named relative to the scratch directory, so "tools-updater" resolves only
         // from the working directory set in the loop below.
         ASSERT_EQ(symlink(QUP_UPDATER_PATH, At("tools-updater").c_str()), 0);
         args->insert(args->end(), {"--updater", "tools-updater"});
       }},
      {"relative TMPDIR",
       [&](std::vector<std::string>* args, RunOptions* options) {
         // TMPDIR is relative to the scratch directory too; the loop's check below requires it to
         // be empty afterwards.
         ASSERT_EQ(mkdir(At("tmp").c_str(), 0755), 0);
         options->env.push_back("TMPDIR=tmp");
         args->insert(args->end(), {"--updater", QUP_UPDATER_PATH});
       }},
      {"default updater, qup-make started by a relative path",
       [&](std::vector<std::string>* args, RunOptions*) {
         // Copies of both programs side by side; qup-make looks for the
         // updater beside itself.
         for (const char* program : {QUP_MAKE_PATH, QUP_UPDATER_PATH}) {
           // Basename of each program path; the copies land in bin/, which the loop creates before
           // setup runs.
           std::string name = std::string(program).substr(std::string(program).rfind('/') + 1);
           RunResult cp = RunProgram({"/bin/cp", program, At("bin/" + name)});
           ASSERT_EQ(cp.exit_code, 0) << cp.err;
         }
         (*args)[0] = "bin/qup-make";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case is needed because the loop's mkdir of bin is asserted to succeed.
    Fresh();
    Make(Old(), {{"app", "version 1", 0755}, {"gone", "g"}});
    Make(New(), {{"app", "version 2", 0755}, {"data/new", "n"}});
    ASSERT_EQ(QupMake({"--from", Old(), "--to", New(), "-o", Pkg()}).exit_code, 0);
    // RunProgram is called directly, not through QupMake, so the program path is written here and
    // a case can replace it.
    std::vector<std::string> args = {QUP_MAKE_PATH, "--verify", Pkg(), "--from",
                                     Old(),         "--to",     New()};
    RunOptions options;
    // Relative names in the arguments and in TMPDIR resolve against the scratch directory.
    options.cwd = mScratch->path();
    ASSERT_EQ(mkdir(At("bin").c_str(), 0755), 0);
    c.setup(&args, &options);
    RunResult r = RunProgram(args, options);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("verify: OK"), std::string::npos) << r.out << r.err;
    // The scratch directory went, wherever it was made.
    if (Exists(At("tmp"))) {
      EXPECT_EQ(ListDir(At("tmp")), std::vector<std::string>());
    }
  }
}

// Releases named through symbolic links (a "current" link, say) are read
// through them; only links inside a release are refused.
TEST_F(QupMakeTest, ReleasesGivenThroughSymbolicLinks) {
  Make(Old(), {{"app", "version 1", 0755}, {"gone", "g"}});
  Make(New(), {{"app", "version 2", 0755}, {"data/new", "n"}});
  // Links to the release roots themselves. The trees inside hold no links, so nothing is refused.
  ASSERT_EQ(symlink(Old().c_str(), At("old-link").c_str()), 0);
  ASSERT_EQ(symlink(New().c_str(), At("new-link").c_str()), 0);
  RunResult made = QupMake({"--from", At("old-link"), "--to", At("new-link"), "-o", Pkg()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  RunResult r = QupMake({"--verify", Pkg(), "--from", At("old-link"), "--to", At("new-link"),
                         "--updater", QUP_UPDATER_PATH});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("verify: OK"), std::string::npos) << r.out << r.err;
}

// Makes rel below root one component at a time, relative to directory
// descriptors, since the whole path is longer than a path may be.
void WriteDeepFile(const std::string& root, const std::string& rel, const std::string& data) {
  // Each step opens the next component relative to the descriptor of the previous one, so no
  // single call ever sees the whole path.
  int dir = open(root.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0) << root;
  size_t start = 0;
  // Every component before a slash is a directory. The mkdirat result is ignored so an existing
  // one is reused, but the openat after it must succeed.
  for (size_t slash; (slash = rel.find('/', start)) != std::string::npos; start = slash + 1) {
    std::string name = rel.substr(start, slash - start);
    mkdirat(dir, name.c_str(), 0755);
    int next = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY);
    // The parent is closed once its child is open, so at most two descriptors are open at a time.
    close(dir);
    ASSERT_GE(next, 0) << name;
    dir = next;
  }
  // The part after the last slash is the file itself.
  int fd = openat(dir, rel.substr(start).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  close(dir);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
}

// A release path close to the longest that a package may carry: with the
// scratch directory in front it is longer than any single path.
TEST_F(QupMakeTest, VerifyCopesWithTheLongestReleasePath) {
  std::string rel;
  while (rel.size() < 4080 - 251) rel += std::string(250, 'd') + "/";
  rel += std::string(4080 - rel.size(), 'f');
  ASSERT_EQ(rel.size(), 4080u);
  Make(Old(), {{"app", "version 1"}});
  Make(New(), {{"app", "version 2"}});
  WriteDeepFile(Old(), rel, "deep old");
  WriteDeepFile(New(), rel, "deep new");
  RunResult made = QupMake({"--from", Old(), "--to", New(), "-o", Pkg()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  RunResult r =
      QupMake({"--verify", Pkg(), "--from", Old(), "--to", New(), "--updater", QUP_UPDATER_PATH});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("verify: OK"), std::string::npos) << r.out << r.err;
}

// A directory of the new release whose listing breaks off: its files must not
// turn into remove lines. readdir is failed by a preloaded shim.
TEST_F(QupMakeTest, DirectoryThatCannotBeListedIsRefused) {
  Make(Old(), {{"app", "version 1"}, {"plugins/a.so", "a"}, {"plugins/b.so", "b"}});
  Make(New(), {{"app", "version 2"}, {"plugins/a.so", "a"}, {"plugins/b.so", "b"}});
  RunOptions options;
  // The preloaded shim is given the new tree's plugins directory through QUP_READDIR_FAIL.
  options.env = {"LD_PRELOAD=" + std::string(QUP_TEST_SHIM_PATH), "QUP_READDIR_FAIL=/new/plugins"};
  const char* asan = getenv("ASAN_OPTIONS");
  // Keeps any existing ASan options and adds verify_asan_link_order=0. This lets an ASan build
  // start with another library preloaded ahead of its runtime.
  options.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                        ":verify_asan_link_order=0");
  RunResult r = QupMake({"--from", Old(), "--to", New(), "-o", Pkg()}, options);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  // The message must name the directory and give EIO's text as the reason.
  EXPECT_NE(r.err.find("/new/plugins\": cannot read the directory: " + std::string(strerror(EIO))),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(Exists(Pkg()));
  // Neither the package nor anything else may be left in out/.
  EXPECT_EQ(ListDir(At("out")), std::vector<std::string>());
}

// The package must never land inside a release that is being read.
TEST_F(QupMakeTest, OutputInsideAReleaseIsRefused) {
  struct Case {
    const char* name;
    std::function<std::string()> output;  // made ready, returns the -o path
  };
  // The relative case resolves "zz.txt" against the working directory, which is set to New() in
  // the loop, so it names the new release's zz.txt.
  const Case cases[] = {
      {"replacing a file of the new release", [&] { return New() + "/zz.txt"; }},
      {"a new file in a subdirectory", [&] { return New() + "/sub/update.qar"; }},
      {"inside the old release", [&] { return Old() + "/update.qar"; }},
      {"through a symbolic link to the release",
       [&] {
         // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void
         // and this lambda returns the path.
         EXPECT_EQ(symlink(New().c_str(), At("link").c_str()), 0);
         return At("link/sub/update.qar");
       }},
      {"relative to the working directory", [&] { return std::string("zz.txt"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Make(Old(), {{"zz.txt", "old zz"}, {"a", "1"}});
    Make(New(), {{"zz.txt", "new zz"}, {"a", "2"}, {"sub/b", "b"}});
    // The output is prepared after the trees exist, so the link case points at a real release.
    std::string output = c.output();
    RunOptions options;
    options.cwd = New();
    RunResult r = QupMake({"--from", Old(), "--to", New(), "-o", output}, options);
    // Besides exit 1 and the message, both trees must be exactly as made: zz.txt unchanged and no
    // new or temporary entries anywhere.
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.err.find("inside the release"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(New() + "/zz.txt"), "new zz");
    EXPECT_EQ(ListDir(New()), (std::vector<std::string>{"a", "sub", "zz.txt"}));
    EXPECT_EQ(ListDir(New() + "/sub"), std::vector<std::string>{"b"});
    EXPECT_EQ(ListDir(Old()), (std::vector<std::string>{"a", "zz.txt"}));
  }
  // Beside the release, with a name that begins like it, is fine.
  Fresh();
  Make(New(), {{"a", "2"}});
  // A sibling such as ".../new-update.qar" shares the prefix "new" but lies outside the release,
  // so it must be accepted. This is a complete package, made without --from.
  RunResult ok = QupMake({"--to", New(), "-o", New() + "-update.qar"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
}

// The package cannot be created or put in place: the message gives the
// system's reason, and nothing is left behind.
TEST_F(QupMakeTest, OutputThatCannotBeWrittenSaysWhy) {
  struct Case {
    const char* name;
    std::function<std::string()> output;
    std::string message;
  };
  const Case cases[] = {
      {"missing directory", [&] { return At("no-such-dir/update.qar"); },
       std::string("cannot create the package: ") + strerror(ENOENT)},
      {"a directory in the way",
       [&] {
         // The output path is a non-empty directory. Renaming a file over a directory fails with
         // EISDIR, so the error comes at the final rename.
         WriteFile(At("out/update.qar/keep"), "x");
         return At("out/update.qar");
       },
       std::string("cannot rename the finished package into place: ") + strerror(EISDIR)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Make(New(), {{"a", "2"}});
    std::string output = c.output();
    RunResult r = QupMake({"--to", New(), "-o", output});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The temporary package, named output plus ".qup-make-tmp", must be gone in both cases.
    EXPECT_FALSE(Exists(output + ".qup-make-tmp"));
  }
}

}  // namespace
}  // namespace qup_test
