// The qar command, run as a built binary on real files.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "archive/qar_read.h"
#include "testutil.h"
#include "tools/writers/qar_write.h"

using qup_test::Exists;
using qup_test::ListDir;
using qup_test::ModeOf;
using qup_test::ReadFile;
using qup_test::RunOptions;
using qup_test::RunProgram;
using qup_test::RunResult;
using qup_test::ScratchDir;
using qup_test::WriteFile;

namespace {

// Runs the built qar with args; cwd is handed to RunOptions::cwd for tests that pass relative
// paths.
RunResult Qar(const std::vector<std::string>& args, const std::string& cwd = "") {
  std::vector<std::string> argv = {QUP_QAR_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.cwd = cwd;
  return RunProgram(argv, options);
}

// mode holds the permission bits masked with 07777, without the file type.
struct TreeFile {
  std::string data;
  int mode;
};

// Every regular file under root by its relative path, with its mode.
void ReadTree(const std::string& root, const std::string& rel,
              std::map<std::string, TreeFile>* out) {
  // Recurses only into entries that lstat reports as directories, so a symbolic link is never
  // descended into; every other entry is read as a file and stored with its permission bits, so
  // empty directories leave no trace.
  for (const std::string& name : ListDir(rel.empty() ? root : root + "/" + rel)) {
    std::string childRel = rel.empty() ? name : rel + "/" + name;
    std::string path = root + "/" + childRel;
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    if (S_ISDIR(st.st_mode)) {
      ReadTree(root, childRel, out);
    } else {
      (*out)[childRel] = {ReadFile(path), static_cast<int>(st.st_mode & 07777)};
    }
  }
}

std::string Varied(size_t n, uint32_t seed) {
  std::string s;
  while (s.size() < n) {
    seed = seed * 1103515245u + 12345u;
    if (seed & 0x10000) {
      s += "line " + std::to_string(seed % 1000) + "\n";
    } else {
      s += static_cast<char>(seed >> 24);
    }
  }
  s.resize(n);
  return s;
}

class QarTest : public ::testing::Test {
 protected:
  // umask 022 leaves every mode the tests ask for (0755, 0700, 0644, 0640, 0600, 0444) unchanged,
  // so created modes are known in advance; TearDown puts the old mask back.
  void SetUp() override { mOldMask = umask(022); }
  void TearDown() override { umask(mOldMask); }

  // A tree of files of several sizes and modes under dir/src.
  void MakeTree() {
    // Sizes on both sides of 8192, an empty file, a name with a space, a read-only file and nested
    // directories cover the edges of storing and extracting.
    WriteFile(mDir / "src/app", Varied(200000, 1), 0755);
    WriteFile(mDir / "src/readme.txt", "hello\n", 0644);
    WriteFile(mDir / "src/empty", "", 0600);
    WriteFile(mDir / "src/lib/lib core.so", Varied(8192, 2), 0700);
    WriteFile(mDir / "src/lib/data/deep/file", Varied(8193, 3), 0444);
    WriteFile(mDir / "src/lib/data/z", "z", 0640);
  }

  ScratchDir mDir;
  mode_t mOldMask = 0;
};

TEST_F(QarTest, CreateThenExtractGivesTheSameFilesAndModes) {
  MakeTree();
  // -C src with "." stores names relative to src, so extracting into out gives the same paths.
  RunResult c = Qar({"-c", "-f", mDir / "a.qar", "-C", mDir / "src", "."});
  ASSERT_EQ(c.exit_code, 0) << c.err;
  // Success must leave stderr empty.
  EXPECT_EQ(c.err, "");
  ASSERT_EQ(mkdir((mDir / "out").c_str(), 0755), 0);
  RunResult x = Qar({"-x", "-f", mDir / "a.qar", "-C", mDir / "out"});
  ASSERT_EQ(x.exit_code, 0) << x.err;
  EXPECT_EQ(x.err, "");

  std::map<std::string, TreeFile> src, out;
  ReadTree(mDir / "src", "", &src);
  ReadTree(mDir / "out", "", &out);
  // Six files from MakeTree; equal counts plus the loop below prove that no file is missing or
  // extra.
  ASSERT_EQ(src.size(), 6u);
  ASSERT_EQ(out.size(), src.size());
  for (const auto& [name, file] : src) {
    ASSERT_TRUE(out.count(name)) << name;
    // Using == inside EXPECT_TRUE keeps a failure from printing up to 200000 bytes of file data.
    EXPECT_TRUE(out[name].data == file.data) << name;
    EXPECT_EQ(out[name].mode, file.mode) << name;
  }
}

TEST_F(QarTest, ItemsAreSortedRelativeNamesWithModes) {
  MakeTree();
  // Relative to the working directory, with "./", doubled and trailing
  // slashes, and overlapping paths.
  RunResult c =
      Qar({"-cf", "a.qar", "./src/lib//", "src/readme.txt", "src/lib/data/z"}, mDir.path());
  ASSERT_EQ(c.exit_code, 0) << c.err;
  // The archive is read back with the library reader, not the command.
  QarArchive* archive = qar_open((mDir / "a.qar").c_str());
  ASSERT_NE(archive, nullptr);
  std::vector<std::string> names;
  std::vector<uint32_t> offsets;
  // Captureless, so it converts to the callback pointer; closure is the items vector, and every
  // item is collected.
  auto collect = [](QarArchive*, const QarItem_* item, void* closure) -> int {
    static_cast<std::vector<const QarItem_*>*>(closure)->push_back(item);
    return 0;
  };
  std::vector<const QarItem_*> items;
  qar_enum_items(archive, collect, &items);
  // Sorting by data_offset makes names follow storage order rather than the order of enumeration.
  std::sort(items.begin(), items.end(),
            [](const QarItem_* a, const QarItem_* b) { return a->data_offset < b->data_offset; });
  for (const QarItem_* item : items) names.push_back(item->item_name);
  // Stored in byte-wise sorted order: data offsets follow the names.
  std::vector<std::string> expected = {"src/lib/data/deep/file", "src/lib/data/z",
                                       "src/lib/lib core.so", "src/readme.txt"};
  // src/lib/data/z is named twice, under src/lib// and on its own, but stored once; "./" and the
  // doubled and trailing slashes are gone from every name.
  EXPECT_EQ(names, expected);
  // The modes set by MakeTree survive into the items.
  EXPECT_EQ(qar_find_item(archive, "src/lib/lib core.so")->mode, 0700u);
  EXPECT_EQ(qar_find_item(archive, "src/lib/data/deep/file")->mode, 0444u);
  qar_close(archive);
}

TEST_F(QarTest, ListShowsNamesAndWithVerboseModeAndSizes) {
  std::string big = Varied(100000, 9);
  qup_test::WriteArchive(mDir / "a.qar",
                         {{"zeta", "z", 0600}, {"alpha/beta", big, 0755}, {"m", "", 0644}});
  RunResult t = Qar({"-t", "-f", mDir / "a.qar"});
  ASSERT_EQ(t.exit_code, 0) << t.err;
  // -t prints one name per line in byte-wise sorted order, whatever order the items were given in.
  EXPECT_EQ(t.out, "alpha/beta\nm\nzeta\n");

  QarArchive* archive = qar_open((mDir / "a.qar").c_str());
  ASSERT_NE(archive, nullptr);
  // data_length is the stored size; the original sizes, 100000 and 1, are known from the inputs.
  uint32_t stored = qar_find_item(archive, "alpha/beta")->data_length;
  uint32_t storedZ = qar_find_item(archive, "zeta")->data_length;
  qar_close(archive);
  RunResult v = Qar({"-tv", "-f", mDir / "a.qar"});
  ASSERT_EQ(v.exit_code, 0) << v.err;
  char want[256];
  // A verbose line: the mode in four octal digits, the stored and the original size right-aligned
  // in 12 columns each, then the name.
  snprintf(want, sizeof want, "0755 %12u %12u alpha/beta\n", stored, 100000u);
  EXPECT_NE(v.out.find(want), std::string::npos) << v.out;
  snprintf(want, sizeof want, "0600 %12u %12u zeta\n", storedZ, 1u);
  EXPECT_NE(v.out.find(want), std::string::npos) << v.out;
  // For the empty item only the tail is checked: an original size of 0, then the name.
  EXPECT_NE(v.out.find(" 0 m\n"), std::string::npos) << v.out;

  // A name after the archive limits the listing to that item.
  RunResult one = Qar({"-t", "-f", mDir / "a.qar", "zeta"});
  EXPECT_EQ(one.exit_code, 0);
  EXPECT_EQ(one.out, "zeta\n");
}

TEST_F(QarTest, ExtractRefusesUnsafeNames) {
  // The pid keeps parallel runs from sharing the escape name; the absolute form lands in /tmp,
  // outside the scratch directory.
  const std::string escape = "qar-escape-" + std::to_string(getpid());
  const std::string absolute = "/tmp/" + escape;
  QarWriter w;
  ASSERT_EQ(w.Create((mDir / "bad.qar").c_str()), 0);
  std::string data = "payload";
  // An empty name, an absolute one, '..' at the start, in the middle and alone, sub/.. (which
  // would stay inside) and one safe name; the writer accepts them all.
  const std::vector<std::string> names = {"",   absolute, "../" + escape, "sub/../../" + escape,
                                          "..", "sub/..", "ok/file"};
  for (const std::string& name : names) {
    ASSERT_EQ(w.AddBuffer(name.c_str(), data.data(), data.size(), 0644), 0) << name;
  }
  ASSERT_EQ(w.Finish(), 0);
  std::string out = mDir / "deep/out";
  // out is deep/out, so both "../NAME" and "sub/../../NAME" would resolve to deep/NAME, inside the
  // scratch directory where the test looks for it.
  ASSERT_EQ(mkdir((mDir / "deep").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);

  RunResult x = Qar({"-x", "-f", mDir / "bad.qar", "-C", out});
  // The run fails as a whole even though the safe item is written.
  EXPECT_NE(x.exit_code, 0);
  EXPECT_NE(x.err.find("empty name"), std::string::npos) << x.err;
  EXPECT_NE(x.err.find(absolute + ": refusing an absolute item name"), std::string::npos) << x.err;
  EXPECT_NE(x.err.find("../" + escape + ": refusing an item name with a '..' component"),
            std::string::npos)
      << x.err;
  EXPECT_NE(x.err.find("sub/../../" + escape), std::string::npos) << x.err;
  EXPECT_FALSE(Exists(absolute));
  EXPECT_FALSE(Exists(mDir / ("deep/" + escape)));
  EXPECT_FALSE(Exists(mDir / escape));
  // sub/.. is refused before any directory is made for it.
  EXPECT_FALSE(Exists(out + "/sub"));
  // The safe item is still extracted.
  EXPECT_EQ(ReadFile(out + "/ok/file"), data);

  // Asking for an unsafe name explicitly is refused too.
  RunResult one = Qar({"-x", "-f", mDir / "bad.qar", "-C", out, "../" + escape});
  EXPECT_NE(one.exit_code, 0);
  EXPECT_FALSE(Exists(mDir / ("deep/" + escape)));
}

TEST_F(QarTest, ExtractSelectedNamesAndReplaceExistingFiles) {
  qup_test::WriteArchive(mDir / "a.qar",
                         {{"bin/tool", "#!/bin/sh\n", 0755}, {"doc", "d", 0644}, {"bin/x", "x"}});
  std::string out = mDir / "out";
  // An existing, longer file with mode 0600: after extraction no old tail may remain and the mode
  // must become 0755.
  WriteFile(out + "/bin/tool", "old contents that are longer", 0600);
  RunResult x = Qar({"-xv", "-f", mDir / "a.qar", "-C", out, "bin/tool"});
  ASSERT_EQ(x.exit_code, 0) << x.err;
  EXPECT_EQ(x.out, "bin/tool\n");
  EXPECT_EQ(ReadFile(out + "/bin/tool"), "#!/bin/sh\n");
  EXPECT_EQ(ModeOf(out + "/bin/tool"), 0755);
  // Only the named item is extracted; doc and bin/x stay absent.
  EXPECT_EQ(ListDir(out), std::vector<std::string>{"bin"});
  EXPECT_EQ(ListDir(out + "/bin"), std::vector<std::string>{"tool"});

  // Without -C, into the working directory.
  RunResult here = Qar({"-x", "-f", "../a.qar", "doc"}, out);
  ASSERT_EQ(here.exit_code, 0) << here.err;
  EXPECT_EQ(ReadFile(out + "/doc"), "d");

  RunResult missing = Qar({"-x", "-f", mDir / "a.qar", "-C", out, "nope", "bin/x"});
  // A name missing from the archive gives exit 1, after the names that do exist are extracted.
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("nope: not found in archive"), std::string::npos) << missing.err;
  EXPECT_EQ(ReadFile(out + "/bin/x"), "x") << "the other names are still extracted";
}

TEST_F(QarTest, CreateRefusesLinksAndSpecialFilesAndWritesNothing) {
  WriteFile(mDir / "src/file", "f");
  ASSERT_EQ(symlink("file", (mDir / "src/link").c_str()), 0);
  RunResult c = Qar({"-c", "-f", mDir / "a.qar", "-C", mDir / "src", "."});
  // The link is found while walking "."; nothing is left at the archive path, not even a partial
  // file.
  EXPECT_EQ(c.exit_code, 1);
  EXPECT_NE(c.err.find("src/link: refusing a symbolic link"), std::string::npos) << c.err;
  EXPECT_FALSE(Exists(mDir / "a.qar"));

  ASSERT_EQ(unlink((mDir / "src/link").c_str()), 0);
  // A FIFO named directly on the command line is refused the same way.
  ASSERT_EQ(mkfifo((mDir / "src/fifo").c_str(), 0644), 0);
  c = Qar({"-c", "-f", mDir / "a.qar", "-C", mDir / "src", "file", "fifo"});
  EXPECT_EQ(c.exit_code, 1);
  EXPECT_NE(c.err.find("fifo: refusing a special file"), std::string::npos) << c.err;
  EXPECT_FALSE(Exists(mDir / "a.qar"));
}

TEST_F(QarTest, ErrorsNameTheFileAndTheReason) {
  WriteFile(mDir / "plain.txt", "not an archive");
  WriteFile(mDir / "src/f", "f");
  QarWriter w;
  ASSERT_EQ(w.Create((mDir / "damaged.qar").c_str()), 0);
  // AddRaw stores these 11 bytes as they are instead of compressing them, so reading the item
  // fails as damaged data.
  ASSERT_EQ(w.AddRaw("broken", "BZh9garbage", 11, 0644), 0);
  ASSERT_EQ(w.Finish(), 0);
  // out/blocker is a file where dir.qar's blocker/inner needs a directory.
  WriteFile(mDir / "out/blocker", "a file where a directory is needed");
  qup_test::WriteArchive(mDir / "dir.qar", {{"blocker/inner", "x"}});

  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string message;
  } cases[] = {
      {{"-t", "-f", mDir / "missing.qar"}, 1, "missing.qar: cannot open archive: No such file"},
      {{"-x", "-f", mDir / "plain.txt"}, 1, "plain.txt: cannot open archive: not a QAR1 archive"},
      {{"-x", "-f", mDir / "damaged.qar", "-C", mDir / "out"},
       1,
       "broken: item data is damaged or not a bzip2 stream"},
      {{"-tv", "-f", mDir / "damaged.qar"}, 1, "broken: item data is damaged"},
      {{"-x", "-f", mDir / "dir.qar", "-C", mDir / "out"},
       1,
       "out/blocker: cannot make directory: Not a directory"},
      {{"-x", "-f", mDir / "dir.qar", "-C", mDir / "nowhere"},
       1,
       "nowhere: cannot extract into it: No such file"},
      {{"-c", "-f", mDir / "new.qar", "-C", mDir / "src", "absent"},
       1,
       "src/absent: No such file or directory"},
      {{"-c", "-f", mDir / "no/such/dir.qar", "-C", mDir / "src", "f"},
       1,
       "dir.qar: cannot create archive: No such file"},
      {{"-c", "-f", mDir / "new.qar", "/etc/hostname"}, 1, "must be relative"},
      {{"-c", "-f", mDir / "new.qar", "a/../b"}, 1, "must not contain a '..' component"},
      {{"-c", "-f", mDir / "new.qar"}, 2, "needs at least one PATH"},
      {{"-t"}, 2, "-f ARCHIVE is required"},
      {{"-f", mDir / "x.qar"}, 2, "choose one of -c, -t and -x"},
      {{"-c", "-x", "-f", mDir / "x.qar"}, 2, "choose one of -c, -t and -x"},
      {{"-t", "-q", "-f", mDir / "x.qar"}, 2, "unknown option -q"},
      {{"-t", "-f"}, 2, "option -f needs an argument"},
  };
  for (const Case& c : cases) {
    RunResult r = Qar(c.args);
    // The failure label: the first argument and, when present, the third, which is usually the
    // archive path.
    std::string what = c.args[0] + " " + (c.args.size() > 2 ? c.args[2] : "");
    EXPECT_EQ(r.exit_code, c.exit_code) << what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << what << "\n" << r.err;
    // rfind from position 0 tests that stderr starts with the "qar: " prefix.
    EXPECT_EQ(r.err.rfind("qar: ", 0), 0u) << what << "\n" << r.err;
  }
  // None of the create failures left an archive at new.qar.
  EXPECT_FALSE(Exists(mDir / "new.qar"));
  EXPECT_FALSE(Exists(mDir / "out/broken")) << "a damaged item leaves no partial file";
}

TEST_F(QarTest, HelpExplainsEveryOption) {
  RunResult h = Qar({"--help"});
  EXPECT_EQ(h.exit_code, 0);
  // Each option and each of the key rules must appear in the --help output.
  for (const char* needle : {"-c", "-t", "-x", "-f ARCHIVE", "-C", "-v", "level 9", "'..'",
                             "Symbolic links", "Exit status"}) {
    EXPECT_NE(h.out.find(needle), std::string::npos) << needle;
  }
}

// An archive made by qar is applied by the real updater.
TEST_F(QarTest, UpdaterAppliesAnArchiveMadeByQar) {
  std::string app = Varied(50000, 4);
  // The manifest lists the two files to add; the package tree, manifest included, is archived as
  // update/update.qar for the updater.
  WriteFile(mDir / "pkg/update.manifest", "add \"bin/app\"\nadd \"share/notes.txt\"\n", 0644);
  WriteFile(mDir / "pkg/bin/app", app, 0755);
  WriteFile(mDir / "pkg/share/notes.txt", "notes\n", 0644);
  ASSERT_EQ(mkdir((mDir / "update").c_str(), 0755), 0);
  RunResult c = Qar({"-c", "-f", mDir / "update/update.qar", "-C", mDir / "pkg", "."});
  ASSERT_EQ(c.exit_code, 0) << c.err;
  // An older bin/app in the install tree must be replaced, and share/notes.txt does not exist yet.
  WriteFile(mDir / "install/bin/app", "old version", 0755);

  RunOptions options;
  options.cwd = mDir / "install";
  // The updater runs in the install tree with DISPLAY removed from its environment.
  options.unset_env = {"DISPLAY"};
  RunResult u = RunProgram({QUP_UPDATER_PATH, mDir / "update"}, options);
  EXPECT_EQ(u.exit_code, 0) << u.err;
  // The status file must read "succeeded"; the updater's log is printed when it does not.
  EXPECT_EQ(ReadFile(mDir / "update/update.status"), "succeeded\n")
      << ReadFile(mDir / "update/update.log");
  EXPECT_TRUE(ReadFile(mDir / "install/bin/app") == app);
  EXPECT_EQ(ModeOf(mDir / "install/bin/app"), 0755);
  EXPECT_EQ(ReadFile(mDir / "install/share/notes.txt"), "notes\n");
}

}  // namespace
