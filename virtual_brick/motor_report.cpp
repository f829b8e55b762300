// Decodes SETOUTPUTSTATE telegrams and names the vehicle's motion.
#include "virtual_brick/motor_report.h"

#include <cstdio>

namespace virtual_brick {
namespace {

// Turns raw telegram bytes into motor commands and those into a readable line. MotorReport passes
// each telegram through decodeOutputCommand, keeps the latest power of the vehicle's two ports,
// and calls describeMotors once the second port's command arrives.
constexpr std::size_t kTelegramLength = 12;  // command-type byte and the 11-byte command
constexpr std::uint8_t kDirectCommandNoReply = 0x80;
constexpr std::uint8_t kSetOutputState = 0x04;

// In the key table's signs: ahead is both motors at minus power.
const char* motion(std::int8_t first, std::int8_t second) {
  if (first == 0 && second == 0) return "stopped";
  if (first < 0 && second < 0) return "both forward";
  if (first > 0 && second > 0) return "both backward";
  if (first < 0 && second > 0) return "turning left";
  if (first > 0 && second < 0) return "turning right";
  // Exactly one of the two powers is zero here, since the tests above cover every other pair of
  // signs.
  return "one motor";
}

}  // namespace

std::optional<OutputCommand> decodeOutputCommand(const std::vector<std::uint8_t>& telegram) {
  // The length test comes first, so the index reads after it stay in bounds.
  if (telegram.size() != kTelegramLength || telegram[0] != kDirectCommandNoReply || telegram[1] != kSetOutputState) {
    return std::nullopt;
  }
  // Power travels as a two's complement byte: 0xE2 becomes -30.
  return OutputCommand{telegram[2], static_cast<std::int8_t>(telegram[3])};
}

std::string describeMotors(const nxt_link::Vehicle& vehicle, std::int8_t firstPower, std::int8_t secondPower) {
  char line[64];
  std::snprintf(line, sizeof line, "brick: %c %d  %c %d  (%s)", nxt_link::portLetter(vehicle.ports.first), firstPower,
                nxt_link::portLetter(vehicle.ports.second), secondPower,
                motion(nxt_link::forVehicle(firstPower, vehicle), nxt_link::forVehicle(secondPower, vehicle)));
  return line;
}

// A command for the first port is stored without a line; one for the second port reports both,
// with 0 for a first port not yet commanded.
std::optional<std::string> MotorReport::onTelegram(const std::vector<std::uint8_t>& telegram) {
  const std::optional<OutputCommand> command = decodeOutputCommand(telegram);
  if (!command) return std::nullopt;
  if (command->port == vehicle_.ports.first) firstPower_ = command->power;
  if (command->port != vehicle_.ports.second) return std::nullopt;
  secondPower_ = command->power;
  return describeMotors(vehicle_, firstPower_, secondPower_);
}

}  // namespace virtual_brick
