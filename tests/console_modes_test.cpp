// The console's input mode while driving, and where Ctrl-C goes under it.
#include "drive_console/console_modes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace drive_console;

// A console's default input mode (cmd and PowerShell): processed, line, echo, mouse, insert,
// QuickEdit, extended flags.
constexpr std::uint32_t kEnableInsertMode = 0x0020;
constexpr std::uint32_t kDefaultMode = kEnableProcessedInput | kEnableLineInput | kEnableEchoInput |
                                       kEnableMouseInput | kEnableInsertMode | kEnableQuickEditMode |
                                       kEnableExtendedFlags;

TEST(ConsoleModes, DrivingModeFromEachOriginal) {
  struct Case {
    const char* name;
    std::uint32_t original;
    std::uint32_t driving;
  };
  const std::vector<Case> cases = {
      {"the default console", kDefaultMode, kEnableProcessedInput | kEnableInsertMode | kEnableExtendedFlags},
      {"processed input off: turned back on", kDefaultMode & ~kEnableProcessedInput,
       kEnableProcessedInput | kEnableInsertMode | kEnableExtendedFlags},
      {"a terminal's mode: window and escape-sequence input off", kEnableWindowInput | kEnableVirtualTerminalInput,
       kEnableProcessedInput | kEnableExtendedFlags},
      {"nothing set", 0, kEnableProcessedInput | kEnableExtendedFlags},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(drivingInputMode(row.original), row.driving);
    EXPECT_TRUE(ctrlCIsAnEvent(drivingInputMode(row.original)));
  }
}

// Windows gives Ctrl-C to the handler only with processed input on; without it, Ctrl-C is a key
// record with the character 3 (Wine gives the event either way, so this rule is tested here).
TEST(ConsoleModes, CtrlCIsAnEventOnlyWithProcessedInput) {
  EXPECT_TRUE(ctrlCIsAnEvent(kEnableProcessedInput));
  EXPECT_TRUE(ctrlCIsAnEvent(kDefaultMode));
  EXPECT_FALSE(ctrlCIsAnEvent(kDefaultMode & ~kEnableProcessedInput));
  EXPECT_FALSE(ctrlCIsAnEvent(0));
}

}  // namespace
