// The progress interface where no window can be shown.
#include "progress/progressui.h"

#include <string>

#include <gtest/gtest.h>

#include "testutil.h"

namespace {

using qup_test::NowMs;

using qup_test::RunOptions;
using qup_test::RunResult;
using qup_test::ScratchDir;

// The gate sleeps half a second before it looks at the run; without a
// toolkit it must not sleep at all. Anything under this bound cannot have
// slept, however slow the machine.
const int kNoDelayBoundMs = 400;

TEST(ProgressUI, ShowWithoutInitIsUnavailable) {
  UpdateProgressUI(10.0f);
  int64_t before = NowMs();
  EXPECT_EQ(ShowProgressUI(), -1);
  EXPECT_LT(NowMs() - before, kNoDelayBoundMs);
  // Reports after the fact, and a second quit, change nothing.
  QuitProgressUI();
  QuitProgressUI();
  UpdateProgressUI(100.0f);
  EXPECT_EQ(ShowProgressUI(), -1);
}

int ElapsedOf(const std::string& out, int* shown) {
  size_t at = out.find("show=");
  if (at == std::string::npos) return -1;
  long long elapsed = -1;
  if (sscanf(out.c_str() + at, "show=%d elapsed_ms=%lld", shown, &elapsed) != 2) return -1;
  return static_cast<int>(elapsed);
}

TEST(ProgressUI, NoDisplayMeansNoWindowAndNoWait) {
  ScratchDir dir;
  // Strings and icon present, so only the missing display can stop the window.
  std::string driver = dir / "driver";
  ASSERT_EQ(symlink(QUP_PROGRESS_DRIVER_PATH, driver.c_str()), 0);
  qup_test::WriteFile(dir / "driver.ini", "[Strings]\nTitle=T\nInfo=I\n");
  RunOptions options;
  options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  options.timeout_ms = 20000;
  RunResult r = qup_test::RunProgram({driver, dir.path(), "0", "0"}, options);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  int shown = 0;
  int elapsed = ElapsedOf(r.out, &shown);
  EXPECT_EQ(shown, -1) << r.out;
  EXPECT_GE(elapsed, 0) << r.out;
  EXPECT_LT(elapsed, kNoDelayBoundMs) << r.out;
}

TEST(ProgressUI, DisplayThatCannotBeOpenedMeansNoWindow) {
  ScratchDir dir;
  std::string driver = dir / "driver";
  ASSERT_EQ(symlink(QUP_PROGRESS_DRIVER_PATH, driver.c_str()), 0);
  qup_test::WriteFile(dir / "driver.ini", "[Strings]\nTitle=T\nInfo=I\n");
  RunOptions options;
  // A socket path that no server listens on.
  options.env = {"DISPLAY=" + dir.path() + "/nothing:0"};
  options.timeout_ms = 20000;
  RunResult r = qup_test::RunProgram({driver, dir.path(), "0", "0"}, options);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  int shown = 0;
  int elapsed = ElapsedOf(r.out, &shown);
  EXPECT_EQ(shown, -1) << r.out;
  EXPECT_LT(elapsed, kNoDelayBoundMs) << r.out;
}

}  // namespace
