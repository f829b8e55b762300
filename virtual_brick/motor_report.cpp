// Decodes SETOUTPUTSTATE telegrams and names the vehicle's motion.
#include "virtual_brick/motor_report.h"

#include <cstdio>

namespace virtual_brick {
namespace {

constexpr std::size_t kTelegramLength = 12;  // command-type byte and the 11-byte command
constexpr std::uint8_t kDirectCommandNoReply = 0x80;
constexpr std::uint8_t kSetOutputState = 0x04;
constexpr std::uint8_t kPortA = 0;
constexpr std::uint8_t kPortC = 2;

// This vehicle drives ahead with both motors at minus power.
const char* motion(std::int8_t a, std::int8_t c) {
  if (a == 0 && c == 0) return "stopped";
  if (a < 0 && c < 0) return "both forward";
  if (a > 0 && c > 0) return "both backward";
  if (a < 0 && c > 0) return "turning left";
  if (a > 0 && c < 0) return "turning right";
  return "one motor";
}

}  // namespace

std::optional<OutputCommand> decodeOutputCommand(const std::vector<std::uint8_t>& telegram) {
  if (telegram.size() != kTelegramLength || telegram[0] != kDirectCommandNoReply || telegram[1] != kSetOutputState) {
    return std::nullopt;
  }
  return OutputCommand{telegram[2], static_cast<std::int8_t>(telegram[3])};
}

std::string describeMotors(std::int8_t portAPower, std::int8_t portCPower) {
  char line[64];
  std::snprintf(line, sizeof line, "brick: A %d  C %d  (%s)", portAPower, portCPower, motion(portAPower, portCPower));
  return line;
}

std::optional<std::string> MotorReport::onTelegram(const std::vector<std::uint8_t>& telegram) {
  const std::optional<OutputCommand> command = decodeOutputCommand(telegram);
  if (!command) return std::nullopt;
  if (command->port == kPortA) portAPower_ = command->power;
  if (command->port != kPortC) return std::nullopt;
  portCPower_ = command->power;
  return describeMotors(portAPower_, portCPower_);
}

}  // namespace virtual_brick
