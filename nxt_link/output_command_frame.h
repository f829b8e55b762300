// The SETOUTPUTSTATE direct command: the one message the program sends to the brick.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace nxt_link {

constexpr std::size_t kOutputCommandFrameLength = 11;

constexpr std::uint8_t kOutputPortA = 0;
constexpr std::uint8_t kOutputPortB = 1;
constexpr std::uint8_t kOutputPortC = 2;

// The command from its opcode on; the command-type byte is added by the device library.
using OutputCommandFrame = std::array<std::uint8_t, kOutputCommandFrameLength>;

// Returns the frame for port A at power 0, motor on with brake, running, no tacho limit.
OutputCommandFrame buildOutputCommandFrame();

// Rewrites only the port byte and the power byte (two's complement).
void addressOutputCommandFrame(OutputCommandFrame& frame, std::uint8_t outputPort, std::int8_t power);

}  // namespace nxt_link
