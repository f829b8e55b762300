// What the two motors should do: the powers of ports A and C in the key table's signs (ahead is
// minus power). On another vehicle (vehicle.h) they go to the ports in A's and C's places, their
// signs flipped when the motors are mounted the other way round.
#pragma once

#include <cstdint>

namespace nxt_link {

struct DriveState {
  std::int8_t portAPower = 0;
  std::int8_t portCPower = 0;

  bool operator==(const DriveState& other) const {
    return portAPower == other.portAPower && portCPower == other.portCPower;
  }
  bool operator!=(const DriveState& other) const { return !(*this == other); }
};

constexpr DriveState kStopped{0, 0};

}  // namespace nxt_link
