// The three passes of ActionList with actions that only record their calls,
// and the progress values they report. This binary supplies its own progress
// interface, so it sees exactly what the passes report.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "progress/progressui.h"
#include "updater/updater.h"

namespace {

// Globals, because the free progress functions below cannot reach a fixture. Both are cleared in
// SetUp.
std::vector<float> sReported;
std::vector<std::string> sCalls;

}  // namespace

int InitProgressUI(int*, char***) { return 0; }
int ShowProgressUI() { return -1; }
// Only this one of the four progress functions records anything. Every value reported by the
// passes lands here.
void UpdateProgressUI(float percent) { sReported.push_back(percent); }
void QuitProgressUI() {}

namespace {

class RecordingAction : public Action {
 public:
  RecordingAction(std::string name, int prepare_result = 0, int execute_result = 0)
      : mName(std::move(name)), mPrepare(prepare_result), mExecute(execute_result) {}
  // Recording deletion shows when ActionList frees its actions relative to the other calls.
  ~RecordingAction() override { sCalls.push_back("delete " + mName); }
  int Parse(char*) override { return 0; }
  int Prepare() override {
    sCalls.push_back("prepare " + mName);
    return mPrepare;
  }
  int Execute() override {
    sCalls.push_back("execute " + mName);
    return mExecute;
  }
  void Finish(int status) override {
    // The status is recorded, so after a failed Execute each finish line carries that code, which
    // is 7 for kErrWrite in the test below.
    sCalls.push_back("finish " + mName + " " + std::to_string(status));
  }

 private:
  std::string mName;
  int mPrepare, mExecute;
};

class ActionListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sReported.clear();
    sCalls.clear();
  }
};

// The same sequence as the update run: Prepare, then Execute and Finish.
int RunPasses(ActionList* list) {
  // When Prepare fails, neither Execute nor Finish runs, which the failed-prepare test relies on.
  int rv = list->Prepare();
  if (rv) return rv;
  rv = list->Execute();
  list->Finish(rv);
  return rv;
}

TEST_F(ActionListTest, ProgressValuesOverASuccessfulRun) {
  struct Case {
    int count;
    std::vector<float> before_each;
  } cases[] = {
      {1, {1}},
      {2, {1, 50}},
      {4, {1, 25.5f, 50, 74.5f}},
  };
  for (const Case& c : cases) {
    sReported.clear();
    {
      ActionList list;
      for (int i = 0; i < c.count; ++i) list.Append(new RecordingAction(std::to_string(i)));
      EXPECT_EQ(RunPasses(&list), 0);
    }
    // The full sequence is a leading 1, one value before each action, then 100. For example, two
    // actions give {1, 1, 50, 100}.
    std::vector<float> expected = {1.0f};
    expected.insert(expected.end(), c.before_each.begin(), c.before_each.end());
    expected.push_back(100.0f);
    EXPECT_EQ(sReported, expected) << c.count << " actions";
  }
}

TEST_F(ActionListTest, SevenAndNinetyEightActions) {
  for (int count : {7, 98}) {
    sReported.clear();
    ActionList list;
    for (int i = 0; i < count; ++i) list.Append(new RecordingAction(std::to_string(i)));
    ASSERT_EQ(RunPasses(&list), 0);
    // One initial value, one per action, and the final 100.
    ASSERT_EQ(sReported.size(), static_cast<size_t>(count + 2));
    // The step is a float, so seven actions give 14.999999 and not 15.
    float step = count / 98.0f;
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(sReported[i + 1], static_cast<float>(i / static_cast<double>(step) + 1));
      EXPECT_LT(sReported[i + 1], 99.0f);
    }
    if (count == 7) {
      EXPECT_FLOAT_EQ(sReported[2], 14.999999f);
      EXPECT_NE(sReported[2], 15.0f);
      EXPECT_EQ(sReported[4], 43.0f);
    }
    if (count == 98) {
      EXPECT_EQ(sReported[98], 98.0f);
    }
  }
}

TEST_F(ActionListTest, EmptyListIsBadData) {
  ActionList list;
  // An empty list is refused at Prepare before any progress is reported.
  EXPECT_EQ(list.Prepare(), kErrBadData);
  EXPECT_TRUE(sReported.empty());
}

TEST_F(ActionListTest, FailedPrepareStopsBeforeAnythingRuns) {
  {
    ActionList list;
    list.Append(new RecordingAction("a"));
    list.Append(new RecordingAction("b", kErrChecksum));
    list.Append(new RecordingAction("c"));
    // Prepare stops at b, so c is never prepared and nothing executes or finishes. All three
    // actions are still deleted when the list goes out of scope.
    EXPECT_EQ(RunPasses(&list), kErrChecksum);
  }
  EXPECT_EQ(sCalls, (std::vector<std::string>{"prepare a", "prepare b", "delete a", "delete b",
                                              "delete c"}));
  EXPECT_TRUE(sReported.empty());
}

TEST_F(ActionListTest, FailedExecuteFinishesEveryActionWithItsCode) {
  {
    ActionList list;
    for (const char* name : {"1", "2"}) list.Append(new RecordingAction(name));
    list.Append(new RecordingAction("3", 0, kErrWrite));
    for (const char* name : {"4", "5"}) list.Append(new RecordingAction(name));
    EXPECT_EQ(RunPasses(&list), kErrWrite);
    // mCount still holds every appended action after a failure.
    EXPECT_EQ(list.mCount, 5);
  }
  EXPECT_EQ(sCalls, (std::vector<std::string>{
                        "prepare 1", "prepare 2", "prepare 3", "prepare 4", "prepare 5",
                        "execute 1", "execute 2", "execute 3", "finish 1 7", "finish 2 7",
                        "finish 3 7", "finish 4 7", "finish 5 7", "delete 1", "delete 2",
                        "delete 3", "delete 4", "delete 5"}));
  // Nothing after the failing action until Finish reports 100.
  EXPECT_EQ(sReported.back(), 100.0f);
  // Five values: the initial 1, one before each of actions 1 to 3, and the final 100.
  EXPECT_EQ(sReported.size(), 1u + 3u + 1u);
}

}  // namespace
