// The rate of the loss lines, on times the test gives.
#include <gtest/gtest.h>

#include "drive_console/loss_lines.h"

namespace {

using drive_console::LossLines;
using std::chrono::milliseconds;

// The limit is on pairs: a loss is shown if a second has passed since the last line shown, and its
// return follows the loss, shown or hidden with it.
TEST(LossLines, AtMostOnePairASecondTheRestCounted) {
  struct Step {
    int atMs;
    bool lost;  // else back
    bool shown;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int counted;
  };
  // In the third row the last line shown is at 10 ms, so the loss at 20 is hidden and the one at
  // 1010, exactly 1000 ms later, is shown. Only hidden losses are counted, not their returns.
  const Case cases[] = {
      {"one loss and its return", {{0, true, true}, {500, false, true}}, 0},
      {"a brick back after a second and gone again at once: the pair shown, then quiet",
       {{0, true, true}, {1000, false, true}, {1001, true, false}, {1101, false, false}, {1200, true, false}}, 2},
      {"a second after the last line shown, the next pair",
       {{0, true, true}, {10, false, true}, {20, true, false}, {30, false, false}, {1010, true, true},
        {1020, false, true}},
       1},
      {"a hidden loss hides its return too", {{0, true, true}, {1, false, true}, {2, true, false}, {1500, false, false}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LossLines lines;
    const LossLines::Clock::time_point start{};
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.atMs);
      const LossLines::Clock::time_point at = start + milliseconds(step.atMs);
      EXPECT_EQ(step.lost ? lines.lost(at) : lines.back(at), step.shown);
    }
    EXPECT_EQ(lines.counted(), c.counted);
    // Reading the count also clears it, so the two calls cannot be swapped or merged.
    EXPECT_EQ(lines.counted(), 0) << "counted once";
  }
}

}  // namespace
