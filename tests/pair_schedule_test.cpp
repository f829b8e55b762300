// The order of frames on the wire when keys outrun the link: scripted steps, the frames they give.
#include "nxt_link/pair_schedule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using nxt_link::DriveState;
using nxt_link::LinkFailure;
using nxt_link::PairSchedule;

// Steps: "d-30,30" asks for a state, "s" a stop, "n" starts the next frame (noted as "A-30",
// "C30"), "f" finishes the frame on its way, "h" finishes it as a cleared halt, "x" as cancelled.
std::vector<std::string> run(const std::vector<std::string>& steps, std::vector<std::string>* cancels = nullptr) {
  PairSchedule schedule;
  std::vector<std::string> wire;
  for (const std::string& step : steps) {
    if (step[0] == 'd') {
      const std::size_t comma = step.find(',');
      schedule.drive({static_cast<std::int8_t>(std::stoi(step.substr(1, comma - 1))),
                      static_cast<std::int8_t>(std::stoi(step.substr(comma + 1)))});
    } else if (step == "s") {
      if (schedule.stop() && cancels != nullptr) cancels->push_back("cancel");
    } else if (step == "n") {
      if (const std::optional<nxt_link::Frame> frame = schedule.next()) {
        wire.push_back(std::string(frame->port == 0 ? "A" : "C") + std::to_string(frame->power));
      }
    } else if (step == "f") {
      schedule.finished(std::nullopt);
    } else if (step == "h") {
      schedule.finished(LinkFailure{LinkFailure::Kind::HaltCleared, {}});
    } else if (step == "x") {
      schedule.finished(LinkFailure{LinkFailure::Kind::Cancelled, {}});
    }
  }
  return wire;
}

TEST(PairSchedule, Orders) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::vector<std::string> wire;
  };
  const Case cases[] = {
      {"a link that keeps up: every state its own pair, A then C",
       {"d-30,-30", "n", "f", "n", "f", "d-30,30", "n", "f", "n", "f"},
       {"A-30", "C-30", "A-30", "C30"}},
      {"states asked for while a pair is on its way: only the newest goes next",
       {"d-30,-30", "n", "d-30,30", "d30,-30", "f", "n", "f", "n", "f", "n", "f"},
       {"A-30", "C-30", "A30", "C-30"}},
      {"a stop drops the states before it and goes next; a newer state follows it",
       {"d-30,-30", "n", "d30,-30", "s", "d-30,30", "x", "n", "f", "n", "f", "n", "f", "n", "f"},
       {"A-30", "A0", "C0", "A-30", "C30"}},
      {"a cleared halt sends the same frame once more, then the pair goes on",
       {"d-30,-30", "n", "h", "n", "f", "n", "f"},
       {"A-30", "A-30", "C-30"}},
      {"a second halt of the same frame is its failure: the pair goes on without a third try",
       {"d-30,-30", "n", "h", "n", "h", "n", "f"},
       {"A-30", "A-30", "C-30"}},
      {"a stop while a halted frame waits for its retry takes its place",
       {"d-30,-30", "n", "h", "s", "n", "f", "n", "f"},
       {"A-30", "A0", "C0"}},
      {"a stop while a stop is on its way: another stop pair, never cancelled",
       {"s", "n", "s", "f", "n", "f", "n", "f", "n", "f"},
       {"A0", "C0", "A0", "C0"}},
      {"nothing starts while a frame is on its way",
       {"d-30,-30", "n", "n", "d30,30", "n"},
       {"A-30"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.steps), c.wire);
  }
}

TEST(PairSchedule, AStopCancelsOnlyADriveFrameOnItsWay) {
  std::vector<std::string> cancels;
  run({"d-30,-30", "n", "s"}, &cancels);
  EXPECT_EQ(cancels.size(), 1u);
  cancels.clear();
  run({"s", "n", "s"}, &cancels);
  EXPECT_TRUE(cancels.empty()) << "a stop on its way is never cancelled";
  run({"d-30,-30", "s"}, &cancels);
  EXPECT_TRUE(cancels.empty()) << "nothing on its way to cancel";
}

TEST(PairSchedule, IdleOnlyWhenNothingIsOnItsWayOrWaiting) {
  PairSchedule schedule;
  EXPECT_TRUE(schedule.idle());
  schedule.drive(DriveState{-30, -30});
  EXPECT_FALSE(schedule.idle());
  ASSERT_TRUE(schedule.next());
  schedule.finished(std::nullopt);
  ASSERT_TRUE(schedule.next());
  const std::optional<nxt_link::PairOutcome> pair = schedule.finished(std::nullopt);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->state, (DriveState{-30, -30}));
  EXPECT_TRUE(schedule.idle());
}

}  // namespace
