// The console modes while driving.
#include "drive_console/console_modes.h"

namespace drive_console {

std::uint32_t drivingInputMode(std::uint32_t original) {
  const std::uint32_t cleared = kEnableLineInput | kEnableEchoInput | kEnableWindowInput | kEnableMouseInput |
                                kEnableQuickEditMode | kEnableVirtualTerminalInput;
  return (original & ~cleared) | kEnableProcessedInput | kEnableExtendedFlags;
}

bool ctrlCIsAnEvent(std::uint32_t inputMode) { return (inputMode & kEnableProcessedInput) != 0; }

}  // namespace drive_console
