// gtest first: Xlib defines macros such as None that clash with its names.
#include <gtest/gtest.h>

#include "xserver.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testutil.h"

// Child copies this process's own environment from here when it builds the environment of each
// program it starts.
extern char** environ;

namespace qup_test {

namespace {

// Windows of the client may vanish between two requests; such errors are
// expected and must not end the test process.
int IgnoreXErrors(Display*, XErrorEvent*) { return 0; }

// Starts Xvfb on display n and waits until it reports readiness on a pipe.
// Returns its pid, or -1 when it did not come up (display taken).
pid_t StartXvfb(int n) {
  int fds[2];
  // Both ends close on exec; dup2 in the child makes a copy at fd 3 without that flag, so the
  // write end reaches Xvfb only as fd 3.
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  std::string display = ":" + std::to_string(n);
  pid_t pid = fork();
  if (pid == 0) {
    // The server writes its display number to fd 3 once it accepts clients.
    if (dup2(fds[1], 3) < 0) _exit(127);
    // The server's own output goes to /dev/null so it does not mix with the test's output.
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execlp("Xvfb", "Xvfb", display.c_str(), "-nolisten", "tcp", "-screen", "0", "800x600x24",
           "-displayfd", "3", static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the parent's write end closed, read returns 0 as soon as the server exits or closes fd 3,
  // so a failed start ends the wait at once.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return -1;
  }
  std::string got;
  int64_t deadline = NowMs() + 15000;
  // Reads until a newline, end of file, an error or the shared 15 second deadline; left shrinks on
  // each pass because it is taken from the same deadline.
  for (;;) {
    int64_t left = deadline - NowMs();
    if (left <= 0) break;
    pollfd p = {fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[32];
    ssize_t r = read(fds[0], buf, sizeof buf);
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
    if (got.find('\n') != std::string::npos) break;
  }
  close(fds[0]);
  // For n = 93 the server writes "93\n", atoi gives 93 and the pid is kept; a server that exited
  // with nothing written leaves got empty and is killed and reaped.
  if (atoi(got.c_str()) == n && !got.empty()) return pid;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

}  // namespace

Xvfb::Xvfb() {
  // The handler is process-wide and is set before any connection, so it also covers the Display
  // handed to tests.
  XSetErrorHandler(IgnoreXErrors);
  // Each display number is tried in turn until one both starts a server and accepts XOpenDisplay;
  // a server that starts but refuses the connection is killed before the next number.
  for (int n = 90; n <= 199 && !mDisplay; ++n) {
    pid_t pid = StartXvfb(n);
    if (pid < 0) continue;
    mName = ":" + std::to_string(n);
    mDisplay = XOpenDisplay(mName.c_str());
    if (mDisplay) {
      mPid = pid;
    } else {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  if (!mDisplay) ADD_FAILURE() << "no Xvfb could be started on :90 to :199";
}

Xvfb::~Xvfb() {
  // The connection is closed before the server is signalled; the server gets SIGTERM, then up to 5
  // seconds of polling, then SIGKILL.
  if (mDisplay) XCloseDisplay(mDisplay);
  if (mPid > 0) {
    kill(mPid, SIGTERM);
    int64_t deadline = NowMs() + 5000;
    while (waitpid(mPid, nullptr, WNOHANG) == 0) {
      if (NowMs() > deadline) {
        kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
        break;
      }
      usleep(5000);
    }
  }
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::vector<std::string>& unset, const std::string& cwd,
             const std::string& outPath) {
  std::vector<std::string> envStrings;
  // For example, with env {"DISPLAY=:93"} and unset {"WAYLAND_DISPLAY"}, inherited DISPLAY and
  // WAYLAND_DISPLAY are both dropped and DISPLAY=:93 is appended after the loop.
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const std::string& u : unset) drop |= u == name;
    for (const std::string& a : env) drop |= a.substr(0, a.find('=')) == name;
    if (!drop) envStrings.push_back(entry);
  }
  for (const std::string& a : env) envStrings.push_back(a);
  std::vector<char*> envp, args;
  // The pointer arrays are built before fork, so between fork and execve the child only opens
  // files, duplicates descriptors, changes directory and execs.
  for (std::string& e : envStrings) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  // execve takes non-const char pointers, so the arguments are copied into strings this function
  // owns.
  std::vector<std::string> argvCopy = argv;
  for (std::string& a : argvCopy) args.push_back(&a[0]);
  args.push_back(nullptr);

  mPid = fork();
  if (mPid == 0) {
    // stdout and stderr share one truncated file; exit code 126 marks a setup failure in the child
    // and 127 a failed exec.
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = open("/dev/null", O_RDONLY);
    if (out < 0 || null < 0) _exit(126);
    dup2(null, 0);
    dup2(out, 1);
    dup2(out, 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    // execve does no PATH search; a relative program such as "./driver" is resolved against cwd
    // after the chdir above.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  if (mPid < 0) ADD_FAILURE() << "fork failed";
}

Child::~Child() {
  // A child not yet reaped is killed, so no process outlives its test.
  if (mPid > 0 && !mReaped) {
    kill(mPid, SIGKILL);
    waitpid(mPid, nullptr, 0);
  }
}

bool Child::Running() {
  if (mReaped || mPid <= 0) return false;
  // The status is kept in mStatus for Wait; once reaped, later calls return false without calling
  // waitpid again.
  if (waitpid(mPid, &mStatus, WNOHANG) == mPid) mReaped = true;
  return !mReaped;
}

// Returns the exit code, or -1 when the child timed out (it is then killed) or ended by a signal.
int Child::Wait(int timeoutMs) {
  int64_t deadline = NowMs() + timeoutMs;
  while (Running()) {
    if (NowMs() > deadline) {
      kill(mPid, SIGKILL);
      waitpid(mPid, &mStatus, 0);
      mReaped = true;
      return -1;
    }
    usleep(5000);
  }
  return WIFEXITED(mStatus) ? WEXITSTATUS(mStatus) : -1;
}

namespace {

// Owns the buffer Xlib allocates for a property and frees it on destruction.
struct Property {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned char* data = nullptr;
  ~Property() {
    if (data) XFree(data);
  }
};

bool GetProperty(Display* d, Window w, const char* name, Property* p) {
  Atom atom = XInternAtom(d, name, False);
  unsigned long after = 0;
  // Asks for up to 1 << 20 32-bit units of any type; a property that does not exist comes back
  // with type None and counts as a failure.
  if (XGetWindowProperty(d, w, atom, 0, 1 << 20, False, AnyPropertyType, &p->type, &p->format,
                         &p->count, &after, &p->data) != Success) {
    return false;
  }
  return p->type != None;
}

}  // namespace

std::string XWindowProbe::Utf8Property(const char* name) {
  Property p;
  if (!GetProperty(mD, mW, name, &p) || p.format != 8) return "";
  // Only a property whose type is UTF8_STRING is returned; any other 8-bit type yields "".
  if (p.type != XInternAtom(mD, "UTF8_STRING", False)) return "";
  return std::string(reinterpret_cast<char*>(p.data), p.count);
}

std::string XWindowProbe::Latin1Property(const char* name) {
  Property p;
  // Unlike Utf8Property, any 8-bit type is accepted.
  if (!GetProperty(mD, mW, name, &p) || p.format != 8) return "";
  return std::string(reinterpret_cast<char*>(p.data), p.count);
}

std::vector<unsigned long> XWindowProbe::Longs(const char* name) {
  Property p;
  std::vector<unsigned long> out;
  if (!GetProperty(mD, mW, name, &p) || p.format != 32) return out;
  // Xlib hands 32-bit items out as longs.
  const long* v = reinterpret_cast<const long*>(p.data);
  for (unsigned long i = 0; i < p.count; ++i) out.push_back(static_cast<unsigned long>(v[i]));
  return out;
}

std::vector<std::string> XWindowProbe::AtomNames(const char* name) {
  std::vector<std::string> out;
  // Each 32-bit item is taken as an atom; items whose names Xlib does not return are left out.
  for (unsigned long a : Longs(name)) {
    char* n = XGetAtomName(mD, static_cast<Atom>(a));
    if (n) {
      out.push_back(n);
      XFree(n);
    }
  }
  return out;
}

WmHints XWindowProbe::NormalHints() {
  WmHints h;
  XSizeHints sh;
  long supplied = 0;
  // min and max values are copied even when their flags are not set, so callers check hasMin and
  // hasMax first.
  if (!XGetWMNormalHints(mD, mW, &sh, &supplied)) return h;
  h.present = true;
  h.hasMin = sh.flags & PMinSize;
  h.hasMax = sh.flags & PMaxSize;
  h.minW = sh.min_width;
  h.minH = sh.min_height;
  h.maxW = sh.max_width;
  h.maxH = sh.max_height;
  return h;
}

bool XWindowProbe::Exists() {
  XWindowAttributes a;
  return XGetWindowAttributes(mD, mW, &a) != 0;
}

bool XWindowProbe::Mapped() {
  XWindowAttributes a;
  // A window that no longer exists also reads as not mapped, because the error handler makes the
  // failed request return 0.
  return XGetWindowAttributes(mD, mW, &a) != 0 && a.map_state == IsViewable;
}

bool XWindowProbe::Geometry(int* x, int* y, int* width, int* height) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(mD, mW, &a)) return false;
  Window child;
  // The origin is translated into root coordinates.
  if (!XTranslateCoordinates(mD, mW, DefaultRootWindow(mD), 0, 0, x, y, &child)) return false;
  *width = a.width;
  *height = a.height;
  return true;
}

std::vector<unsigned> XWindowProbe::Pixels(int* width, int* height) {
  std::vector<unsigned> out;
  XWindowAttributes a;
  // Pixels are read only from a viewable window; otherwise the result is empty and width and
  // height stay as they were.
  if (!XGetWindowAttributes(mD, mW, &a) || a.map_state != IsViewable) return out;
  XImage* img = XGetImage(mD, mW, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!img) return out;
  *width = a.width;
  *height = a.height;
  out.reserve(static_cast<size_t>(a.width) * a.height);
  for (int y = 0; y < a.height; ++y) {
    // Row-major, so pixel (x, y) is at index y * width + x; the mask keeps the 0xRRGGBB bits of
    // the 24-bit screen.
    for (int x = 0; x < a.width; ++x) out.push_back(XGetPixel(img, x, y) & 0xFFFFFF);
  }
  XDestroyImage(img);
  return out;
}

std::vector<Window> TitledWindowsOf(Display* d, pid_t pid) {
  std::vector<Window> out;
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned n = 0;
  // Only direct children of the root are searched; a window counts when its _NET_WM_PID has
  // exactly one item equal to pid and it has either name property.
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return out;
  for (unsigned i = 0; i < n; ++i) {
    XWindowProbe probe(d, children[i]);
    std::vector<unsigned long> pids = probe.Longs("_NET_WM_PID");
    if (pids.size() != 1 || pids[0] != static_cast<unsigned long>(pid)) continue;
    // The toolkit's hidden group leader names itself as leader; it is never
    // shown and carries the program's name, not a title of ours.
    std::vector<unsigned long> leader = probe.Longs("WM_CLIENT_LEADER");
    if (leader.size() == 1 && leader[0] == children[i]) continue;
    Property name;
    if (GetProperty(d, children[i], "WM_NAME", &name) ||
        GetProperty(d, children[i], "_NET_WM_NAME", &name)) {
      out.push_back(children[i]);
    }
  }
  // The child list is allocated by XQueryTree and freed here after the loop.
  if (children) XFree(children);
  return out;
}

}  // namespace qup_test
