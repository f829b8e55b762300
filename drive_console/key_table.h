// What each key code does to the drive state: pure, no I/O.
#pragma once

#include <cstdint>
#include <optional>

namespace drive_console {

constexpr int kKeyEnter = 13;
constexpr std::int8_t kDrivePower = 30;

struct KeyAction {
  const char* message;  // printed as it stands, newline included
  std::int8_t portAPower;
  std::int8_t portCPower;
  bool requestsQuit;
};

// Returns the action for a listed key, or nothing for any other code.
std::optional<KeyAction> lookUpKey(int keyCode);

}  // namespace drive_console
