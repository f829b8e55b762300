// The motors' ports from their letters, and a drive state's two frames on the vehicle.
#include "nxt_link/vehicle.h"

namespace nxt_link {
namespace {

constexpr char kPortLetters[] = "ABC";  // output ports 0, 1 and 2
constexpr std::uint8_t kPortCount = sizeof kPortLetters - 1;

std::optional<std::uint8_t> portOf(char letter) {
  const char upper = letter >= 'a' && letter <= 'z' ? static_cast<char>(letter - 'a' + 'A') : letter;
  for (std::uint8_t port = 0; port < kPortCount; ++port) {
    if (kPortLetters[port] == upper) return port;
  }
  return std::nullopt;
}

}  // namespace

std::optional<MotorPorts> parseMotorPorts(const std::string& letters) {
  if (letters.size() != 2) return std::nullopt;
  const std::optional<std::uint8_t> first = portOf(letters[0]);
  const std::optional<std::uint8_t> second = portOf(letters[1]);
  if (!first || !second || *first == *second) return std::nullopt;
  return MotorPorts{*first, *second};
}

char portLetter(std::uint8_t port) { return port < kPortCount ? kPortLetters[port] : '?'; }

std::int8_t forVehicle(std::int8_t power, const Vehicle& vehicle) {
  // Powers stay within -100..100, so the flip never overflows.
  return vehicle.reversed ? static_cast<std::int8_t>(-power) : power;
}

std::array<MotorCommand, 2> motorCommands(const DriveState& state, const Vehicle& vehicle) {
  return {MotorCommand{vehicle.ports.first, forVehicle(state.portAPower, vehicle)},
          MotorCommand{vehicle.ports.second, forVehicle(state.portCPower, vehicle)}};
}

}  // namespace nxt_link
