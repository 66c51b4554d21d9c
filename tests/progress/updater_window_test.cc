// The real updater shows its window while an update runs long enough to be
// seen, and takes it away when the run has ended.
// gtest first: Xlib defines macros such as None that clash with its names.
#include <gtest/gtest.h>

#include <stdint.h>

#include <memory>
#include <string>

#include "testutil.h"
#include "tools/writers/qar_write.h"
#include "xserver.h"

namespace {

using qup_test::Child;
using qup_test::NowMs;
using qup_test::ReadFile;
using qup_test::ScratchDir;
using qup_test::XWindowProbe;

// Many items of a few hundred kilobytes each: the run takes well over the
// half second after which the window is shown, and is not past half of its
// actions by then.
const int kItems = 150;
const size_t kItemSize = 256 * 1024;

std::string ItemData(uint32_t seed) {
  // Varied bytes, so that decompression does real work.
  std::string data(kItemSize, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return data;
}

TEST(UpdaterWindow, ShownDuringALongUpdateAndGoneAfterIt) {
  qup_test::Xvfb x;
  ASSERT_TRUE(x.ok());
  ScratchDir updateDir, installDir;

  // One compressed stream stored under every name keeps building the archive
  // cheap; the updater still decompresses each item.
  std::string stream;
  ASSERT_EQ(qar_compress(ItemData(1).data(), kItemSize, 1, &stream), 0);
  std::string manifest;
  for (int i = 0; i < kItems; ++i) manifest += "add \"file" + std::to_string(i) + ".bin\"\n";
  {
    QarWriter w;
    ASSERT_EQ(w.Create((updateDir / "update.qar").c_str()), 0);
    ASSERT_EQ(w.AddBuffer("update.manifest", manifest.data(), manifest.size(), 0644), 0);
    for (int i = 0; i < kItems; ++i) {
      std::string name = "file" + std::to_string(i) + ".bin";
      ASSERT_EQ(w.AddRaw(name.c_str(), stream.data(), stream.size(), 0644), 0);
    }
    ASSERT_EQ(w.Finish(), 0);
  }

  Child updater({QUP_UPDATER_PATH, updateDir.path()}, {"DISPLAY=" + x.name()},
                {"WAYLAND_DISPLAY"}, installDir.path(), updateDir / "updater.out");
  Window w = 0;
  int64_t deadline = NowMs() + 20000;
  while (!w && NowMs() < deadline && updater.Running()) {
    for (Window c : qup_test::TitledWindowsOf(x.display(), updater.pid())) {
      if (XWindowProbe(x.display(), c).Mapped()) w = c;
    }
    usleep(10000);
  }
  ASSERT_NE(w, 0u) << "no window while the update ran; " << ReadFile(updateDir / "update.log");
  XWindowProbe probe(x.display(), w);
  EXPECT_EQ(probe.Utf8Property("_NET_WM_NAME"), "Software Update");
  std::vector<std::string> types = probe.AtomNames("_NET_WM_WINDOW_TYPE");
  EXPECT_EQ(types, std::vector<std::string>{"_NET_WM_WINDOW_TYPE_DIALOG"});
  // The shipped icon lies beside the updater.
  EXPECT_EQ(probe.Longs("_NET_WM_ICON").size(), 2u + 48 * 48);

  {
    qup_test::RunOptions options;
    options.env = {"DISPLAY=" + x.name()};
    qup_test::RunResult shot = qup_test::RunProgram(
        {"/usr/bin/import", "-window", "root", QUP_UPDATER_SCREENSHOT_PATH}, options);
    EXPECT_EQ(shot.exit_code, 0) << shot.err;
  }

  // Gone by the end of the run: hidden first, then the connection closes.
  while (probe.Mapped() && NowMs() < deadline) usleep(5000);
  EXPECT_FALSE(probe.Mapped());
  EXPECT_EQ(updater.Wait(60000), 0) << ReadFile(updateDir / "updater.out");
  EXPECT_EQ(ReadFile(updateDir / "update.status"), "succeeded\n")
      << ReadFile(updateDir / "update.log");
  EXPECT_EQ(ReadFile(installDir / "file0.bin"), ItemData(1));
  EXPECT_EQ(ReadFile(installDir / ("file" + std::to_string(kItems - 1) + ".bin")).size(),
            kItemSize);
}

}  // namespace
