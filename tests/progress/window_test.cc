// The progress window in a real X server, read back through Xlib.
// gtest first: Xlib defines macros such as None that clash with its names.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "testutil.h"
#include "xserver.h"

namespace {

using qup_test::Child;
using qup_test::NowMs;
using qup_test::ReadFile;
using qup_test::ScratchDir;
using qup_test::WriteFile;
using qup_test::XWindowProbe;

const char kTitle[] = "Qup Test Update";
const char kInfo[] = "Copying the new files into place";

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(mX.ok()); }

  // The driver under a name of its own in the scratch directory, so that its
  // strings and icon files are looked up there.
  std::string Install(const std::string& name, const std::string* ini, bool png) {
    std::string path = mDir / name;
    EXPECT_EQ(symlink(QUP_PROGRESS_DRIVER_PATH, path.c_str()), 0);
    if (ini) WriteFile(path + ".ini", *ini);
    if (png) WriteFile(path + ".png", ReadFile(QUP_RESOURCES_DIR "/updater.png"));
    return path;
  }

  std::string StringsFile(const std::string& title, const std::string& info) {
    return "[Strings]\nTitle=" + title + "\nInfo=" + info + "\n";
  }

  // Starts the driver against the private server; with hold it keeps its X
  // connection after ShowProgressUI until Release().
  std::unique_ptr<Child> Start(const std::string& program, const std::string& startPercent,
                               bool quitAtStart, bool hold, std::vector<std::string> toolkitArgs = {},
                               const std::string& cwd = "") {
    mkdir(mControl.c_str(), 0755);
    if (hold) WriteFile(mControl + "/hold", "");
    std::vector<std::string> argv = {program};
    for (const std::string& a : toolkitArgs) argv.push_back(a);
    argv.insert(argv.end(), {mControl, startPercent, quitAtStart ? "1" : "0"});
    std::vector<std::string> env;
    std::vector<std::string> unset = {"WAYLAND_DISPLAY"};
    if (toolkitArgs.empty()) {
      env.push_back("DISPLAY=" + mX.name());
    } else {
      unset.push_back("DISPLAY");
    }
    return std::unique_ptr<Child>(new Child(argv, env, unset, cwd, mDir / "driver.out"));
  }

  void Control(const std::string& name, const std::string& text) {
    std::string tmp = mControl + "/." + name;
    WriteFile(tmp, text);
    rename(tmp.c_str(), (mControl + "/" + name).c_str());
  }

  // Waits for the driver's report of ShowProgressUI; "" on timeout.
  std::string WaitResult(int timeoutMs = 15000) {
    int64_t deadline = NowMs() + timeoutMs;
    while (NowMs() < deadline) {
      bool ok = false;
      std::string r = ReadFile(mControl + "/result", &ok);
      if (ok && !r.empty()) return r;
      usleep(5000);
    }
    return "";
  }

  // The first titled, mapped window of the process; 0 after the timeout.
  Window WaitMappedWindow(Child& child, int timeoutMs = 15000) {
    int64_t deadline = NowMs() + timeoutMs;
    while (NowMs() < deadline && child.Running()) {
      for (Window w : qup_test::TitledWindowsOf(mX.display(), child.pid())) {
        if (XWindowProbe(mX.display(), w).Mapped()) return w;
      }
      usleep(10000);
    }
    return 0;
  }

  void Screenshot(const std::string& path) {
    qup_test::RunOptions options;
    options.env = {"DISPLAY=" + mX.name()};
    qup_test::RunResult r =
        qup_test::RunProgram({"/usr/bin/import", "-window", "root", path}, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }

  // Share of the bar's middle row painted in the fill colour (the trough is
  // grey, the fill blue); -1 when the window cannot be read.
  static double BarFill(XWindowProbe& probe) {
    int w = 0, h = 0;
    std::vector<unsigned> px = probe.Pixels(&w, &h);
    if (px.empty()) return -1;
    // The bar fills the lower of the two equal rows of the box.
    int y = h - 10 - (h - 20) / 4;
    int fill = 0;
    for (int x = 10; x < w - 10; ++x) {
      unsigned p = px[static_cast<size_t>(y) * w + x];
      int r = (p >> 16) & 0xFF, b = p & 0xFF;
      if (b > r + 30) ++fill;
    }
    return static_cast<double>(fill) / (w - 20);
  }

  // Dark (text) pixels in the upper of the box's two rows.
  static int TextPixels(XWindowProbe& probe) {
    int w = 0, h = 0;
    std::vector<unsigned> px = probe.Pixels(&w, &h);
    int dark = 0;
    for (int y = 0; y < h / 2 && !px.empty(); ++y) {
      for (int x = 0; x < w; ++x) {
        unsigned p = px[static_cast<size_t>(y) * w + x];
        if (((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF) < 3 * 90) ++dark;
      }
    }
    return dark;
  }

  // Polls until the bar shows a fill within [low, high]; the last value seen.
  static double WaitBarFill(XWindowProbe& probe, double low, double high) {
    double fill = -1;
    int64_t deadline = NowMs() + 5000;
    while (NowMs() < deadline) {
      fill = BarFill(probe);
      if (fill >= low && fill <= high) break;
      usleep(20000);
    }
    return fill;
  }

  // Asks the driver to quit and waits for it to end; its ShowProgressUI
  // result line.
  std::string QuitAndEnd(Child& child) {
    Control("quit", "");
    std::string result = WaitResult();
    Control("exit", "");
    EXPECT_EQ(child.Wait(15000), 0) << ReadFile(mDir / "driver.out");
    return result;
  }

  qup_test::Xvfb mX;
  ScratchDir mDir;
  std::string mControl = mDir / "ctl";
};

TEST_F(WindowTest, ShowsTitledDialogThatCannotBeResizedOrClosed) {
  std::string ini = StringsFile(kTitle, kInfo);
  std::string program = Install("driver", &ini, true);
  std::unique_ptr<Child> child = Start(program, "0", false, true);
  Window w = WaitMappedWindow(*child);
  ASSERT_NE(w, 0u) << ReadFile(mDir / "driver.out");
  XWindowProbe probe(mX.display(), w);

  EXPECT_EQ(probe.Utf8Property("_NET_WM_NAME"), kTitle);
  EXPECT_EQ(probe.Latin1Property("WM_NAME"), kTitle);

  std::vector<std::string> types = probe.AtomNames("_NET_WM_WINDOW_TYPE");
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types[0], "_NET_WM_WINDOW_TYPE_DIALOG");

  qup_test::WmHints hints = probe.NormalHints();
  ASSERT_TRUE(hints.present);
  ASSERT_TRUE(hints.hasMin && hints.hasMax);
  EXPECT_EQ(hints.minW, hints.maxW);
  EXPECT_EQ(hints.minH, hints.maxH);

  // Motif hints: flags, functions, decorations, input mode, status. With the
  // "all" bit set the listed functions are the ones taken away.
  std::vector<unsigned long> motif = probe.Longs("_MOTIF_WM_HINTS");
  ASSERT_GE(motif.size(), 3u);
  ASSERT_TRUE(motif[0] & 1) << "functions not given";
  unsigned long functions = motif[1];
  const unsigned long kFuncAll = 1, kFuncClose = 32;
  bool closable = (functions & kFuncAll) ? !(functions & kFuncClose) : (functions & kFuncClose);
  EXPECT_FALSE(closable) << "functions " << functions;

  // Centred on the screen (800x600), placed by the toolkit itself as no
  // window manager runs.
  int x = 0, y = 0, width = 0, height = 0;
  ASSERT_TRUE(probe.Geometry(&x, &y, &width, &height));
  EXPECT_NEAR(x + width / 2, 400, 2);
  EXPECT_NEAR(y + height / 2, 300, 2);
  EXPECT_EQ(width, hints.minW);
  EXPECT_EQ(height, hints.minH);

  // The 48x48 icon: width, height, then the pixels.
  std::vector<unsigned long> icon = probe.Longs("_NET_WM_ICON");
  ASSERT_GE(icon.size(), 2u);
  EXPECT_EQ(icon[0], 48u);
  EXPECT_EQ(icon[1], 48u);
  EXPECT_EQ(icon.size(), 2u + 48 * 48);

  // Not yet reported: an empty bar; then half; the screenshot shows it.
  EXPECT_EQ(BarFill(probe), 0.0);
  Control("progress", "50");
  double half = WaitBarFill(probe, 0.45, 0.55);
  EXPECT_NEAR(half, 0.5, 0.05);
  Screenshot(QUP_SCREENSHOT_PATH);
  Control("progress", "100");
  EXPECT_GT(WaitBarFill(probe, 0.97, 1.0), 0.97);

  Control("quit", "");
  // Poll the mapping state; the window is hidden, not destroyed.
  int64_t unmappedAt = -1;
  int64_t deadline = NowMs() + 10000;
  while (NowMs() < deadline) {
    if (!probe.Mapped()) {
      unmappedAt = NowMs();
      break;
    }
    usleep(2000);
  }
  ASSERT_GE(unmappedAt, 0) << "window still mapped";
  EXPECT_TRUE(probe.Exists());
  long long quitAt = atoll(ReadFile(mControl + "/quit-called").c_str());
  ASSERT_GT(quitAt, 0);
  // One 100 ms tick, with slack for a busy machine.
  EXPECT_LT(unmappedAt - quitAt, 500) << "unmapped " << unmappedAt - quitAt << " ms after quit";
  EXPECT_EQ(WaitResult().rfind("show=0 ", 0), 0u);
  Control("exit", "");
  EXPECT_EQ(child->Wait(15000), 0);
}

TEST_F(WindowTest, CloseRequestLeavesWindowOpen) {
  std::string ini = StringsFile(kTitle, kInfo);
  std::unique_ptr<Child> child = Start(Install("driver", &ini, true), "0", false, true);
  Window w = WaitMappedWindow(*child);
  ASSERT_NE(w, 0u) << ReadFile(mDir / "driver.out");
  XWindowProbe probe(mX.display(), w);
  Display* d = mX.display();
  Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  Atom deleteWindow = XInternAtom(d, "WM_DELETE_WINDOW", False);
  // The window takes part in the protocol, so the request reaches the toolkit.
  std::vector<std::string> names = probe.AtomNames("WM_PROTOCOLS");
  ASSERT_NE(std::find(names.begin(), names.end(), "WM_DELETE_WINDOW"), names.end());

  XEvent ev = {};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = protocols;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(deleteWindow);
  ev.xclient.data.l[1] = CurrentTime;
  ASSERT_NE(XSendEvent(d, w, False, NoEventMask, &ev), 0);
  XSync(d, False);

  // A later progress report drawn on the bar shows that the client has gone
  // through its event queue past the close request.
  Control("progress", "50");
  EXPECT_NEAR(WaitBarFill(probe, 0.45, 0.55), 0.5, 0.05);
  EXPECT_TRUE(probe.Mapped());
  EXPECT_TRUE(child->Running());
  EXPECT_EQ(qup_test::TitledWindowsOf(d, child->pid()).size(), 1u);
  EXPECT_EQ(QuitAndEnd(*child).rfind("show=0 ", 0), 0u);
}

TEST_F(WindowTest, IconOnlyWhenTheImageLoads) {
  struct Case {
    const char* name;
    bool png;
    const char* pngData;  // replaces the image when set
    bool icon;
  } cases[] = {
      {"no image file", false, nullptr, false},
      {"image file that does not decode", true, "not a png\n", false},
      {"image file", true, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::string program = dir / "driver";
    ASSERT_EQ(symlink(QUP_PROGRESS_DRIVER_PATH, program.c_str()), 0);
    WriteFile(program + ".ini", StringsFile(kTitle, kInfo));
    if (c.png) {
      WriteFile(program + ".png", c.pngData ? c.pngData : ReadFile(QUP_RESOURCES_DIR "/updater.png"));
    }
    qup_test::RemoveTree(mControl);
    std::unique_ptr<Child> child = Start(program, "0", false, true);
    Window w = WaitMappedWindow(*child);
    ASSERT_NE(w, 0u) << ReadFile(mDir / "driver.out");
    XWindowProbe probe(mX.display(), w);
    EXPECT_EQ(probe.Utf8Property("_NET_WM_NAME"), kTitle);
    EXPECT_EQ(!probe.Longs("_NET_WM_ICON").empty(), c.icon);
    EXPECT_EQ(QuitAndEnd(*child).rfind("show=0 ", 0), 0u);
  }
}

TEST_F(WindowTest, LabelShowsTheMessage) {
  struct Run {
    std::string info;
    int textPixels = 0;
    long width = 0;
  } runs[] = {{""}, {"Short"}, {std::string(kInfo) + ", then starting the application again"}};
  for (Run& r : runs) {
    SCOPED_TRACE(r.info);
    ScratchDir dir;
    std::string program = dir / "driver";
    ASSERT_EQ(symlink(QUP_PROGRESS_DRIVER_PATH, program.c_str()), 0);
    WriteFile(program + ".ini", StringsFile(kTitle, r.info));
    qup_test::RemoveTree(mControl);
    std::unique_ptr<Child> child = Start(program, "50", false, true);
    Window w = WaitMappedWindow(*child);
    ASSERT_NE(w, 0u) << ReadFile(mDir / "driver.out");
    XWindowProbe probe(mX.display(), w);
    // A bar painted by a timer tick comes after the first full paint of the
    // window, label included.
    ASSERT_NEAR(WaitBarFill(probe, 0.45, 0.55), 0.5, 0.05);
    r.textPixels = TextPixels(probe);
    r.width = probe.NormalHints().minW;
    QuitAndEnd(*child);
  }
  EXPECT_EQ(runs[0].textPixels, 0);
  EXPECT_GT(runs[1].textPixels, 0);
  EXPECT_GT(runs[2].textPixels, runs[1].textPixels);
  // The window is as wide as its one-line message needs.
  EXPECT_GT(runs[2].width, runs[1].width);
}

TEST_F(WindowTest, NoWindowWithoutUsableStrings) {
  struct Case {
    const char* name;
    const char* ini;  // null: no strings file
  } cases[] = {
      {"no strings file", nullptr},
      {"empty strings file", ""},
      {"no Info", "[Strings]\nTitle=T\n"},
      {"keys outside the section", "Title=T\nInfo=I\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::string program = dir / "driver";
    ASSERT_EQ(symlink(QUP_PROGRESS_DRIVER_PATH, program.c_str()), 0);
    if (c.ini) WriteFile(program + ".ini", c.ini);
    WriteFile(program + ".png", ReadFile(QUP_RESOURCES_DIR "/updater.png"));
    qup_test::RemoveTree(mControl);
    std::unique_ptr<Child> child = Start(program, "0", false, true);
    std::string result = WaitResult();
    EXPECT_EQ(result.rfind("show=-1 ", 0), 0u) << result;
    // Still connected: a window, hidden or not, would be there to find.
    EXPECT_TRUE(qup_test::TitledWindowsOf(mX.display(), child->pid()).empty());
    Control("exit", "");
    EXPECT_EQ(child->Wait(15000), 0);
  }
}

TEST_F(WindowTest, GateAfterHalfASecond) {
  struct Case {
    const char* percent;
    bool quitAtStart;
    bool window;
  } cases[] = {
      {"0", true, false},      // the run ended within the delay
      {"50.5", false, false},  // past half of the work
      {"100", false, false},
      {"50", false, true},  // exactly half still shows the window
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.percent) + (c.quitAtStart ? " quit" : ""));
    qup_test::RemoveTree(mControl);
    std::string ini = StringsFile(kTitle, kInfo);
    std::string program = Install(std::string("driver-") + c.percent + (c.quitAtStart ? "q" : ""),
                                  &ini, true);
    std::unique_ptr<Child> child = Start(program, c.percent, c.quitAtStart, true);
    if (c.window) {
      Window w = WaitMappedWindow(*child);
      ASSERT_NE(w, 0u);
      XWindowProbe probe(mX.display(), w);
      EXPECT_NEAR(WaitBarFill(probe, 0.45, 0.55), 0.5, 0.05);
      EXPECT_EQ(QuitAndEnd(*child).rfind("show=0 ", 0), 0u);
      continue;
    }
    std::string result = WaitResult();
    int shown = -2;
    long long elapsed = -1;
    ASSERT_EQ(sscanf(result.c_str(), "show=%d elapsed_ms=%lld", &shown, &elapsed), 2) << result;
    EXPECT_EQ(shown, 0);
    // The gate looks only after its half second.
    EXPECT_GE(elapsed, 500);
    EXPECT_TRUE(qup_test::TitledWindowsOf(mX.display(), child->pid()).empty());
    Control("exit", "");
    EXPECT_EQ(child->Wait(15000), 0);
  }
}

TEST_F(WindowTest, ToolkitOptionsAreTakenFromTheCommandLine) {
  std::string ini = StringsFile(kTitle, kInfo);
  std::string program = Install("driver", &ini, true);
  // No DISPLAY in the environment: only the option names the server.
  std::unique_ptr<Child> child = Start(program, "0", false, true, {"--display", mX.name()});
  Window w = WaitMappedWindow(*child);
  ASSERT_NE(w, 0u) << ReadFile(mDir / "driver.out");
  EXPECT_EQ(QuitAndEnd(*child).rfind("show=0 ", 0), 0u);
  EXPECT_EQ(ReadFile(mDir / "driver.out").substr(0, ReadFile(mDir / "driver.out").find("show=")),
            "arg=" + mControl + "\narg=0\narg=0\n");
}

TEST_F(WindowTest, FilesFoundBesideARelativeProgramPath) {
  std::string ini = StringsFile(kTitle, kInfo);
  Install("driver", &ini, true);
  std::unique_ptr<Child> child = Start("./driver", "0", false, true, {}, mDir.path());
  Window w = WaitMappedWindow(*child);
  ASSERT_NE(w, 0u) << ReadFile(mDir / "driver.out");
  XWindowProbe probe(mX.display(), w);
  EXPECT_EQ(probe.Utf8Property("_NET_WM_NAME"), kTitle);
  EXPECT_FALSE(probe.Longs("_NET_WM_ICON").empty());
  EXPECT_EQ(QuitAndEnd(*child).rfind("show=0 ", 0), 0u);
}

}  // namespace
