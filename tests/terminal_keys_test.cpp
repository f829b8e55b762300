// What real terminals send, typed at the built program: escape sequences are keys of their own,
// and nothing typed before the start line acts.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/poll_until.h"
#include "support/program_with_usb_brick.h"

namespace {

using namespace end_to_end;

const std::string kEsc = "\x1b";

class TerminalKeys : public ProgramWithUsbBrick {
 protected:
  // Types the bytes in one write and waits until `pairs` more pairs reached the brick.
  void typeAndWaitForPairs(const std::string& bytes, std::size_t pairs) {
    const std::size_t before = brick.telegrams().size();
    program->type(bytes);
    ASSERT_TRUE(brick.waitForTelegrams(before + 2 * pairs, kPatience)) << "after " << testing::PrintToString(bytes);
  }
};

TEST_F(TerminalKeys, FunctionNavigationModifiedKeysAndPasteMarkersReSendOncePrintingNothing) {
  struct Key {
    const char* name;
    std::string bytes;
  };
  const Key keys[] = {
      {"PageDown", kEsc + "[6~"},      {"F7", kEsc + "[18~"},         {"Ctrl-Right", kEsc + "[1;5C"},
      {"F12", kEsc + "[24~"},          {"End", kEsc + "[4~"},         {"Up, normal mode", kEsc + "[A"},
      {"Up, application mode", kEsc + "OA"}, {"F1", kEsc + "OP"},    {"paste start", kEsc + "[200~"},
      {"paste end", kEsc + "[201~"},
  };
  startDriving();
  typeAndWaitForPairs("8", 1);
  for (const Key& key : keys) {
    SCOPED_TRACE(key.name);
    typeAndWaitForPairs(key.bytes, 1);
  }
  program->type("\r");
  EXPECT_EQ(exitStatus(), 0);
  std::vector<Telegram> expected;
  for (std::size_t pair = 0; pair < 1 + std::size(keys); ++pair) {
    for (const Telegram& frame : usbFrames({{-30, -30}})) expected.push_back(frame);
  }
  for (const Telegram& frame : usbFrames({{0, 0}})) expected.push_back(frame);
  EXPECT_EQ(brick.telegrams(), expected) << "one re-sent pair for each key, no more";
  EXPECT_EQ(program->terminalOutput(), std::string(kStartMessage) + "Foward\nStop\n");
}

TEST_F(TerminalKeys, KeypadInApplicationModeDrivesAndEnds) {
  startDriving();
  typeAndWaitForPairs(kEsc + "Ox", 1);
  typeAndWaitForPairs(kEsc + "Ov", 1);
  program->type(kEsc + "OM");
  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(brick.telegrams(), usbFrames({{-30, -30}, {30, -30}, {0, 0}}));
  EXPECT_EQ(program->terminalOutput(), std::string(kStartMessage) + "Foward\nTurn Right\nStop\n");
}

TEST_F(TerminalKeys, AltKeyIsALoneEscapeThenTheKey) {
  startDriving();
  typeAndWaitForPairs("4", 1);
  typeAndWaitForPairs(kEsc + "8", 2);  // one write: the Esc re-sends, then 8 drives
  program->type("\r");
  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(brick.telegrams(), usbFrames({{-30, 30}, {-30, 30}, {-30, -30}, {0, 0}}));
  EXPECT_EQ(program->terminalOutput(), std::string(kStartMessage) + "Turn Left\nFoward\nStop\n");
}

TEST_F(TerminalKeys, LoneEscapeReSendsOnceNothingFollowsThenTheNextKeyActs) {
  startDriving();
  typeAndWaitForPairs(kEsc, 1);  // nothing after it: one other key
  typeAndWaitForPairs("8", 1);
  program->type("\r");
  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(brick.telegrams(), usbFrames({{0, 0}, {-30, -30}, {0, 0}}));
  EXPECT_EQ(program->terminalOutput(), std::string(kStartMessage) + "Foward\nStop\n");
}

TEST_F(TerminalKeys, EnterCutsAPendingSequenceOffAndEnds) {
  startDriving();
  typeAndWaitForPairs("6", 1);
  program->type(kEsc + "[1\r");
  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(program->terminalOutput(), std::string(kStartMessage) + "Turn Right\nStop\n");
  const std::vector<Telegram> sent = brick.telegrams();
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(std::vector<Telegram>(sent.end() - 2, sent.end()), usbFrames({{0, 0}})) << "the stop comes last";
}

TEST_F(TerminalKeys, KeysTypedBeforeTheStartLineNeitherActNorEcho) {
  plugIn();
  brick.setStalled(true);
  // With a name to look for, the program asks the brick for it before the start line.
  start(ProgramOnTerminal::Input::Terminal, "unix:path=/nonexistent", {}, {"--brick", "NXT"});
  ASSERT_TRUE(test_support::pollUntil([&] { return !brick.otherTelegrams().empty(); }, kPatience));
  ASSERT_FALSE(program->waitForTerminalOutput(kStartMessage, milliseconds(0)));
  program->type("8\r");
  brick.setStalled(false);
  brick.completeStalled();
  ASSERT_TRUE(program->waitForTerminalOutput(kStartMessage, kPatience)) << program->errorOutput();
  typeAndWaitForPairs("5", 1);
  program->type("\r");
  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(brick.telegrams(), usbFrames({{0, 0}, {0, 0}})) << "only 5 and the last Enter acted";
  EXPECT_EQ(program->terminalOutput(), std::string(kStartMessage) + "Stop\nStop\n") << "no echo, no line for 8";
  EXPECT_TRUE(sameSettings(program->terminalSettings(), program->initialTerminalSettings()));
}

TEST_F(TerminalKeys, KeyTypedDuringTheOpenActsOnceItIsOpen) {
  emulated_brick::EmulatedUsbBrick unnamed(brickAt(4, "1-3", ""));
  std::string error;
  ASSERT_TRUE(unnamed.plugIn(error)) << error;
  unnamed.setStalled(true);
  start();
  // A brick without a serial is asked who it is while it is opened, after the start line.
  ASSERT_TRUE(test_support::pollUntil([&] { return !unnamed.otherTelegrams().empty(); }, kPatience));
  ASSERT_TRUE(program->waitForTerminalOutput(kStartMessage, kPatience));
  program->type("8");
  unnamed.setStalled(false);
  unnamed.completeStalled();
  ASSERT_TRUE(unnamed.waitForTelegrams(2, kPatience)) << program->errorOutput();
  program->type("\r");
  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(unnamed.telegrams(), usbFrames({{-30, -30}, {0, 0}}));
  EXPECT_EQ(program->terminalOutput(), std::string(kStartMessage) + "Foward\nStop\n") << "no echo of the 8";
}

}  // namespace

namespace {

// Before the brick is open nothing was sent, so the ways out need no stop: they end at once.
TEST_F(TerminalKeys, SignalsDuringTheSearchOrTheOpenEndTheProgramAtOnceWithTheTerminalRestored) {
  struct Case {
    const char* name;
    bool duringTheOpen;  // else during the search
    int signalNumber;    // 0: the terminal hangs up
  };
  const Case cases[] = {{"Ctrl-C during the search", false, SIGINT},
                        {"kill during the open", true, SIGTERM},
                        {"a hang-up during the search", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A brick without a serial is asked who it is while it is opened; with a name to look for, it
    // is asked for its name before the start line. Stalled, it keeps the program waiting there.
    emulated_brick::EmulatedUsbBrick waiting(brickAt(4, "1-3", ""));
    std::string error;
    ASSERT_TRUE(waiting.plugIn(error)) << error;
    waiting.setStalled(true);
    start(ProgramOnTerminal::Input::Terminal, "unix:path=/nonexistent", {},
          c.duringTheOpen ? std::vector<std::string>{} : std::vector<std::string>{"--brick", "NXT"});
    ASSERT_TRUE(test_support::pollUntil([&] { return !waiting.otherTelegrams().empty(); }, kPatience));
    // The start line is on the terminal before the open asks (read there by the test's own thread).
    if (c.duringTheOpen) {
      ASSERT_TRUE(program->waitForTerminalOutput(kStartMessage, kPatience));
    } else {
      ASSERT_EQ(program->terminalOutput().find(kStartMessage), std::string::npos);
    }
    ASSERT_TRUE(program->waitForTerminalSettings([](const termios& t) { return (t.c_lflag & ECHO) == 0; }, kPatience));
    // Asked, the program waits for the reply: the signal comes while it waits, not while its
    // request is still being taken in.
    ASSERT_TRUE(program->waitForProgramToWait(kPatience));
    if (c.signalNumber == 0) {
      program->hangUp();
    } else {
      program->sendSignal(c.signalNumber);
    }
    const int expected = c.signalNumber == 0 ? SIGHUP : c.signalNumber;
    EXPECT_EQ(exitStatus(), 128 + expected);
    EXPECT_EQ(program->killedBy(), expected);
    if (c.signalNumber != 0) {
      EXPECT_TRUE(sameSettings(program->terminalSettings(), program->initialTerminalSettings()));
    }
    EXPECT_TRUE(waiting.telegrams().empty()) << "a motor command before the brick was open";
    waiting.setStalled(false);
    waiting.completeStalled();
    program.reset();
  }
}

}  // namespace
