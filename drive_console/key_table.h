// What each key code does to the drive state: pure, no I/O.
#pragma once

#include <cstdint>
#include <optional>

#include "nxt_link/drive_state.h"

namespace drive_console {

constexpr int kKeyEnter = 13;
constexpr std::int8_t kDrivePower = 30;

struct KeyAction {
  const char* message;  // printed as it stands, newline included
  nxt_link::DriveState driveState;
  bool requestsQuit;
};

// Returns the action for a listed key, or nothing for any other code. `power` is the magnitude
// of the drive powers; their signs are the table's.
std::optional<KeyAction> lookUpKey(int keyCode, std::int8_t power = kDrivePower);

}  // namespace drive_console
