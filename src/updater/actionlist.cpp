/*
 * Keeps the manifest's actions in a singly linked list, in append order, and runs them in three
 * passes. Prepare runs on all of them, Execute runs until one fails, and Finish runs on every
 * action with the outcome. The first two passes test mStop before each action. The progress bar
 * stands at 1 after Prepare and reaches 100 after Finish.
 */
#include "updater/actionlist.h"

#include <string.h>

#include "common/errors.h"
#include "progress/progressui.h"
#include "updater/log.h"

const char kNL[] = "\r\n";
const char kWhitespace[] = " \t";
const char kQuote[] = "\"";

ActionList::~ActionList() {
  Action* a = mFirst;
  while (a) {
    Action* next = a->mNext;
    delete a;
    a = next;
  }
}

void ActionList::Append(Action* action) {
  // mLast makes each append constant time. The list takes ownership, and the destructor deletes
  // each action.
  if (mLast) {
    mLast->mNext = action;
  } else {
    mFirst = action;
  }
  ++mCount;
  mLast = action;
}

bool ActionList::Stopped() const {
  // Zero in *mStop means no signal has arrived.
  if (!mStop || !*mStop) return false;
  int signo = *mStop;
  const char* name = signo == SIGTERM ? "SIGTERM"
                     : signo == SIGINT ? "SIGINT"
                     : signo == SIGHUP ? "SIGHUP"
                                       : "signal";
  LogPrintf("stopped by %s (%d)\n", name, signo);
  return true;
}

int ActionList::Prepare() {
  if (mCount == 0) {
    LogPrintf("empty action list\n");
    return kErrBadData;
  }
  for (Action* a = mFirst; a; a = a->mNext) {
    // Tested before each action, so a signal during one action's Prepare stops the pass at the
    // next action.
    if (Stopped()) return kErrInterrupted;
    if (int rv = a->Prepare()) return rv;
  }
  UpdateProgressUI(1.0f);
  return 0;
}

int ActionList::Execute() {
  // The bar runs from 1 to just below 99 over the actions.
  float step = mCount / 98.0f;
  int i = 0;
  for (Action* a = mFirst; a; a = a->mNext, ++i) {
    // Example: with 4 actions, step is 4/98, so the bar shows 1, 25.5, 50 and 74.5 before the
    // actions. i stays below mCount, so the bar never reaches 99.
    UpdateProgressUI(static_cast<float>(i / static_cast<double>(step) + 1));
    // A stop signal counts as that action's failure.
    int rv = Stopped() ? kErrInterrupted : a->Execute();
    if (rv) {
      LogPrintf("### execution failed\n");
      return rv;
    }
  }
  return 0;
}

void ActionList::Finish(int status) {
  // Every action gets Finish, also those never executed, so each one must handle the status of a
  // run that stopped before it.
  for (Action* a = mFirst; a; a = a->mNext) a->Finish(status);
  UpdateProgressUI(100.0f);
}
