// The manifest parse loop on arbitrary text: every line is cut, looked up and
// handed to its action's Parse; the list then owns and frees the actions.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "updater/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char* text = static_cast<char*>(malloc(size + 1));
  if (!text) return 0;
  memcpy(text, data, size);
  text[size] = '\0';
  {
    ActionList list;
    ParseManifest(text, &list);
    int count = 0;
    for (Action* a = list.mFirst; a; a = a->mNext) ++count;
    if (count != list.mCount) abort();
  }
  free(text);
  return 0;
}
