// What the emulated brick's motors are doing, read off the telegrams it receives: pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace virtual_brick {

struct OutputCommand {
  std::uint8_t port;
  std::int8_t power;
};

// The port and power of a no-reply SETOUTPUTSTATE telegram; nothing for any other telegram.
std::optional<OutputCommand> decodeOutputCommand(const std::vector<std::uint8_t>& telegram);

// "brick: A -30  C -30  (both forward)"
std::string describeMotors(std::int8_t portAPower, std::int8_t portCPower);

// Follows the telegrams and says, after each port C command, what both motors now do.
class MotorReport {
 public:
  // Returns the line to show, or nothing when the telegram completes no pair.
  std::optional<std::string> onTelegram(const std::vector<std::uint8_t>& telegram);

 private:
  std::int8_t portAPower_ = 0;
  std::int8_t portCPower_ = 0;
};

}  // namespace virtual_brick
