/*
 * Keeps one log file open for the whole process; every function returns at once while gLogFP is
 * null, and LogFinish flushes before it closes.
 */
#include "updater/log.h"

#include <stdarg.h>
#include <unistd.h>

const char* gSourcePath = nullptr;
FILE* gLogFP = nullptr;

void LogInit(bool append) {
  if (gLogFP) return;
  char path[4096];
  snprintf(path, sizeof path, "%s/update.log", gSourcePath);
  // The "e" in the mode opens the log close-on-exec, so an application started by execv does not
  // inherit it.
  gLogFP = fopen(path, append ? "ae" : "we");
}

void LogPrintf(const char* format, ...) {
  if (!gLogFP) return;
  va_list ap;
  va_start(ap, format);
  vfprintf(gLogFP, format, ap);
  va_end(ap);
}

void LogFlush() {
  if (!gLogFP) return;
  fflush(gLogFP);
  fdatasync(fileno(gLogFP));
}

void LogFinish() {
  if (!gLogFP) return;
  LogFlush();
  fclose(gLogFP);
  gLogFP = nullptr;
}
