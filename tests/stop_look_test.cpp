// The looks for a brick that is away, on a fake clock: a stop asked for looks within its own
// second, at most every 100 ms and each look with what is left of it; nothing moves that second;
// the last stop looks no more after it; a brick back gets a stop of its own, which looks for nothing.
#include <gtest/gtest.h>

#include "fakes/recording_device_library.h"
#include "nxt_link/nxt_link.h"

namespace {

using nxt_link::LinkClock;
using nxt_link::NxtLink;
using nxt_link::PairOutcome;
using std::chrono::milliseconds;

class StopLook : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(link.search());
    ASSERT_FALSE(link.open());
    library.log.failingSends = {0};
    library.log.failingCode = nFANTOM100::kStatusBrickGone;
    link.drive({-30, -30});
    turnUntil(now);  // the drive pair's first frame finds the brick gone
    ASSERT_EQ(library.log.lookPatience.size(), 0u) << "a loss that no stop asked about looks a second later";
  }

  // Turns the loop as often as it likes up to `until`, moving the clock in 10 ms steps.
  void turnUntil(LinkClock::time_point until) {
    for (;;) {
      for (int i = 0; i < 3; ++i) {
        for (const auto& outcomes : {link.startFrames(), link.finishFrames()}) {
          events.insert(events.end(), outcomes.begin(), outcomes.end());
        }
      }
      if (now >= until) return;
      now += milliseconds(10);
    }
  }

  fakes::RecordingDeviceLibrary library;
  LinkClock::time_point now = LinkClock::time_point() + std::chrono::hours(1);
  NxtLink link{library, nxt_link::kKeepAlivePeriod, [this] { return now; }};
  std::vector<PairOutcome> events;
};

TEST_F(StopLook, TheLastStopLooksEvery100msWithWhatIsLeftOfItsSecondThenNoMore) {
  const LinkClock::time_point asked = now;
  link.stop(NxtLink::StopAsked::ToEnd);
  turnUntil(asked + milliseconds(2500));
  const std::vector<milliseconds>& patience = library.log.lookPatience;
  ASSERT_EQ(patience.size(), 10u) << "at once, then every 100 ms, within the second only";
  for (std::size_t i = 0; i < patience.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(patience[i], nxt_link::kStopLookTime - milliseconds(100) * static_cast<int>(i));
  }
  EXPECT_TRUE(link.stopCannotReachBecause());
}

TEST_F(StopLook, AStopAskedForLooksWithinItsSecondThenOnceASecondWithALooksOwnTime) {
  const LinkClock::time_point asked = now;
  link.stop();
  turnUntil(asked + milliseconds(3050));
  const std::vector<milliseconds>& patience = library.log.lookPatience;
  ASSERT_EQ(patience.size(), 13u) << "ten in the stop's second, then at 1 s, 2 s and 3 s";
  for (std::size_t i = 10; i < patience.size(); ++i) EXPECT_EQ(patience[i], milliseconds::max()) << i;
}

// The brick is back at the stop's third look and gone again at the first frame of the stop it
// gets: the stop's second stays where it was, and the look after the loss waits for its 100 ms.
TEST_F(StopLook, ABrickThatComesAndGoesMovesNoStopsSecond) {
  library.log.backAtLook = 3;
  library.log.failingSends = {0, 2};  // the stop's first frame on the brick back
  const LinkClock::time_point asked = now;
  link.stop(NxtLink::StopAsked::ToEnd);
  turnUntil(asked + milliseconds(2500));
  std::size_t backs = 0, losses = 0;
  for (const PairOutcome& event : events) {
    backs += event.event == PairOutcome::Event::Back;
    losses += event.event == PairOutcome::Event::Lost;
  }
  EXPECT_EQ(backs, 1u);
  EXPECT_EQ(losses, 2u);
  ASSERT_EQ(library.log.lookPatience.size(), 10u) << "the looks of one second, no more";
  EXPECT_EQ(library.log.sends.size(), 3u) << "the drive pair's first frame, then the stop's on the brick back";
  EXPECT_TRUE(link.stopCannotReachBecause());
}

// A stop nobody asked for (the pad lost, say) opens no second of its own: the look stays once a
// second, and the stop goes to the brick when it is back.
TEST_F(StopLook, AStopNobodyAskedForLooksForNothingOfItsOwn) {
  library.log.backAtLook = 1;
  const LinkClock::time_point asked = now;
  link.stop(NxtLink::StopAsked::ByNobody);
  turnUntil(asked + milliseconds(900));
  EXPECT_EQ(library.log.lookPatience.size(), 0u);
  turnUntil(asked + milliseconds(1100));
  EXPECT_EQ(library.log.lookPatience.size(), 1u);
  EXPECT_TRUE(link.idle());
  ASSERT_EQ(library.log.sends.size(), 3u);
  EXPECT_EQ(library.log.sends[1].command.at(2), 0);
  EXPECT_EQ(library.log.sends[2].command.at(2), 0);
}

}  // namespace
