// --hold on a pseudo-terminal, with the test as the terminal: it answers the program's queries for
// the keyboard protocol (or stays silent), types presses and releases, and reads back what the
// program wrote to it. And the protocol's keys in a run without --hold.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/poll_until.h"
#include "support/program_with_usb_brick.h"

namespace {

using namespace end_to_end;

const std::string kEsc = "\x1b";
const std::string kAskFlags = kEsc + "[?u" + kEsc + "[c";
const std::string kPushFlags = kEsc + "[>3u" + kEsc + "[?1004h";
const std::string kAskPushedFlags = kEsc + "[?u";
const std::string kPopFlags = kEsc + "[<u" + kEsc + "[?1004l";
const std::string kNoProtocol = kEsc + "[?62;22c";  // an answer to CSI c alone
const std::string kByTheTerminal = "nxt-drive: keys are released by the terminal\n";
const std::string kByKeyRepeat = "nxt-drive: keys are released by key repeat\n";
const std::string kRelease8 = kEsc + "[56;1:3u";

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

class HoldKeys : public ProgramWithUsbBrick {
 protected:
  void startHolding(ProgramOnTerminal::Options options = {}) {
    plugIn();
    options.arguments = {"--hold"};
    program = std::make_unique<ProgramOnTerminal>(
        NXT_DRIVE_PATH, std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + std::string(kNoSystemBus)}, options);
    ASSERT_TRUE(program->started());
    waitUntilDriving();
  }

  // The terminal asked, and answered as one with the protocol does, up to the flags pushed.
  void answerWithTheProtocol() {
    ASSERT_TRUE(program->waitForTerminalOutput(std::string(kStartMessage) + kAskFlags, kPatience))
        << testing::PrintToString(program->terminalOutput());
    program->type(kEsc + "[?0u" + kNoProtocol);
    ASSERT_TRUE(program->waitForTerminalOutput(kAskFlags + kPushFlags + kAskPushedFlags, kPatience))
        << testing::PrintToString(program->terminalOutput());
    program->type(kEsc + "[?3u");
    ASSERT_TRUE(program->waitForErrorOutput(kByTheTerminal, kPatience)) << program->errorOutput();
  }

  // Types `keys` and waits for `pairs` more pairs on the brick.
  void typeAndWaitForPairs(const std::string& keys, std::size_t pairs) {
    const std::size_t before = brick.telegrams().size();
    program->type(keys);
    ASSERT_TRUE(brick.waitForTelegrams(before + 2 * pairs, kPatience)) << testing::PrintToString(keys);
  }
};

struct Release {
  const char* name;
  std::string bytes;
};

class HoldKeysReleased : public HoldKeys, public testing::WithParamInterface<Release> {};

// The press comes as text, its release as a sequence: the release stops, with the line of 5.
TEST_P(HoldKeysReleased, WithTheProtocolAReleaseStopsAndEnterPopsTheFlags) {
  {
    const Release& c = GetParam();
    startHolding();
    answerWithTheProtocol();
    typeAndWaitForPairs("8", 1);
    typeAndWaitForPairs(c.bytes, 1);
    EXPECT_TRUE(program->waitForTerminalOutput("Foward\nStop\n", kPatience));
    // Num Lock's Enter ends, and the flags come off the terminal with the focus reports.
    program->type(kEsc + "[13;129u");
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_EQ(brick.telegrams(), usbFrames({{-30, -30}, {0, 0}, {0, 0}}));
    const std::string shown = program->terminalOutput();
    EXPECT_EQ(shown.substr(shown.size() - kPopFlags.size()), kPopFlags) << testing::PrintToString(shown);
    EXPECT_EQ(count(shown, kPushFlags), 1u);
    EXPECT_EQ(count(shown, kPopFlags), 1u);
    EXPECT_TRUE(sameSettings(program->terminalSettings(), program->initialTerminalSettings()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Releases, HoldKeysReleased,
    testing::Values(Release{"Release8", kRelease8}, Release{"FrenchLayoutsOtherCode", kEsc + "[95;1:3u"},
                    Release{"Keypad8WithNumLock", kEsc + "[57407;129:3u"}, Release{"FocusOut", kEsc + "[O"}),
    [](const testing::TestParamInfo<Release>& info) { return std::string(info.param.name); });

// Another, older drive key let go while a newer one drives: nothing; then the newer one's release.
TEST_F(HoldKeys, TheReleaseOfAnOlderDriveKeyLeavesTheNewerOneDriving) {
  startHolding();
  answerWithTheProtocol();
  typeAndWaitForPairs("4", 1);
  typeAndWaitForPairs("8", 1);
  program->type(kEsc + "[52;1:3u");  // 4 let go
  ASSERT_TRUE(program->waitForKeysRead(kPatience));
  typeAndWaitForPairs(kRelease8, 1);
  program->type("\r");
  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(brick.telegrams(), usbFrames({{-30, 30}, {-30, -30}, {0, 0}, {0, 0}}));
  EXPECT_EQ(program->terminalOutput().find("Stop\n"), program->terminalOutput().rfind("Stop\n") - 5)
      << "Stop for the release, Stop for Enter, and none between";
}

class HoldKeysCtrlC : public HoldKeys, public testing::WithParamInterface<Release> {};

TEST_P(HoldKeysCtrlC, CtrlCFromTheProtocolDiesBySigintAfterTheStopWithTheFlagsPopped) {
  {
    const std::string ctrlC = GetParam().bytes;
    startHolding();
    answerWithTheProtocol();
    typeAndWaitForPairs("8", 1);
    program->type(ctrlC);
    EXPECT_EQ(exitStatus(), 128 + SIGINT);
    EXPECT_EQ(program->killedBy(), SIGINT);
    EXPECT_EQ(brick.telegrams(), usbFrames({{-30, -30}, {0, 0}}));
    const std::string shown = program->terminalOutput();
    EXPECT_EQ(shown.substr(shown.size() - kPopFlags.size()), kPopFlags) << testing::PrintToString(shown);
    EXPECT_TRUE(sameSettings(program->terminalSettings(), program->initialTerminalSettings()));
  }
}

INSTANTIATE_TEST_SUITE_P(CtrlC, HoldKeysCtrlC,
                         testing::Values(Release{"Plain", kEsc + "[99;5u"}, Release{"NumLockOn", kEsc + "[99;133u"}),
                         [](const testing::TestParamInfo<Release>& info) { return std::string(info.param.name); });

TEST_F(HoldKeys, SigtermPopsTheFlagsAfterTheStop) {
  startHolding();
  answerWithTheProtocol();
  typeAndWaitForPairs("8", 1);
  program->sendSignal(SIGTERM);
  EXPECT_EQ(exitStatus(), 128 + SIGTERM);
  EXPECT_EQ(brick.telegrams(), usbFrames({{-30, -30}, {0, 0}}));
  const std::string shown = program->terminalOutput();
  EXPECT_EQ(shown.substr(shown.size() - kPopFlags.size()), kPopFlags) << testing::PrintToString(shown);
}

// Output held (Scroll Lock) does not hold back the end: the pop is written without waiting, and a
// terminal that takes nothing while held drops it.
TEST_F(HoldKeys, HeldOutputDoesNotHoldBackTheEnd) {
  startHolding();
  answerWithTheProtocol();
  typeAndWaitForPairs("8", 1);
  program->suspendOutput(true);
  program->sendSignal(SIGTERM);
  EXPECT_EQ(exitStatus(), 128 + SIGTERM);
  EXPECT_EQ(brick.telegrams(), usbFrames({{-30, -30}, {0, 0}}));
  EXPECT_TRUE(sameSettings(program->terminalSettings(), program->initialTerminalSettings()));
  program->suspendOutput(false);
}

TEST_F(HoldKeys, ASuspendPopsTheFlagsAndFgPushesThemAgain) {
  ProgramOnTerminal::Options options;
  options.underJobControl = true;
  startHolding(options);
  answerWithTheProtocol();
  typeAndWaitForPairs("8", 1);
  program->sendSignal(SIGTSTP);
  ASSERT_TRUE(program->waitForSuspended(kPatience)) << "the program did not stop";
  EXPECT_EQ(brick.telegrams(), usbFrames({{-30, -30}, {0, 0}}));
  EXPECT_TRUE(program->waitForTerminalOutput("Foward\n" + kPopFlags, kPatience))
      << testing::PrintToString(program->terminalOutput());
  program->resumeInForeground();
  ASSERT_TRUE(test_support::pollUntil([&] { return count(program->terminalOutput(), kPushFlags) == 2; }, kPatience))
      << testing::PrintToString(program->terminalOutput());
  typeAndWaitForPairs("6", 1);
  typeAndWaitForPairs(kEsc + "[54;1:3u", 1);
  program->type("\r");
  EXPECT_EQ(exitStatus(), 0);
  const std::string shown = program->terminalOutput();
  EXPECT_EQ(count(shown, kPopFlags), 2u);
  EXPECT_EQ(shown.substr(shown.size() - kPopFlags.size()), kPopFlags) << testing::PrintToString(shown);
  EXPECT_EQ(brick.telegrams(), usbFrames({{-30, -30}, {0, 0}, {30, -30}, {0, 0}, {0, 0}}));
}

// Without the protocol, the key counts as let go once no repeat came within the gap: the stop
// comes by itself, with no further key.
class HoldKeysWithoutProtocol : public HoldKeys, public testing::WithParamInterface<bool> {};

TEST_P(HoldKeysWithoutProtocol, APressAloneDrivesThenStopsByItself) {
  {
    const bool answers = GetParam();
    startHolding();
    ASSERT_TRUE(program->waitForTerminalOutput(std::string(kStartMessage) + kAskFlags, kPatience));
    if (answers) program->type(kNoProtocol);
    ASSERT_TRUE(program->waitForErrorOutput(kByKeyRepeat, kPatience)) << program->errorOutput();
    typeAndWaitForPairs("8", 1);
    ASSERT_TRUE(brick.waitForTelegrams(4, kPatience)) << "no stop without a repeat";
    EXPECT_TRUE(program->waitForTerminalOutput("Foward\nStop\n", kPatience));
    program->type("\r");
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_EQ(brick.telegrams(), usbFrames({{-30, -30}, {0, 0}, {0, 0}}));
    EXPECT_EQ(count(program->terminalOutput(), kPushFlags), 0u) << "nothing pushed on a terminal without it";
    EXPECT_EQ(count(program->terminalOutput(), kPopFlags), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Answer, HoldKeysWithoutProtocol, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "AnsweredWithoutTheProtocol" : "NoAnswerAtAll");
                         });

TEST_F(HoldKeys, RepeatsKeepTheKeyDrivingAndTheStopFollowsTheLast) {
  startHolding();
  ASSERT_TRUE(program->waitForTerminalOutput(std::string(kStartMessage) + kAskFlags, kPatience));
  program->type(kNoProtocol);
  ASSERT_TRUE(program->waitForErrorOutput(kByKeyRepeat, kPatience));
  typeAndWaitForPairs("8", 1);
  // Repeats as a terminal sends them, every 40 ms: each well within the gap after the one before,
  // so none of them lets the key go; the stop follows the last one by itself.
  for (int repeat = 1; repeat <= 10; ++repeat) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    program->type("8");
  }
  ASSERT_TRUE(program->waitForTerminalOutput("Stop\n", kPatience)) << "no stop after the last repeat";
  const std::vector<test_support::Bytes> stop = usbFrames({{0, 0}});
  ASSERT_TRUE(test_support::pollUntil(
      [&] {
        const std::vector<test_support::Bytes> now = brick.telegrams();
        return now.size() >= 2 && std::equal(stop.begin(), stop.end(), now.end() - 2);
      },
      kPatience));
  const std::vector<test_support::Bytes> whileHeld = brick.telegrams();
  program->type("\r");
  EXPECT_EQ(exitStatus(), 0);
  const std::vector<test_support::Bytes> frames = brick.telegrams();
  ASSERT_GE(frames.size(), 6u);
  const std::size_t pairs = frames.size() / 2;
  std::vector<test_support::Bytes> expected;
  for (std::size_t pair = 0; pair < pairs; ++pair) {
    const std::vector<test_support::Bytes> one = pair + 2 < pairs ? usbFrames({{-30, -30}}) : usbFrames({{0, 0}});
    expected.insert(expected.end(), one.begin(), one.end());
  }
  EXPECT_EQ(frames, expected) << "every pair before the stop drives: no repeat let the key go";
  EXPECT_EQ(whileHeld.size(), frames.size() - 2) << "the stop came before Enter";
}

TEST_F(HoldKeys, KeysFromAPipeCannotBeHeld) {
  plugIn();
  start(ProgramOnTerminal::Input::Pipe, kNoSystemBus, {}, {"--hold"});
  EXPECT_EQ(exitStatus(), 2);
  EXPECT_EQ(program->errorOutput(),
            "nxt-drive: --hold needs a terminal on stdin: keys from a pipe or a file cannot be held\n");
  EXPECT_TRUE(brick.telegrams().empty());
}

TEST_F(HoldKeys, AFirstGapOutOfRangeIsABadCommandLine) {
  plugIn();
  start(ProgramOnTerminal::Input::Terminal, kNoSystemBus, {}, {"--hold=100"});
  EXPECT_EQ(exitStatus(), 2);
  EXPECT_EQ(program->errorOutput(),
            "nxt-drive: --hold= wants a whole number of milliseconds from 300 to 2000, not '100'; see 'nxt-drive "
            "--help'\n");
  EXPECT_TRUE(brick.telegrams().empty());
}

// A terminal left in the protocol's mode by another program: its keys drive and end a plain run,
// a release sends nothing, and nothing is asked of the terminal.
TEST_F(HoldKeys, ProtocolKeysDriveAndEndARunWithoutHold) {
  startDriving();
  typeAndWaitForPairs(kEsc + "[56u", 1);
  program->type(kRelease8 + kEsc + "[I" + kEsc + "[O" + kEsc + "[?3u");
  ASSERT_TRUE(program->waitForKeysRead(kPatience));
  program->type(kEsc + "[13;129u");
  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(brick.telegrams(), usbFrames({{-30, -30}, {0, 0}})) << "a release or a report re-sends nothing";
  EXPECT_EQ(program->terminalOutput(), std::string(kStartMessage) + "Foward\nStop\n");
  EXPECT_TRUE(program->errorOutput().empty()) << program->errorOutput();
}

}  // namespace
