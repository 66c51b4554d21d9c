// Stands in for the updater in the window tests: it drives the progress
// interface the way the update driver does, under the control of files that
// the test writes.
//
//   progress_driver [toolkit options] CONTROL_DIR START_PERCENT QUIT_AT_START
//
// Before the worker starts it reports START_PERCENT, and quits at once when
// QUIT_AT_START is 1. The worker then polls CONTROL_DIR: "progress" holds a
// new percentage, "quit" asks it to quit (it writes the monotonic time of the
// call to "quit-called"). After ShowProgressUI returns the driver writes
// "result" ("show=%d elapsed_ms=%lld"); when CONTROL_DIR holds "hold" it then
// waits for "exit", so the test can look at the X server while the
// connection is still open.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "progress/progressui.h"

namespace {

std::string sControl;
const int kGiveUpMs = 30000;

long long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool Exists(const char* name) { return access((sControl + "/" + name).c_str(), F_OK) == 0; }

bool ReadNumber(const char* name, float* value) {
  FILE* fp = fopen((sControl + "/" + name).c_str(), "r");
  if (!fp) return false;
  bool ok = fscanf(fp, "%f", value) == 1;
  fclose(fp);
  return ok;
}

void WriteText(const char* name, const std::string& text) {
  std::string tmp = sControl + "/." + name;
  FILE* fp = fopen(tmp.c_str(), "w");
  if (!fp) return;
  fputs(text.c_str(), fp);
  fclose(fp);
  rename(tmp.c_str(), (sControl + "/" + name).c_str());
}

void Worker() {
  long long start = NowMs();
  for (;;) {
    float value;
    if (ReadNumber("progress", &value)) UpdateProgressUI(value);
    if (Exists("quit") || NowMs() - start > kGiveUpMs) break;
    usleep(5000);
  }
  long long at = NowMs();
  QuitProgressUI();
  WriteText("quit-called", std::to_string(at) + "\n");
}

}  // namespace

int main(int argc, char** argv) {
  InitProgressUI(&argc, &argv);
  // What the toolkit left of the command line.
  for (int i = 1; i < argc; ++i) printf("arg=%s\n", argv[i]);
  fflush(stdout);
  if (argc != 4) {
    fprintf(stderr, "usage: progress_driver CONTROL_DIR START_PERCENT QUIT_AT_START\n");
    return 2;
  }
  sControl = argv[1];
  UpdateProgressUI(static_cast<float>(atof(argv[2])));
  bool quitAtStart = strcmp(argv[3], "1") == 0;
  if (quitAtStart) QuitProgressUI();

  std::thread worker;
  if (!quitAtStart) worker = std::thread(Worker);

  long long before = NowMs();
  int shown = ShowProgressUI();
  long long elapsed = NowMs() - before;
  char line[100];
  snprintf(line, sizeof line, "show=%d elapsed_ms=%lld\n", shown, elapsed);
  fputs(line, stdout);
  fflush(stdout);
  WriteText("result", line);

  if (Exists("hold")) {
    long long start = NowMs();
    while (!Exists("exit") && NowMs() - start < kGiveUpMs) usleep(5000);
  }
  if (worker.joinable()) {
    // The worker may still be polling when no window was shown.
    WriteText("quit", "");
    worker.join();
  }
  return 0;
}
