// The update run: archive, manifest, the three passes over the actions, the
// outcome in the log and the status file. Program-wide state that the
// actions share lives with them (log.h, actions.h).
#ifndef QUP_UPDATER_UPDATER_H_
#define QUP_UPDATER_UPDATER_H_

#include "updater/actionlist.h"

// Cuts the manifest text into lines and appends one action per line. Returns
// 0, or the first code: kErrSyntax for a blank line or an unknown keyword, or
// the code of an action's Parse.
int ParseManifest(char* text, ActionList* list);

// The update run: archive, manifest, the three passes, log, status file, and
// finally the quit request to the progress window. The worker thread's body.
void* UpdateThreadFunc(void* arg);

// The update run without the thread; returns its outcome.
int RunUpdate();

#endif  // QUP_UPDATER_UPDATER_H_
