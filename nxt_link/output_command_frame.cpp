// Builds and addresses the SETOUTPUTSTATE frame.
#include "nxt_link/output_command_frame.h"

namespace nxt_link {
namespace {

constexpr std::size_t kPortByte = 1;
constexpr std::size_t kPowerByte = 2;

constexpr std::uint8_t kOpcodeSetOutputState = 0x04;
constexpr std::uint8_t kModeMotorOn = 0x01;
constexpr std::uint8_t kModeBrake = 0x02;
constexpr std::uint8_t kRegulationIdle = 0x00;
constexpr std::uint8_t kTurnRatioNone = 0x00;
constexpr std::uint8_t kRunStateRunning = 0x20;

}  // namespace

OutputCommandFrame buildOutputCommandFrame() {
  return OutputCommandFrame{
      kOpcodeSetOutputState,
      kOutputPortA,
      0x00,  // power
      kModeMotorOn | kModeBrake,  // a stop keeps both bits: it is power 0, braked
      kRegulationIdle,
      kTurnRatioNone,
      kRunStateRunning,
      0x00, 0x00, 0x00, 0x00,  // tacho limit, little-endian: 0 runs until the next command
  };
}

void addressOutputCommandFrame(OutputCommandFrame& frame, std::uint8_t outputPort, std::int8_t power) {
  frame[kPortByte] = outputPort;
  frame[kPowerByte] = static_cast<std::uint8_t>(power);
}

}  // namespace nxt_link
