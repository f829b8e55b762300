// What the emulated brick's motors are doing, read off the telegrams it receives: pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nxt_link/vehicle.h"

namespace virtual_brick {

struct OutputCommand {
  std::uint8_t port;
  std::int8_t power;
};

// The port and power of a no-reply SETOUTPUTSTATE telegram; nothing for any other telegram.
std::optional<OutputCommand> decodeOutputCommand(const std::vector<std::uint8_t>& telegram);

// "brick: A -30  C -30  (both forward)": the vehicle's two ports, in the order of a pair, with the
// powers they got, and the motion those make on that vehicle.
std::string describeMotors(const nxt_link::Vehicle& vehicle, std::int8_t firstPower, std::int8_t secondPower);

// Follows the telegrams and says, after each command to the vehicle's second port, what both
// motors now do.
class MotorReport {
 public:
  explicit MotorReport(const nxt_link::Vehicle& vehicle = {}) : vehicle_(vehicle) {}

  // Returns the line to show, or nothing when the telegram completes no pair.
  std::optional<std::string> onTelegram(const std::vector<std::uint8_t>& telegram);

 private:
  nxt_link::Vehicle vehicle_;
  std::int8_t firstPower_ = 0;
  std::int8_t secondPower_ = 0;
};

}  // namespace virtual_brick
