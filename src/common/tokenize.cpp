/*
 * Splits a writable string into delimiter-separated tokens in place; the caller's cursor is the
 * only state carried between calls.
 */
#include "common/tokenize.h"

#include <string.h>

char* mstrtok(const char* delims, char** cursor) {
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
