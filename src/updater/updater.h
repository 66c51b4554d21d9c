// The update driver: update log, update run, manifest grammar, and the
// Action interface with the list that owns the actions.
#ifndef QUP_UPDATER_UPDATER_H_
#define QUP_UPDATER_UPDATER_H_

#include <stdio.h>

#include "archive/archivereader.h"

// The update directory: the very string of the first argument.
extern const char* gSourcePath;
// Room for the longest name that the run gives a file of the update
// directory, with its '/': "/update.manifest", "/update.status", and the
// temporary patch files "/<index>.patch" of any int index. Those paths are
// formatted into buffers of 4096 bytes, so an update directory path longer
// than 4095 less this is refused at start: a cut name would be another file.
constexpr size_t kUpdateFileNameRoom = sizeof "/-2147483648.patch" - 1;
// The largest manifest a run takes. Its lines are held in memory whole, so a
// package whose manifest expands beyond this fails before it is read.
constexpr size_t kMaxManifestSize = 8u << 20;
// The update log; null while none is open.
extern FILE* gLogFP;
// The one archive reader, opened on "update.qar" by the update run.
extern ArchiveReader gArchiveReader;

// Delimiter sets of the manifest grammar.
extern const char kNL[];          // "\r\n"
extern const char kWhitespace[];  // " \t"
extern const char kQuote[];       // "\""

// Opens "%s/update.log" in gSourcePath unless a log is open already. A log
// that cannot be created leaves gLogFP null, and LogPrintf then does nothing.
void LogInit();
// printf to the update log; nothing while no log is open.
void LogPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Closes the log, if one is open.
void LogFinish();

// One manifest line. Every int result is 0 or a code of common/errors.h.
class Action {
 public:
  Action() : mNext(nullptr) {}
  virtual ~Action() {}
  Action(const Action&) = delete;
  Action& operator=(const Action&) = delete;

  // Takes the arguments from the text behind the keyword (null when the line
  // ends with the keyword); the action keeps pointers into it.
  virtual int Parse(char* text) = 0;
  // First pass: test, and get what Execute needs. Nothing is changed yet.
  virtual int Prepare() = 0;
  // Second pass, in manifest order until one fails.
  virtual int Execute() = 0;
  // Last pass, on every action: status is 0 after success, else the failing
  // code; backups are put back or thrown away.
  virtual void Finish(int status) = 0;

  Action* mNext;
};

// The actions in manifest order; owns and deletes them.
class ActionList {
 public:
  ActionList() : mFirst(nullptr), mLast(nullptr), mCount(0) {}
  ~ActionList();
  ActionList(const ActionList&) = delete;
  ActionList& operator=(const ActionList&) = delete;

  void Append(Action* action);
  // kErrBadData for an empty list, else the first failing Prepare, else 0.
  int Prepare();
  // The first failing Execute (logged as "### execution failed"), else 0.
  int Execute();
  void Finish(int status);

  Action* mFirst;
  Action* mLast;
  int mCount;
};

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
