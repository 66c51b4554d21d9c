// The update log, "update.log" in the update directory. Every unit of the
// updater may write to it; it depends on nothing of the updater.
#ifndef QUP_UPDATER_LOG_H_
#define QUP_UPDATER_LOG_H_

#include <stdio.h>

// The update directory: the very string of the first argument. The log, the
// status file and the run's other files lie there.
extern const char* gSourcePath;
// The update log; null while none is open.
extern FILE* gLogFP;

// Opens "%s/update.log" in gSourcePath unless a log is open already: created
// or truncated, or with append, added to. A log that cannot be opened leaves
// gLogFP null, and LogPrintf then does nothing.
void LogInit(bool append = false);
// printf to the update log; nothing while no log is open.
void LogPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Hands what was logged so far to the file and makes it durable, so that it
// tells what happened up to a crash.
void LogFlush();
// Closes the log, if one is open.
void LogFinish();

#endif  // QUP_UPDATER_LOG_H_
