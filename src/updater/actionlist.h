// The Action interface that every kind of manifest line implements, the list
// that owns the actions and drives the three passes, and the delimiter sets
// of the manifest grammar that the actions' Parse uses.
#ifndef QUP_UPDATER_ACTIONLIST_H_
#define QUP_UPDATER_ACTIONLIST_H_

#include <signal.h>

// Delimiter sets of the manifest grammar.
extern const char kNL[];          // "\r\n"
extern const char kWhitespace[];  // " \t"
extern const char kQuote[];       // "\""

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
  // After Prepare: the installation path that Execute may create, replace or
  // remove, or null when it will change nothing.
  virtual const char* ChangedPath() const { return nullptr; }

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
  // When set, Prepare and Execute look at it before each action: a signal
  // number there stops the pass with kErrInterrupted.
  const volatile sig_atomic_t* mStop = nullptr;

  // Whether mStop holds a signal; logs which one when it does.
  bool Stopped() const;
};

#endif  // QUP_UPDATER_ACTIONLIST_H_
