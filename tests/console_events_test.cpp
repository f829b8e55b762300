// What each console control event does, and the close event's bounded wait for the stop.
#include "drive_console/console_events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using drive_console::ConsoleEventResponse;
using Ending = ConsoleEventResponse::Ending;

TEST(ConsoleEvents, EachEventsEnding) {
  struct Case {
    const char* name;
    std::uint32_t event;
    Ending ending;
  };
  const std::vector<Case> cases = {
      {"Ctrl-C", drive_console::kCtrlCEvent, Ending::ExitAfterStop},
      {"Ctrl-Break", drive_console::kCtrlBreakEvent, Ending::ExitAfterStop},
      {"the console closed", drive_console::kCtrlCloseEvent, Ending::ReturnAfterStop},
      {"log-off", drive_console::kCtrlLogoffEvent, Ending::ReturnAfterStop},
      {"shut-down", drive_console::kCtrlShutdownEvent, Ending::ReturnAfterStop},
      {"an event Windows does not send", 3, Ending::NotOurs},
      {"another", 7, Ending::NotOurs},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(drive_console::respondTo(row.event).ending, row.ending);
  }
}

TEST(ConsoleEvents, StatusAsCmdShowsItAndAsWineReportsIt) {
  EXPECT_EQ(drive_console::kStatusControlCExit, 0xC000013Au);
  EXPECT_EQ(drive_console::kStatusControlCExit & 0xFF, 58u);
}

// A handler that comes after the stop is done returns at once.
TEST(ConsoleEvents, AStopAlreadyDoneEndsTheWait) {
  drive_console::StopDone stop;
  stop.done();
  EXPECT_TRUE(stop.waitFor(std::chrono::milliseconds(0)));
}

// The handler waits on its own thread while the key loop finishes the stop on another.
TEST(ConsoleEvents, TheWaitEndsWhenTheStopIsDone) {
  drive_console::StopDone stop;
  bool waited = false;
  std::thread handler([&] { waited = stop.waitFor(std::chrono::minutes(1)); });
  stop.done();
  handler.join();
  EXPECT_TRUE(waited);
}

// A stop that never comes (the brick away, the link stuck) does not keep the console open.
TEST(ConsoleEvents, TheWaitIsBounded) {
  drive_console::StopDone stop;
  EXPECT_FALSE(stop.waitFor(std::chrono::milliseconds(1)));
}

}  // namespace
