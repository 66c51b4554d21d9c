#include "updater/updater.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/errors.h"
#include "common/tokenize.h"
#include "progress/progressui.h"
#include "updater/actions.h"

const char* gSourcePath = nullptr;
FILE* gLogFP = nullptr;
ArchiveReader gArchiveReader;

const char kNL[] = "\r\n";
const char kWhitespace[] = " \t";
const char kQuote[] = "\"";

void LogInit() {
  if (gLogFP) return;
  char path[4096];
  snprintf(path, sizeof path, "%s/update.log", gSourcePath);
  gLogFP = fopen(path, "w");
}

void LogPrintf(const char* format, ...) {
  if (!gLogFP) return;
  va_list ap;
  va_start(ap, format);
  vfprintf(gLogFP, format, ap);
  va_end(ap);
}

void LogFinish() {
  if (!gLogFP) return;
  fclose(gLogFP);
  gLogFP = nullptr;
}

ActionList::~ActionList() {
  Action* a = mFirst;
  while (a) {
    Action* next = a->mNext;
    delete a;
    a = next;
  }
}

void ActionList::Append(Action* action) {
  if (mLast) {
    mLast->mNext = action;
  } else {
    mFirst = action;
  }
  ++mCount;
  mLast = action;
}

int ActionList::Prepare() {
  if (mCount == 0) {
    LogPrintf("empty action list\n");
    return kErrBadData;
  }
  for (Action* a = mFirst; a; a = a->mNext) {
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
    UpdateProgressUI(static_cast<float>(i / static_cast<double>(step) + 1));
    if (int rv = a->Execute()) {
      LogPrintf("### execution failed\n");
      return rv;
    }
  }
  return 0;
}

void ActionList::Finish(int status) {
  for (Action* a = mFirst; a; a = a->mNext) a->Finish(status);
  UpdateProgressUI(100.0f);
}

namespace {

Action* NewAction(const char* keyword) {
  if (strcmp(keyword, "add") == 0) return new AddFile();
  if (strcmp(keyword, "add-if") == 0) return new AddIfFile();
  if (strcmp(keyword, "remove") == 0) return new RemoveFile();
  if (strcmp(keyword, "patch") == 0) return new PatchFile();
  if (strcmp(keyword, "patch-if") == 0) return new PatchIfFile();
  return nullptr;
}

void LogManifestTooLarge() {
  LogPrintf("manifest too large: more than %zu bytes\n", kMaxManifestSize);
}

// The manifest copy's stream: passes the bytes on to the copy and refuses
// any byte past kMaxManifestSize, so that a small package cannot make the
// run write, and then hold, a manifest of any size.
struct ManifestCopy {
  FILE* file;
  size_t written;
  bool over;
};

ssize_t ManifestCopyWrite(void* cookie, const char* data, size_t size) {
  ManifestCopy* copy = static_cast<ManifestCopy*>(cookie);
  if (size > kMaxManifestSize - copy->written) {
    copy->over = true;
    errno = EFBIG;
    return -1;
  }
  if (fwrite(data, 1, size, copy->file) != size) return -1;
  copy->written += size;
  return static_cast<ssize_t>(size);
}

// Extracts the manifest item into the copy: the archive's result, kErrWrite
// when the copy cannot be written, kErrBadData when the manifest is too large.
int ExtractManifest(FILE* file) {
  ManifestCopy copy = {file, 0, false};
  cookie_io_functions_t io = {nullptr, ManifestCopyWrite, nullptr, nullptr};
  FILE* stream = fopencookie(&copy, "w", io);
  if (!stream) return kErrNoMemory;
  int rv = gArchiveReader.ExtractFileToStream("update.manifest", stream);
  if (fclose(stream) != 0 && rv == 0) rv = kErrWrite;
  if (copy.over) {
    LogManifestTooLarge();
    return kErrBadData;
  }
  return rv;
}

// Reads the manifest copy into one block with a NUL behind it.
int ReadManifest(int fd, char** text) {
  struct stat st;
  if (fstat(fd, &st) != 0) return kErrRead;
  if (static_cast<uint64_t>(st.st_size) > kMaxManifestSize) {
    LogManifestTooLarge();
    return kErrBadData;
  }
  size_t size = static_cast<size_t>(st.st_size);
  char* block = static_cast<char*>(malloc(size + 1));
  if (!block) return kErrNoMemory;
  size_t done = 0;
  while (done < size) {
    size_t want = size - done;
    if (want > 2147483647u) want = 2147483647u;
    ssize_t n = read(fd, block + done, want);
    if (n < 0 || n == 0) {
      free(block);
      return n < 0 ? kErrRead : kErrBadData;
    }
    done += static_cast<size_t>(n);
  }
  block[size] = '\0';
  *text = block;
  return 0;
}

int WriteStatus(int outcome) {
  char path[4096];
  snprintf(path, sizeof path, "%s/update.status", gSourcePath);
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return kErrWrite;
  char text[32];
  if (outcome == 0) {
    snprintf(text, sizeof text, "succeeded\n");
  } else {
    snprintf(text, sizeof text, "failed: %d\n", outcome);
  }
  size_t length = strlen(text);
  ssize_t put = write(fd, text, length);
  // A status file cut short would read as no outcome or a wrong one: after a
  // failed write or close there is none, and the outcome is in the log only.
  if (close(fd) != 0 || put != static_cast<ssize_t>(length)) {
    remove(path);
    return kErrWrite;
  }
  return 0;
}

}  // namespace

int ParseManifest(char* text, ActionList* list) {
  char* cursor = text;
  while (char* line = mstrtok(kNL, &cursor)) {
    if (line[0] == '#') continue;
    char* keyword = mstrtok(kWhitespace, &line);
    if (!keyword) return kErrSyntax;
    Action* action = NewAction(keyword);
    if (!action) return kErrSyntax;
    if (int rv = action->Parse(line)) {
      delete action;
      return rv;
    }
    list->Append(action);
  }
  return 0;
}

int RunUpdate() {
  char path[4096];
  snprintf(path, sizeof path, "%s/update.qar", gSourcePath);
  int outcome = gArchiveReader.Open(path);
  if (outcome == 0) {
    snprintf(path, sizeof path, "%s/update.manifest", gSourcePath);
    FILE* copy = fopen(path, "wb");
    if (!copy) {
      outcome = kErrRead;
    } else {
      outcome = ExtractManifest(copy);
      // A copy whose last bytes were lost would run part of the update.
      if (fclose(copy) != 0 && outcome == 0) outcome = kErrWrite;
    }
    if (outcome == 0) {
      int fd = open(path, O_RDONLY);
      if (fd < 0) {
        outcome = kErrRead;
      } else {
        char* text = nullptr;
        outcome = ReadManifest(fd, &text);
        if (outcome == 0) {
          ActionList list;
          outcome = ParseManifest(text, &list);
          if (outcome == 0) {
            outcome = list.Prepare();
            if (outcome == 0) {
              outcome = list.Execute();
              list.Finish(outcome);
            }
          }
        }
        // The actions point into the text: it goes after the list.
        free(text);
        close(fd);
      }
    }
    gArchiveReader.Close();
  }
  if (outcome == 0) {
    LogPrintf("succeeded\n");
  } else {
    LogPrintf("failed: %d\n", outcome);
  }
  WriteStatus(outcome);
  return outcome;
}

void* UpdateThreadFunc(void*) {
  RunUpdate();
  LogPrintf("calling QuitProgressUI\n");
  QuitProgressUI();
  return nullptr;
}
