// Which output ports the vehicle's two motors sit on and which way they turn for ahead, and the
// two frames a drive state becomes on such a vehicle: pure, no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "nxt_link/drive_state.h"
#include "nxt_link/output_command_frame.h"

namespace nxt_link {

// The two ports the motors are on. `first` takes port A's place everywhere (its frame goes first
// in every pair, and it gets the drive state's port A power), `second` takes port C's.
struct MotorPorts {
  std::uint8_t first = kOutputPortA;
  std::uint8_t second = kOutputPortC;

  bool operator==(const MotorPorts& other) const { return first == other.first && second == other.second; }
  bool operator!=(const MotorPorts& other) const { return !(*this == other); }
};

struct Vehicle {
  MotorPorts ports;
  bool reversed = false;  // motors mounted the other way round: every power's sign is flipped
};

// "AC", "bc", "CA": two different letters of A, B and C, in either case. Nothing for any other text.
std::optional<MotorPorts> parseMotorPorts(const std::string& letters);

// 'A', 'B' or 'C' for the output ports 0, 1 and 2.
char portLetter(std::uint8_t port);

// A power with the sign this vehicle needs: flipped on a reversed one. The same flip turns a
// power the brick got back into the key table's signs.
std::int8_t forVehicle(std::int8_t power, const Vehicle& vehicle);

struct MotorCommand {
  std::uint8_t port = kOutputPortA;
  std::int8_t power = 0;

  bool operator==(const MotorCommand& other) const { return port == other.port && power == other.power; }
};

// The drive state as the pair's two frames, in the order they go: the first port's, then the
// second port's.
std::array<MotorCommand, 2> motorCommands(const DriveState& state, const Vehicle& vehicle);

}  // namespace nxt_link
