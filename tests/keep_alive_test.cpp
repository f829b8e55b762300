// Keep-alives on an open link, on a fake clock: after each period, between pairs, asking for no
// reply, cancelled only by a stop; each telegram's outcome its own; and a connection opened again
// when the replies go out of step.
#include <poll.h>

#include <gtest/gtest.h>

#include "fakes/fake_link_clock.h"
#include "fakes/recording_device_library.h"
#include "nxt_link/nxt_link.h"
#include "support/expected_frames.h"

namespace {

using nxt_link::PairOutcome;
using std::chrono::milliseconds;
using test_support::Bytes;

// The command bytes as the recording library stores them, without the telegram type byte in front;
// whether a reply was asked for is recorded apart, in requireResponse.
const Bytes kKeepAlive = {0x0D};
constexpr milliseconds kPeriod{30000};

// Each comparison adds 0 or 1, and it covers the whole command, so a frame that merely begins with
// 0x0D would not be counted.
std::size_t keepAlivesIn(const fakes::CallLog& log) {
  std::size_t count = 0;
  for (const fakes::RecordedSend& send : log.sends) count += send.command == kKeepAlive;
  return count;
}

// Starts and finishes telegrams as the key loop does, without waiting: the recording brick counts
// finish calls, not time. Returns every outcome the link reported.
std::vector<PairOutcome> turn(nxt_link::NxtLink& link, int times = 1) {
  std::vector<PairOutcome> all;
  for (int i = 0; i < times; ++i) {
    // Either half can report an outcome, so both results are kept, in the order they came; the
    // tests rely on that order when they index into the outcomes.
    for (const PairOutcome& outcome : link.startFrames()) all.push_back(outcome);
    for (const PairOutcome& outcome : link.finishFrames()) all.push_back(outcome);
  }
  return all;
}

// Every test starts with a link that has searched and opened, on a clock that moves only when the
// test moves it. Search and open hand back a failure or nothing, hence ASSERT_FALSE for success.
class KeepAlive : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(link.search());
    ASSERT_FALSE(link.open());
  }

  fakes::RecordingDeviceLibrary library;
  fakes::FakeLinkClock fake;
  // Declared last because its initialiser uses the two members above: members are built in
  // declaration order and destroyed in reverse, so the link goes before the library and the clock.
  nxt_link::NxtLink link{library, kPeriod, fake.clock()};
};

TEST_F(KeepAlive, GoesOutAfterEachPeriodAskingForNoReply) {
  std::vector<pollfd> watched;
  // For poll, -1 means waiting without limit, so the link has to replace it for the keep-alive to
  // wake the loop.
  int timeoutMs = -1;
  link.addPollDescriptors(watched, timeoutMs);
  EXPECT_GT(timeoutMs, 0) << "an open link wakes up for its keep-alive, and not before";
  // The extra millisecond leaves room for a wait rounded up.
  EXPECT_LE(timeoutMs, kPeriod.count() + 1);

  // The boundary is tested from both sides: nothing at 29999 ms, a keep-alive at exactly 30000 ms.
  // The next is due a full period later, at 60000 ms.
  fake.now += kPeriod - milliseconds(1);
  turn(link);
  EXPECT_EQ(keepAlivesIn(library.log), 0u) << "sent before its period passed";
  fake.now += milliseconds(1);
  turn(link);
  fake.now += kPeriod;
  turn(link);
  // Two sends in all also shows that opening the link recorded no send of its own.
  ASSERT_EQ(library.log.sends.size(), 2u);
  for (const fakes::RecordedSend& send : library.log.sends) {
    EXPECT_EQ(send.command, kKeepAlive);
    EXPECT_FALSE(send.requireResponse) << "type 0x80: no reply, so no turn-around can hold back a stop";
  }
}

TEST_F(KeepAlive, NoneWhileThePeriodHasNotPassed) {
  // A drive state goes out as two telegrams, one for each motor. The clock stands still, so five
  // turns must add nothing to those two.
  link.drive({-30, -30});
  turn(link, 5);
  EXPECT_EQ(keepAlivesIn(library.log), 0u);
  EXPECT_EQ(library.log.sends.size(), 2u);
}

TEST_F(KeepAlive, AFailedOneIsReportedLikeAFailedSend) {
  // Failing sends are given by their number in the log, counted from 0. Nothing was sent before,
  // so 0 is the keep-alive itself.
  library.log.failingSends = {0};
  fake.now += kPeriod;
  const std::vector<PairOutcome> outcomes = turn(link);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].event == PairOutcome::Event::KeepAlive);
  ASSERT_TRUE(outcomes[0].failure);
  // No failing code is chosen here, and the default one is classed as Other, so the failure is
  // reported without the link being declared lost.
  EXPECT_EQ(outcomes[0].failure->kind, nxt_link::LinkFailure::Kind::Other);
}

TEST_F(KeepAlive, OnlyAStopCancelsOneOnItsWay) {
  library.log.finishCalls = 2;  // each telegram stays on its way for two finish calls
  fake.now += kPeriod;
  // Only the starting half of a turn runs, because finishing would move the keep-alive towards its
  // end and the test needs it still on its way.
  link.startFrames();
  ASSERT_TRUE(library.log.sendInFlight);
  link.drive({-30, -30});
  EXPECT_EQ(library.log.cancels, 0u) << "a drive state waits for the keep-alive";
  link.stop();
  EXPECT_EQ(library.log.cancels, 1u);
  turn(link, 20);
  // The four are the cancelled keep-alive, the two stop frames and the keep-alive again. The drive
  // state given before the stop is not among them: the stop replaced it while it was waiting, so
  // the motors never get -30.
  ASSERT_EQ(library.log.sends.size(), 4u);
  EXPECT_TRUE(library.log.sends[0].command == kKeepAlive && library.log.sends[0].cancelled);
  // In a motor frame byte 0 is the command, byte 1 the port and byte 2 the power, so 0 at index 2
  // marks a stop.
  EXPECT_EQ(library.log.sends[1].command[2], 0) << "the stop's port A frame";
  EXPECT_EQ(library.log.sends[2].command[2], 0) << "the stop's port C frame";
  EXPECT_EQ(library.log.sends[3].command, kKeepAlive) << "the cancelled keep-alive, still due, after the stop";
}

// Each telegram reports its own outcome: nothing one leaves behind is read by the next.
TEST_F(KeepAlive, AFailingKeepAliveBesideAPairThatWorksLeavesThePairASuccess) {
  struct Case {
    const char* name;
    std::set<std::size_t> failing;  // send numbers
    bool keepAliveFirst;
  };
  // A pair takes two send numbers. With the pair first it is sends 0 and 1 and the keep-alive is
  // 2; with the keep-alive first that one is 0 and the pair is 1 and 2.
  const Case cases[] = {
      {"the keep-alive after the pair fails", {2}, false},
      {"the keep-alive before the pair fails", {0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row has a library, clock and link of its own, so send numbers start at 0 again and no
    // failure carries over from the row before.
    fakes::RecordingDeviceLibrary bricks;
    bricks.log.failingSends = c.failing;
    bricks.log.finishCalls = 1;
    fakes::FakeLinkClock clock;
    nxt_link::NxtLink driven(bricks, kPeriod, clock.clock());
    ASSERT_FALSE(driven.search());
    ASSERT_FALSE(driven.open());
    // Moving the clock before the drive state is given makes both wait at once, and the keep-alive
    // is expected to go first. In the other row the pair has already started when the period
    // passes, so the keep-alive has to wait for both its telegrams.
    if (c.keepAliveFirst) clock.now += kPeriod;
    driven.drive({-30, -30});
    std::vector<PairOutcome> outcomes = turn(driven);
    if (!c.keepAliveFirst) clock.now += kPeriod;  // due while the pair is on its way
    for (const PairOutcome& outcome : turn(driven, 10)) outcomes.push_back(outcome);

    // One outcome for the pair as a whole, although it is two telegrams, and one for the
    // keep-alive.
    ASSERT_EQ(outcomes.size(), 2u);
    const PairOutcome& pair = c.keepAliveFirst ? outcomes[1] : outcomes[0];
    const PairOutcome& keepAlive = c.keepAliveFirst ? outcomes[0] : outcomes[1];
    EXPECT_TRUE(pair.event == PairOutcome::Event::Pair);
    // The cause is read only when the expectation fails, since gtest evaluates the streamed text
    // just then; at that point failure is known to be set.
    EXPECT_FALSE(pair.failure) << pair.failure->cause;
    EXPECT_TRUE(keepAlive.event == PairOutcome::Event::KeepAlive);
    EXPECT_TRUE(keepAlive.failure);
    EXPECT_EQ(bricks.log.sends[c.keepAliveFirst ? 0 : 2].command, kKeepAlive) << "between pairs, never inside one";
  }
}

TEST_F(KeepAlive, AFailedReconnectAttemptIsNeverAPairsFailure) {
  // Only send 0, the first telegram of the pair, fails. Later sends have higher numbers, so the
  // stop after the return goes through.
  library.log.failingSends = {0};
  library.log.failingCode = nFANTOM100::kStatusBrickGone;
  library.log.backAtLook = 2;  // the first look after the loss finds nothing, the second the brick
  link.drive({-30, -30});
  std::vector<PairOutcome> outcomes = turn(link);
  for (int look = 0; look < 2; ++look) {
    // One reconnect period for each turn, so that each turn makes one look.
    fake.now += nxt_link::kReconnectPeriod;
    for (const PairOutcome& outcome : turn(link)) outcomes.push_back(outcome);
  }
  for (const PairOutcome& outcome : turn(link, 3)) outcomes.push_back(outcome);  // the stop the brick back gets

  // The loss is reported in place of a failed pair, and the look that finds nothing reports no
  // outcome, which leaves Lost, Back and the stop.
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_TRUE(outcomes[0].event == PairOutcome::Event::Lost);
  EXPECT_EQ(outcomes[0].failure->kind, nxt_link::LinkFailure::Kind::Gone);
  EXPECT_TRUE(outcomes[1].event == PairOutcome::Event::Back);
  EXPECT_TRUE(outcomes[2].event == PairOutcome::Event::Pair);
  EXPECT_TRUE(outcomes[2].isStop);
  EXPECT_FALSE(outcomes[2].failure) << "the failed look leaked into the pair: " << outcomes[2].failure->cause;
  EXPECT_EQ(library.log.lookPatience.size(), 2u);
}

TEST_F(KeepAlive, RepliesOutOfStepOpenTheConnectionAgainWithinWhatIsLeftOfTheStopsSecond) {
  struct Case {
    const char* name;
    std::int32_t reconnectCode;
    std::size_t sends;
    PairOutcome::Event event;
  };
  // When the connection opens, the stop's two frames are sent again, so 2 + 2 = 4 sends. When it
  // does not, nothing more can be sent and the count stays at 2.
  const Case cases[] = {
      {"it opens: the stop again on the new connection", nFANTOM100::kStatusSuccess, 4, PairOutcome::Event::Pair},
      {"it does not: the brick is lost, for the connect's reason", nFANTOM100::kStatusBrickUnreachable, 2,
       PairOutcome::Event::Lost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::RecordingDeviceLibrary bricks;
    bricks.log.finishCalls = 1;
    bricks.log.failingSends = {1};  // the stop's confirmation
    bricks.log.failingCode = nFANTOM100::kStatusOutOfStep;
    bricks.log.reconnectCode = c.reconnectCode;
    fakes::FakeLinkClock clock;
    nxt_link::NxtLink stopping(bricks, kPeriod, clock.clock());
    ASSERT_FALSE(stopping.search());
    ASSERT_FALSE(stopping.open());
    stopping.stop();
    std::vector<PairOutcome> outcomes = turn(stopping, 2);  // both frames on their way in turn
    // These 300 ms pass while the stop is unconfirmed, so they are taken off the time the
    // reconnect may use.
    clock.now += milliseconds(300);
    for (const PairOutcome& outcome : turn(stopping, 10)) outcomes.push_back(outcome);
    stopping.keysCaughtUp();  // what the key loop does after a blocking reconnect
    for (const PairOutcome& outcome : turn(stopping, 10)) outcomes.push_back(outcome);

    // Comparing the whole list checks two things: there was exactly one reconnect, and it was
    // given the remaining time rather than a fresh full one.
    EXPECT_EQ(bricks.log.reconnects, (std::vector<milliseconds>{nxt_link::kStopConfirmTime - milliseconds(300)}));
    EXPECT_EQ(bricks.log.sends.size(), c.sends);
    // The replies going out of step are not an outcome of their own; only what the reconnect led
    // to is reported.
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_TRUE(outcomes[0].event == c.event);
    if (c.event == PairOutcome::Event::Pair) {
      EXPECT_TRUE(outcomes[0].isStop);
      EXPECT_FALSE(outcomes[0].failure) << "confirmed on the new connection";
    } else {
      EXPECT_EQ(outcomes[0].failure->kind, nxt_link::LinkFailure::Kind::Unreachable);
    }
  }
}

}  // namespace
