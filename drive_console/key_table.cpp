// The key table: 8 ahead, 4 left, 6 right, 5 stop, Enter stop and quit.
#include "drive_console/key_table.h"

namespace drive_console {

std::optional<KeyAction> lookUpKey(int keyCode, std::int8_t power) {
  const auto back = static_cast<std::int8_t>(-power);
  // Ahead is minus power on both motors: that is this vehicle's forward.
  switch (keyCode) {
    case kKeyEnter:
      return KeyAction{"Stop\n", nxt_link::kStopped, true};
    case '4':
      return KeyAction{"Turn Left\n", {back, power}, false};
    case '5':
      return KeyAction{"Stop\n", nxt_link::kStopped, false};
    case '6':
      return KeyAction{"Turn Right\n", {power, back}, false};
    case '8':
      // "Foward" is spelled as the program has always printed it: the exact output, kept.
      return KeyAction{"Foward\n", {back, back}, false};
    default:
      return std::nullopt;
  }
}

}  // namespace drive_console
