// The try-it tool (nxt-drive-virtual-brick) on a pseudo-terminal: it hands --motors and --reverse
// on to the program and names the ports they give in what the brick's motors do.
#include <gtest/gtest.h>

#include "support/program_on_terminal.h"
#include "support/program_with_usb_brick.h"

namespace {

using end_to_end::kNoSystemBus;
using end_to_end::kPatience;
using test_support::ProgramOnTerminal;

// The tool takes its own options first and the path of the program to start last, so the path is
// appended after whatever the case gives. The environment names kNoSystemBus as the system bus, so
// the run does not depend on the machine's own.
std::unique_ptr<ProgramOnTerminal> startTryIt(const std::vector<std::string>& options) {
  std::vector<std::string> arguments = options;
  arguments.push_back(NXT_DRIVE_PATH);
  return std::make_unique<ProgramOnTerminal>(
      VIRTUAL_BRICK_PATH, std::vector<std::string>{std::string("DBUS_SYSTEM_BUS_ADDRESS=") + kNoSystemBus},
      ProgramOnTerminal::Options{ProgramOnTerminal::Input::Terminal, {}, false, false, arguments});
}

// The motors' values follow the letters' order and the sign. For 4 the plain table gives -30 to
// the first motor and 30 to the second: A -30, C 30. With ca the first letter is C, so C gets -30
// and A 30. With --reverse both signs flip, so B gets 30 and C -30.
TEST(TryItBrick, ReportsTheMotorsOnThePortsTheOptionsName) {
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> lines;  // after 8, 4 and Enter
  };
  const Case cases[] = {
      {{}, {"brick: A -30  C -30  (both forward)", "brick: A -30  C 30  (turning left)", "brick: A 0  C 0  (stopped)"}},
      {{"--motors", "BC", "--reverse"},
       {"brick: B 30  C 30  (both forward)", "brick: B 30  C -30  (turning left)", "brick: B 0  C 0  (stopped)"}},
      {{"--motors=ca"},
       {"brick: C -30  A -30  (both forward)", "brick: C -30  A 30  (turning left)", "brick: C 0  A 0  (stopped)"}},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& o : c.options) shown += " " + o;
    SCOPED_TRACE("nxt-drive-virtual-brick" + shown);
    const std::unique_ptr<ProgramOnTerminal> tryIt = startTryIt(c.options);
    ASSERT_TRUE(tryIt->started());
    ASSERT_TRUE(tryIt->waitForTerminalOutput(end_to_end::kStartMessage, kPatience)) << tryIt->errorOutput();
    std::string expected = std::string("virtual brick on an emulated USB bus; starting ") + NXT_DRIVE_PATH + "\n";
    const char* keys[] = {"8", "4", "\r"};
    // The loop runs over the lines and indexes keys with the same counter, so a case may list at
    // most three lines. The expected text grows by a line a key and is compared whole at the end,
    // so an extra report fails too.
    for (std::size_t key = 0; key < c.lines.size(); ++key) {
      tryIt->type(keys[key]);
      expected += c.lines[key] + "\n";
      ASSERT_TRUE(tryIt->waitForErrorOutput(expected, kPatience)) << tryIt->errorOutput();
    }
    EXPECT_EQ(tryIt->waitForExit(kPatience), std::optional<int>(0));
    EXPECT_EQ(tryIt->errorOutput(), expected);
  }
}

// D is no motor port, so the value is refused with status 2 and a usage text. The empty terminal
// output shows that the driving program never got as far as its start line.
TEST(TryItBrick, RefusesABadMotorsValueBeforeStartingAnything) {
  const std::unique_ptr<ProgramOnTerminal> tryIt = startTryIt({"--motors", "AD"});
  ASSERT_TRUE(tryIt->started());
  EXPECT_EQ(tryIt->waitForExit(kPatience), std::optional<int>(2));
  EXPECT_NE(tryIt->errorOutput().find("usage: "), std::string::npos) << tryIt->errorOutput();
  EXPECT_EQ(tryIt->terminalOutput(), "");
}

}  // namespace
