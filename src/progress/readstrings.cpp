#include "progress/readstrings.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "common/errors.h"

namespace {

const char kNL[] = "\r\n";
const char kWhitespace[] = " \t";
const char kEquals[] = "=";
const char kRBracket[] = "]";

// Cuts the next token out of the string at *cursor, writing a NUL over the
// one delimiter that ends it; delimiters before it are skipped. Null when no
// token is left, and then *cursor points at the terminating NUL. *cursor
// becomes null when the token ran to the end of the string, which is how a
// caller tells a line without '=' from one with it. The reader depends on
// nothing but the C library, so it keeps its own copy of this small loop
// rather than the manifest's.
char* ZT_strtok(const char* delims, char** cursor) {
  char* p = *cursor;
  if (!p) return nullptr;
  p += strspn(p, delims);
  if (*p == '\0') {
    *cursor = p;
    return nullptr;
  }
  char* token = p;
  p += strcspn(p, delims);
  if (*p == '\0') {
    *cursor = nullptr;
  } else {
    *p = '\0';
    *cursor = p + 1;
  }
  return token;
}

// Owns the open stream and the file buffer, so that every early return
// closes and releases them.
struct ReadState {
  FILE* fp = nullptr;
  char* buf = nullptr;
  ~ReadState() {
    free(buf);
    if (fp) fclose(fp);
  }
};

void CopyValue(char (&field)[200], const char* value) {
  strncpy(field, value, sizeof field - 1);
  field[sizeof field - 1] = '\0';
}

}  // namespace

int ReadStrings(const char* path, StringTable* results) {
  ReadState st;
  st.fp = fopen(path, "r");
  if (!st.fp) return kErrRead;

  // A directory opens and reports an end offset of LONG_MAX on some file
  // systems; only a regular file has a size worth allocating.
  struct stat info;
  if (fstat(fileno(st.fp), &info) != 0 || !S_ISREG(info.st_mode)) return kErrRead;

  if (fseek(st.fp, 0, SEEK_END) != 0) return kErrRead;
  long size = ftell(st.fp);
  if (size <= 0) return kErrRead;

  st.buf = static_cast<char*>(malloc(static_cast<size_t>(size) + 1));
  if (!st.buf) return kErrNoMemory;

  if (fseek(st.fp, 0, SEEK_SET) != 0) return kErrRead;
  if (fread(st.buf, 1, static_cast<size_t>(size), st.fp) != static_cast<size_t>(size)) {
    return kErrRead;
  }
  st.buf[size] = '\0';

  bool inStrings = false;
  bool haveTitle = false;
  bool haveInfo = false;
  char* lineCursor = st.buf;
  while (char* line = ZT_strtok(kNL, &lineCursor)) {
    // Comments are recognised before blanks are skipped: an indented '#' is
    // an ordinary line whose key can never match.
    if (line[0] == '#' || line[0] == ';') continue;
    line += strspn(line, kWhitespace);
    if (*line == '\0') continue;

    if (*line == '[') {
      char* cursor = line + 1;
      if (!ZT_strtok(kRBracket, &cursor)) {
        inStrings = false;
      } else if (ZT_strtok(kWhitespace, &cursor)) {
        // Anything but blanks after the ']' spoils the header.
        inStrings = false;
      } else {
        inStrings = strcmp(line + 1, "Strings") == 0;
      }
      continue;
    }
    if (!inStrings) continue;

    char* cursor = line;
    if (!ZT_strtok(kEquals, &cursor) || !cursor) continue;
    if (strcmp(line, "Title") == 0) {
      CopyValue(results->title, cursor);
      haveTitle = true;
    } else if (strcmp(line, "Info") == 0) {
      CopyValue(results->info, cursor);
      haveInfo = true;
    }
  }
  return haveTitle && haveInfo ? 0 : kErrSyntax;
}
