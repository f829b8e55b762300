// The Windows numbers the pure device rules carry are the ones the Windows headers have.
#include <windows.h>
#include <xinput.h>

#include <gtest/gtest.h>

#include "device_library/winusb_errors.h"
#include "drive_console/console_key_releases.h"
#include "gamepad/xinput_pad.h"

namespace {

static_assert(gamepad::kXInputLeftThumbDeadZone == XINPUT_GAMEPAD_LEFT_THUMB_DEADZONE &&
              gamepad::kXInputSlots == XUSER_MAX_COUNT);
static_assert(gamepad::kXInputDpadUp == XINPUT_GAMEPAD_DPAD_UP && gamepad::kXInputDpadDown == XINPUT_GAMEPAD_DPAD_DOWN &&
              gamepad::kXInputDpadLeft == XINPUT_GAMEPAD_DPAD_LEFT &&
              gamepad::kXInputDpadRight == XINPUT_GAMEPAD_DPAD_RIGHT && gamepad::kXInputStart == XINPUT_GAMEPAD_START &&
              gamepad::kXInputLeftShoulder == XINPUT_GAMEPAD_LEFT_SHOULDER && gamepad::kXInputA == XINPUT_GAMEPAD_A);
static_assert(drive_console::kVirtualKeyNumpad0 == VK_NUMPAD0 && drive_console::kVirtualKeyDigit0 == '0');
static_assert(nFANTOM100::kWinUsbErrorFileNotFound == ERROR_FILE_NOT_FOUND &&
              nFANTOM100::kWinUsbErrorBadCommand == ERROR_BAD_COMMAND &&
              nFANTOM100::kWinUsbErrorGenFailure == ERROR_GEN_FAILURE &&
              nFANTOM100::kWinUsbErrorSemTimeout == ERROR_SEM_TIMEOUT &&
              nFANTOM100::kWinUsbErrorOperationAborted == ERROR_OPERATION_ABORTED &&
              nFANTOM100::kWinUsbErrorDeviceNotConnected == ERROR_DEVICE_NOT_CONNECTED &&
              nFANTOM100::kWinUsbErrorTimeout == ERROR_TIMEOUT);

// The same numbers at run time, so that the suite names them among its tests.
TEST(WindowsDevicesConstants, MatchTheWindowsHeaders) {
  EXPECT_EQ(gamepad::kXInputLeftThumbDeadZone, XINPUT_GAMEPAD_LEFT_THUMB_DEADZONE);
  EXPECT_EQ(nFANTOM100::kWinUsbErrorGenFailure, static_cast<std::uint32_t>(ERROR_GEN_FAILURE));
}

}  // namespace
