// The Windows numbers the pure console rules carry are the ones the Windows headers have.
#include <windows.h>

#include <gtest/gtest.h>

#include "drive_console/console_events.h"
#include "drive_console/console_key_records.h"
#include "drive_console/console_modes.h"

namespace {

using namespace drive_console;

static_assert(kVirtualKeyReturn == VK_RETURN && kVirtualKeyShift == VK_SHIFT && kVirtualKeyControl == VK_CONTROL &&
              kVirtualKeyMenu == VK_MENU && kVirtualKeyCapsLock == VK_CAPITAL &&
              kVirtualKeyLeftWindows == VK_LWIN && kVirtualKeyRightWindows == VK_RWIN &&
              kVirtualKeyNumLock == VK_NUMLOCK && kVirtualKeyScrollLock == VK_SCROLL &&
              kVirtualKeyLeftShift == VK_LSHIFT && kVirtualKeyRightAlt == VK_RMENU);
static_assert(kEnableProcessedInput == ENABLE_PROCESSED_INPUT && kEnableLineInput == ENABLE_LINE_INPUT &&
              kEnableEchoInput == ENABLE_ECHO_INPUT && kEnableWindowInput == ENABLE_WINDOW_INPUT &&
              kEnableMouseInput == ENABLE_MOUSE_INPUT && kEnableQuickEditMode == ENABLE_QUICK_EDIT_MODE &&
              kEnableExtendedFlags == ENABLE_EXTENDED_FLAGS &&
              kEnableVirtualTerminalInput == ENABLE_VIRTUAL_TERMINAL_INPUT);
static_assert(kCtrlCEvent == CTRL_C_EVENT && kCtrlBreakEvent == CTRL_BREAK_EVENT && kCtrlCloseEvent == CTRL_CLOSE_EVENT &&
              kCtrlLogoffEvent == CTRL_LOGOFF_EVENT && kCtrlShutdownEvent == CTRL_SHUTDOWN_EVENT);
static_assert(kStatusControlCExit == STATUS_CONTROL_C_EXIT);

// The same numbers at run time, so that the suite names them among its tests.
TEST(WindowsConstants, MatchTheWindowsHeaders) {
  EXPECT_EQ(kVirtualKeyReturn, VK_RETURN);
  EXPECT_EQ(kEnableProcessedInput, static_cast<std::uint32_t>(ENABLE_PROCESSED_INPUT));
  EXPECT_EQ(kStatusControlCExit, static_cast<std::uint32_t>(STATUS_CONTROL_C_EXIT));
}

}  // namespace
