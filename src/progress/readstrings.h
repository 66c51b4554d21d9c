// Reads the window's title and message from an INI-style strings file.
#ifndef QUP_PROGRESS_READSTRINGS_H_
#define QUP_PROGRESS_READSTRINGS_H_

struct StringTable {
  char title[200];
  char info[200];
};

// Fills results from the [Strings] section of the file at path. 0 when both
// Title and Info were found; kErrRead when the file cannot be opened, sized or
// read, or is empty; kErrNoMemory; kErrSyntax when a key is missing.
int ReadStrings(const char* path, StringTable* results);

#endif  // QUP_PROGRESS_READSTRINGS_H_
