// A private Xvfb for the window tests, child processes that run against it,
// and read-back of client windows through Xlib alone.
#ifndef QUP_TESTS_PROGRESS_XSERVER_H_
#define QUP_TESTS_PROGRESS_XSERVER_H_

#include <X11/Xlib.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace qup_test {

// An Xvfb on the first free display from :90 up, without TCP and without a
// window manager. Stopped when the object goes away.
class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return mDisplay != nullptr; }
  // ":N"
  const std::string& name() const { return mName; }
  Display* display() const { return mDisplay; }

 private:
  pid_t mPid = -1;
  std::string mName;
  Display* mDisplay = nullptr;
};

// A child process started without waiting; killed when the object goes away
// unless it was waited for. Its output goes to files.
class Child {
 public:
  // env entries NAME=value replace the test's own; unset names are removed.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const std::vector<std::string>& unset, const std::string& cwd, const std::string& outPath);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return mPid; }
  bool Running();
  // Exit status, or -1 after a timeout (the child is then killed) or a signal.
  int Wait(int timeoutMs);

 private:
  pid_t mPid = -1;
  bool mReaped = false;
  int mStatus = 0;
};

struct WmHints {
  bool present = false;
  long minW = 0, minH = 0, maxW = 0, maxH = 0;
  bool hasMin = false, hasMax = false;
};

// Reads the properties of one client window.
class XWindowProbe {
 public:
  XWindowProbe(Display* d, Window w) : mD(d), mW(w) {}

  std::string Utf8Property(const char* name);
  std::string Latin1Property(const char* name);  // STRING or COMPOUND_TEXT as bytes
  std::vector<unsigned long> Longs(const char* name);
  std::vector<std::string> AtomNames(const char* name);
  WmHints NormalHints();
  // Whether the window still exists, and whether it is mapped.
  bool Exists();
  bool Mapped();
  // Position on the root window and size; false when the window is gone.
  bool Geometry(int* x, int* y, int* width, int* height);
  // Window contents as 0xRRGGBB values, row by row; empty when not viewable.
  std::vector<unsigned> Pixels(int* width, int* height);

 private:
  Display* mD;
  Window mW;
};

// Top-level windows whose _NET_WM_PID is pid and that carry a title, apart
// from the toolkit's group leader.
std::vector<Window> TitledWindowsOf(Display* d, pid_t pid);

}  // namespace qup_test

#endif  // QUP_TESTS_PROGRESS_XSERVER_H_
