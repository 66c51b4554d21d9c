/*
 * Checks ReadStrings, which fills the title and info fields of a StringTable from the Title and
 * Info keys of a [Strings] section. It returns 0, kErrSyntax when a key is missing or a line is
 * refused, or kErrRead when the file cannot be read or is empty. A table of file contents pins
 * down the syntax. Further tests cover line endings, what an error leaves in the table, unreadable
 * paths, a reader without permission and the shipped strings file.
 */
#include "progress/readstrings.h"

#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "testutil.h"

namespace {

using qup_test::ScratchDir;
using qup_test::WriteFile;

const std::string kValid = "[Strings]\nTitle=Software Update\nInfo=Please wait\n";

struct Case {
  const char* name;
  std::string content;
  int result;
  // Checked only when the result is 0.
  std::string title = "";
  std::string info = "";
};

std::string Repeat(char c, size_t n) { return std::string(n, c); }

TEST(ReadStrings, TableOfFiles) {
  // 199 bytes plus the terminator fill a 200-byte field exactly; a value of 200 or 1000 bytes
  // keeps its first 199.
  const std::string v199 = Repeat('x', 199);
  const std::string v200 = Repeat('y', 200);
  // As the rows show, a header may end in blanks but not in a comment, and "[Strings" with nothing
  // after it still counts. Names are case-sensitive, and a blank before '=' is refused while
  // blanks after it stay in the value. The last duplicate key wins, and a NUL byte ends the text.
  const Case cases[] = {
      {"lf", kValid, 0, "Software Update", "Please wait"},
      {"crlf", "[Strings]\r\nTitle=Software Update\r\nInfo=Please wait\r\n", 0, "Software Update",
       "Please wait"},
      {"cr alone", "[Strings]\rTitle=Software Update\rInfo=Please wait\r", 0, "Software Update",
       "Please wait"},
      {"no final line end", "[Strings]\nTitle=Software Update\nInfo=Please wait", 0,
       "Software Update", "Please wait"},
      {"empty lines and blank lines", "\n\n[Strings]\n\n   \t\nTitle=T\n\r\n\r\nInfo=I\n", 0, "T",
       "I"},
      {"leading blanks before header and keys", "  \t[Strings]\n  Title=T\n\tInfo=I\n", 0, "T",
       "I"},
      {"header with trailing blanks and tab", "[Strings]  \t \nTitle=T\nInfo=I\n", 0, "T", "I"},
      {"header with trailing comment", "[Strings] ; texts\nTitle=T\nInfo=I\n", kErrSyntax},
      {"commented header ends an open section",
       "[Strings]\nTitle=T\n[Strings] # again\nInfo=I\n", kErrSyntax},
      {"header without closing bracket", "[Strings\nTitle=T\nInfo=I\n", 0, "T", "I"},
      {"header without bracket but trailing blank", "[Strings \nTitle=T\nInfo=I\n", kErrSyntax},
      {"blank inside brackets", "[ Strings]\nTitle=T\nInfo=I\n", kErrSyntax},
      {"blank before closing bracket", "[Strings ]\nTitle=T\nInfo=I\n", kErrSyntax},
      {"empty section name", "[]\nTitle=T\nInfo=I\n", kErrSyntax},
      {"empty name then Strings", "[]Strings]\nTitle=T\nInfo=I\n", kErrSyntax},
      {"lower-case section", "[strings]\nTitle=T\nInfo=I\n", kErrSyntax},
      {"lower-case key", "[Strings]\ntitle=T\nInfo=I\n", kErrSyntax},
      {"no header at all", "Title=T\nInfo=I\n", kErrSyntax},
      {"keys under another section", "[Other]\nTitle=T\nInfo=I\n[Strings]\n", kErrSyntax},
      {"other section closes Strings", "[Strings]\nTitle=T\n[Other]\nInfo=I\n", kErrSyntax},
      {"second Strings section", "[Strings]\nTitle=T\n[Other]\nInfo=X\n[Strings]\nInfo=I\n", 0,
       "T", "I"},
      {"blank before equals", "[Strings]\nTitle =T\nInfo=I\n", kErrSyntax},
      {"blank after equals kept", "[Strings]\nTitle= T\nInfo=I \t\n", 0, " T", "I \t"},
      {"equals inside value", "[Strings]\nTitle=a=b==c\nInfo=x=\n", 0, "a=b==c", "x="},
      {"empty values count", "[Strings]\nTitle=\nInfo=\n", 0, "", ""},
      {"key without equals", "[Strings]\nTitle\nInfo=I\n", kErrSyntax},
      {"key without equals then real one", "[Strings]\nTitle\nTitle=T\nInfo=I\n", 0, "T", "I"},
      {"line of equals only", "[Strings]\n=Title=X\nTitle=T\nInfo=I\n", 0, "T", "I"},
      {"value of 199 bytes", "[Strings]\nTitle=" + v199 + "\nInfo=I\n", 0, v199, "I"},
      {"value of 200 bytes cut", "[Strings]\nTitle=T\nInfo=" + v200 + "\n", 0, "T",
       v200.substr(0, 199)},
      {"value of 1000 bytes cut", "[Strings]\nTitle=" + Repeat('z', 1000) + "\nInfo=I\n", 0,
       Repeat('z', 199), "I"},
      {"duplicate keys last wins", "[Strings]\nTitle=first\nInfo=I\nTitle=second\n", 0, "second",
       "I"},
      {"comments", "# c\n;[Other]\n[Strings]\n#Title=X\n;Info=X\nTitle=T\nInfo=I\n", 0, "T", "I"},
      {"indented hash is no comment but no key", "[Strings]\n  #Title=X\nTitle=T\nInfo=I\n", 0,
       "T", "I"},
      {"indented hash key alone", "[Strings]\n  #Title=X\nInfo=I\n", kErrSyntax},
      {"hash key never matches", "[Strings]\n #\nTitle=T\nInfo=I\n", 0, "T", "I"},
      {"other keys ignored", "[Strings]\nName=n\nTitle=T\nInfo=I\nExtra=e\n", 0, "T", "I"},
      {"title missing", "[Strings]\nInfo=I\n", kErrSyntax},
      {"info missing", "[Strings]\nTitle=T\n", kErrSyntax},
      {"header only", "[Strings]\n", kErrSyntax},
      {"line ends only", "\r\n\n\r", kErrSyntax},
      {"nul hides the rest", std::string("[Strings]\nTitle=T\n\0Info=I\n", 26), kErrSyntax},
      {"nul inside value ends it", std::string("[Strings]\nTitle=T\0X\nInfo=I\n", 26), kErrSyntax},
      {"nul after both keys", std::string("[Strings]\nTitle=T\nInfo=I\n\0Title=X\n", 34), 0, "T",
       "I"},
      {"utf-8 kept as bytes", "[Strings]\nTitle=Mise \xC3\xA0 jour\nInfo=I\n", 0,
       "Mise \xC3\xA0 jour", "I"},
      {"empty file", "", kErrRead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::string path = dir / "strings.ini";
    WriteFile(path, c.content);
    StringTable table;
    // Filling the table with '#' first means a field left without its terminator fails the memchr
    // checks below instead of passing by chance.
    memset(&table, '#', sizeof table);
    ASSERT_EQ(ReadStrings(path.c_str(), &table), c.result);
    if (c.result != 0) continue;
    // Fields are always terminated inside their 200 bytes.
    ASSERT_NE(memchr(table.title, '\0', sizeof table.title), nullptr);
    ASSERT_NE(memchr(table.info, '\0', sizeof table.info), nullptr);
    EXPECT_EQ(std::string(table.title), c.title);
    EXPECT_EQ(std::string(table.info), c.info);
  }
}

TEST(ReadStrings, SameTextsWhateverTheLineEnds) {
  // "\n\r" and "\r\r\n\n" put empty lines between entries, which are skipped like any other empty
  // line.
  const char* endings[] = {"\n", "\r\n", "\r", "\n\r", "\r\r\n\n"};
  for (const char* nl : endings) {
    ScratchDir dir;
    std::string text = std::string("; strings") + nl + "[Strings]" + nl + "Title=A b" + nl +
                       "Info=C d" + nl;
    WriteFile(dir / "s.ini", text);
    StringTable table;
    ASSERT_EQ(ReadStrings((dir / "s.ini").c_str(), &table), 0);
    EXPECT_STREQ(table.title, "A b");
    EXPECT_STREQ(table.info, "C d");
  }
}

TEST(ReadStrings, FieldOfTheKeyFoundIsKeptOnSyntaxError) {
  ScratchDir dir;
  WriteFile(dir / "s.ini", "[Strings]\nTitle=Only title\n");
  StringTable table;
  // Title is stored as soon as its line is read, so the later syntax error leaves it filled while
  // info keeps what the caller put there.
  strcpy(table.info, "untouched");
  EXPECT_EQ(ReadStrings((dir / "s.ini").c_str(), &table), kErrSyntax);
  EXPECT_STREQ(table.title, "Only title");
  EXPECT_STREQ(table.info, "untouched");
}

TEST(ReadStrings, UnreadablePaths) {
  ScratchDir dir;
  StringTable table;
  EXPECT_EQ(ReadStrings((dir / "missing.ini").c_str(), &table), kErrRead);
  // A directory opens but cannot be read.
  EXPECT_EQ(ReadStrings(dir.path().c_str(), &table), kErrRead);
  // Not a regular file: its size cannot be taken.
  EXPECT_EQ(ReadStrings("/dev/null", &table), kErrRead);
}

TEST(ReadStrings, PermissionDeniedForAnUnprivilegedReader) {
  QUP_REQUIRE_ROOT("read as an unprivileged user");
  ScratchDir dir;
  WriteFile(dir / "s.ini", kValid, 0600);
  // Root reads anything: the denial only shows for an unprivileged reader.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group is dropped before the user, because a process that is already nobody may no longer
    // change its groups; a failed drop exits with 100 instead of a ReadStrings result.
    if (setresgid(qup_test::NobodyGid(), qup_test::NobodyGid(), qup_test::NobodyGid()) != 0 ||
        setresuid(qup_test::NobodyUid(), qup_test::NobodyUid(), qup_test::NobodyUid()) != 0) {
      _exit(100);
    }
    StringTable table;
    // The exit status carries the ReadStrings result back to the parent.
    _exit(ReadStrings((dir / "s.ini").c_str(), &table));
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kErrRead);
  StringTable table;
  // Root reads the same file with success, so the child's failure came from the 0600 mode alone.
  EXPECT_EQ(ReadStrings((dir / "s.ini").c_str(), &table), 0);
}

}  // namespace

namespace {

TEST(ReadStrings, ShippedStringsFileIsValid) {
  StringTable table;
  // Info need only begin with "Please wait": rfind with position 0 matches only at the start.
  ASSERT_EQ(ReadStrings(QUP_RESOURCES_DIR "/updater.ini", &table), 0);
  EXPECT_STREQ(table.title, "Software Update");
  EXPECT_EQ(std::string(table.info).rfind("Please wait", 0), 0u) << table.info;
}

}  // namespace
