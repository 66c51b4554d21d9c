#include "tools/qupmake/package.h"

#ifdef QUP_HAVE_DIFF
#include "tools/qbsdiff/qbsdiff.h"
#endif

bool BinaryPatchAvailable() {
#ifdef QUP_HAVE_DIFF
  return true;
#else
  return false;
#endif
}

bool MakeBinaryPatch(const std::string& oldData, const std::string& newData, std::string* patch) {
#ifdef QUP_HAVE_DIFF
  // The package builder already runs one file per core; a second thread
  // inside each diff would only compete with it.
  QbsDiffOptions options;
  options.threads = 1;
  return qbs_diff_patch(oldData, newData, patch, options) == 0;
#else
  (void)oldData;
  (void)newData;
  (void)patch;
  return false;
#endif
}
