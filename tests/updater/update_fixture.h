// An installation and an update directory in a scratch directory, and runs of
// the real updater binary on them.
#ifndef QUP_TESTS_UPDATER_UPDATE_FIXTURE_H_
#define QUP_TESTS_UPDATER_UPDATE_FIXTURE_H_

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

namespace qup_test {

class UpdateTest : public ::testing::Test {
 protected:
  std::string UpdateDir() const { return mScratch / "update"; }
  std::string InstallDir() const { return mScratch / "install"; }
  std::string Install(const std::string& rel) const { return InstallDir() + "/" + rel; }
  std::string Update(const std::string& rel) const { return UpdateDir() + "/" + rel; }

  void SetUp() override {
    WriteFile(mScratch / "update/.keep", "");
    WriteFile(mScratch / "install/.keep", "");
  }

  // Writes update.qar with the manifest and the items.
  void Package(const std::string& manifest, std::vector<ArchiveItem> items = {}) {
    items.push_back({"update.manifest", manifest, 0644});
    WriteArchive(Update("update.qar"), items);
  }

  // Runs the updater with the update directory and extra arguments, in the
  // installation, without a display.
  RunResult RunUpdater(std::vector<std::string> extra = {}, RunOptions options = RunOptions()) {
    std::vector<std::string> argv = {QUP_UPDATER_PATH, UpdateDir()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (options.cwd.empty()) options.cwd = InstallDir();
    options.unset_env.push_back("DISPLAY");
    options.timeout_ms = mRunTimeoutMs;
    RunResult r = RunProgram(argv, options);
    EXPECT_FALSE(r.timed_out);
    return r;
  }

  std::string Status() const { return ReadFile(Update("update.status")); }
  std::string Log() const { return ReadFile(Update("update.log")); }

  ScratchDir mScratch;
  int mRunTimeoutMs = 30000;  // how long RunUpdater waits for the updater
};

// A patch that turns old into updated: diff bytes over the common length,
// the rest of the new file as extra bytes.
std::string MakePatch(const std::string& old, const std::string& updated);

}  // namespace qup_test

#endif  // QUP_TESTS_UPDATER_UPDATE_FIXTURE_H_
