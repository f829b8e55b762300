// The built program with a brick whose bulk OUT endpoint halts: the clear never holds up a key.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/expected_frames.h"
#include "support/poll_until.h"
#include "support/program_on_terminal.h"
#include "support/program_with_usb_brick.h"

namespace {

using namespace end_to_end;

// Nearly the 5 s the kernel gives a clear, and the program gives its own: so slow, it still clears.
constexpr milliseconds kSlowClear{4500};
// For what comes after a slow clear.
constexpr milliseconds kPatienceAfterAClear = kSlowClear + kPatience;

constexpr const char* kHaltedLine =
    "nxt-drive: sending to the brick failed: the brick's USB endpoint halted; it was cleared, but the command did "
    "not get through (usb: send: the endpoint halted and was cleared)\n";

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t found = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++found;
  return found;
}

constexpr const char* kHaltedStopLine =
    "nxt-drive: the stop did not reach the brick, its motors may still be running: the brick's USB endpoint "
    "halted; it was cleared, but the command did not get through (usb: send: the endpoint halted and was cleared)\n";

class HaltedEndpoint : public ProgramWithUsbBrick {
 protected:
  // Each clear went as a CLEAR_FEATURE control transfer and then reset the host's data toggle;
  // none as the kernel's own clear, which blocks; no frame was lost to a toggle out of step.
  void expectEachClearedWithoutBlocking(int clears) {
    EXPECT_EQ(brick.clearHaltCount(), clears);
    EXPECT_EQ(brick.blockingClearCount(), 0) << "cleared with USBDEVFS_CLEAR_HALT, which holds up the keys";
    EXPECT_EQ(brick.toggleResetCount(), clears);
    EXPECT_EQ(brick.framesDroppedAsRepeats(), 0) << "the frame after a clear was lost";
  }

  int exitStatusAfterAClear() {
    std::optional<int> status = program->waitForExit(kPatienceAfterAClear);
    EXPECT_TRUE(status.has_value()) << "still running";
    return status.value_or(-1);
  }
};

// A key's line comes while a slow clear is still under way; after it the halted frame goes once,
// then the rest of its pair and the newer state.
TEST_F(HaltedEndpoint, KeysActWhileASlowClearIsUnderWayAndTheHaltedFrameGoesOnceAfterIt) {
  startDriving();
  brick.haltOutEndpoint();
  brick.setClearHaltDelay(kSlowClear);
  program->type("8");
  ASSERT_TRUE(test_support::pollUntil([&] { return brick.clearUnderWay(); }, kPatience));
  program->type("4");
  ASSERT_TRUE(program->waitForTerminalOutput("Foward\nTurn Left\n", kPatienceAfterAClear));
  EXPECT_TRUE(brick.clearUnderWay()) << "the 4's line waited for the clear";
  ASSERT_TRUE(brick.waitForTelegrams(4, kPatienceAfterAClear)) << program->errorOutput();
  program->type("\r");

  EXPECT_EQ(exitStatusAfterAClear(), 0);
  EXPECT_EQ(brick.telegrams(), usbFrames({{-30, -30}, {-30, 30}, {0, 0}}));
  EXPECT_EQ(program->terminalOutput(), std::string(kStartMessage) + "Foward\nTurn Left\nStop\n");
  EXPECT_EQ(program->errorOutput(), "");
  expectEachClearedWithoutBlocking(1);
}

// A stop asked for while the clear is under way waits for it (the clear is never cut off), and is
// the first frame after it: the halted frame is not sent again, nor a state typed before the stop.
struct StopDuringAClear {
  const char* name;
  const char* keys;  // typed during the clear; SIGTERM after them where `signal`
  bool signal;
  const char* lines;  // once every key typed was read
  int exitStatus;
  std::vector<Telegram> frames;
};

class StopDuringASlowClear : public HaltedEndpoint, public testing::WithParamInterface<StopDuringAClear> {};

TEST_P(StopDuringASlowClear, GoesRightAfterIt) {
  const StopDuringAClear& c = GetParam();
  startDriving();
  brick.haltOutEndpoint();
  brick.setClearHaltDelay(kSlowClear);
  program->type("8");
  ASSERT_TRUE(test_support::pollUntil([&] { return brick.clearUnderWay(); }, kPatience));
  program->type(c.keys);
  ASSERT_TRUE(program->waitForTerminalOutput(c.lines, kPatienceAfterAClear));
  EXPECT_TRUE(brick.clearUnderWay()) << "the keys' lines waited for the clear";
  if (c.signal) program->sendSignal(SIGTERM);
  ASSERT_TRUE(brick.waitForTelegrams(2, kPatienceAfterAClear)) << program->errorOutput();
  const bool enterAfter = !c.signal && std::string(c.keys).back() != '\r';
  if (enterAfter) program->type("\r");

  EXPECT_EQ(exitStatusAfterAClear(), c.exitStatus);
  EXPECT_EQ(brick.telegrams(), c.frames) << "the 8's frame again or the 4's pair went before the stop";
  EXPECT_EQ(program->terminalOutput(), std::string(kStartMessage) + c.lines + (enterAfter ? "Stop\n" : ""));
  EXPECT_EQ(program->errorOutput(), "");
  expectEachClearedWithoutBlocking(1);
}

INSTANTIATE_TEST_SUITE_P(
    Stops, StopDuringASlowClear,
    testing::Values(StopDuringAClear{"Five", "45", false, "Foward\nTurn Left\nStop\n", 0, usbFrames({{0, 0}, {0, 0}})},
                    StopDuringAClear{"Enter", "4\r", false, "Foward\nTurn Left\nStop\n", 0, usbFrames({{0, 0}})},
                    StopDuringAClear{"SIGTERM", "4", true, "Foward\nTurn Left\n", 128 + SIGTERM, usbFrames({{0, 0}})}),
    [](const testing::TestParamInfo<StopDuringAClear>& info) { return std::string(info.param.name); });

// A brick that halts once, and one that halts on every frame (each clear succeeds, the next frame
// halts again): Enter ends with the right status and lines.
struct Halts {
  const char* name;
  bool clearable;
  int exitStatus;
  std::vector<Telegram> frames;
  std::string errors;
  int clears;
};

class HaltingBrick : public HaltedEndpoint, public testing::WithParamInterface<Halts> {};

TEST_P(HaltingBrick, EnterEndsWithTheStatusAndLinesOfWhatGotThrough) {
  const Halts& c = GetParam();
  startDriving();
  brick.haltOutEndpoint(c.clearable);
  // Each key's pair is done: through, or failed with its line.
  const auto pairsDone = [&](std::size_t pairs) {
    return test_support::pollUntil(
        [&] { return brick.telegrams().size() >= 2 * pairs || count(program->errorOutput(), kHaltedLine) >= pairs; },
        kPatience);
  };
  program->type("8");
  ASSERT_TRUE(pairsDone(1)) << program->errorOutput();
  program->type("4");
  ASSERT_TRUE(pairsDone(2)) << program->errorOutput();
  ASSERT_TRUE(program->waitForTerminalOutput("Foward\nTurn Left\n", kPatience));
  program->type("\r");

  EXPECT_EQ(exitStatus(), c.exitStatus);
  EXPECT_EQ(brick.telegrams(), c.frames) << "the frame after a clear must arrive exactly once";
  EXPECT_EQ(program->terminalOutput(), std::string(kStartMessage) + "Foward\nTurn Left\nStop\n");
  EXPECT_EQ(program->errorOutput(), c.errors);
  expectEachClearedWithoutBlocking(c.clears);
}

INSTANTIATE_TEST_SUITE_P(
    Halts, HaltingBrick,
    testing::Values(Halts{"Once", true, 0, usbFrames({{-30, -30}, {-30, 30}, {0, 0}}), "", 1},
                    // Each frame halts, is cleared, halts again when sent once more: two clears a
                    // frame, the 8, the 4 and the stop failing.
                    Halts{"OnEveryFrame", false, 1, {}, std::string(kHaltedLine) + kHaltedLine + kHaltedStopLine, 12}),
    [](const testing::TestParamInfo<Halts>& info) { return std::string(info.param.name); });

// A clear the device does not answer within the 5 s the program gives it (as the kernel gives its
// own) is given up: that frame fails with its line, the rest of the pair goes on, and so does a
// stop after it.
TEST_F(HaltedEndpoint, AClearPastItsTimeOutFailsTheFrameAndTheStopGoesOn) {
  startDriving();
  brick.haltOutEndpoint();
  brick.setClearHaltDelay(milliseconds(60000));
  program->type("8");
  ASSERT_TRUE(test_support::pollUntil([&] { return brick.clearUnderWay(); }, kPatience));
  brick.clearHaltNow();  // the endpoint takes frames again; its clear request stays unanswered
  ASSERT_TRUE(program->waitForErrorOutput("\n", kPatienceAfterAClear)) << "the clear was never given up";
  EXPECT_FALSE(brick.clearUnderWay()) << "given up, but not cancelled";
  program->type("\r");

  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(brick.telegrams(), (std::vector<Telegram>{test_support::usbFrame(test_support::kPortC, -30),
                                                      usbFrames({{0, 0}})[0], usbFrames({{0, 0}})[1]}));
  EXPECT_EQ(program->errorOutput(),
            "nxt-drive: sending to the brick failed: the brick did not answer in time (usb: clear the halted endpoint: "
            "LIBUSB_ERROR_TIMEOUT)\n");
  EXPECT_EQ(brick.clearHaltCount(), 1);
  EXPECT_EQ(brick.blockingClearCount(), 0);
  EXPECT_EQ(brick.toggleResetCount(), 0) << "a clear that did not finish resets no toggle";
}

// Unplugged while the clear is under way: the loss is told at once, and Enter ends the program.
TEST_F(HaltedEndpoint, UnplugDuringASlowClearIsToldAtOnce) {
  startDriving();
  brick.haltOutEndpoint();
  brick.setClearHaltDelay(kSlowClear);
  program->type("8");
  ASSERT_TRUE(test_support::pollUntil([&] { return brick.clearUnderWay(); }, kPatience));
  const int clearsBefore = brick.clearHaltCount();
  brick.unplug();
  ASSERT_TRUE(program->waitForErrorOutput(kLostLine, kPatienceAfterAClear)) << program->errorOutput();
  program->type("\r");

  EXPECT_EQ(exitStatus(), 1);
  EXPECT_EQ(brick.telegrams(), std::vector<Telegram>{});
  EXPECT_EQ(brick.clearHaltCount(), clearsBefore);
  EXPECT_EQ(brick.blockingClearCount(), 0);
}

}  // namespace
