/*
 * Checks the motor command byte by byte: one function builds a complete frame for port A at power
 * 0, and a second writes port and power into an existing frame, so a single buffer can serve for
 * each send.
 */
#include "nxt_link/output_command_frame.h"

#include <gtest/gtest.h>

namespace {

using nxt_link::OutputCommandFrame;

TEST(OutputCommandFrame, BuildsPortAPowerZeroMotorOnBrakeRunning) {
  EXPECT_EQ(nxt_link::buildOutputCommandFrame(),
            (OutputCommandFrame{0x04, 0x00, 0x00, 0x03, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00}));
}

TEST(OutputCommandFrame, AddressingRewritesOnlyPortAndPower) {
  struct Case {
    std::uint8_t port;
    std::int8_t power;
    OutputCommandFrame expected;
  };
  // Power is stored in two's complement: -30 is 256 - 30 = 226 = 0xE2, and -100 is 156 = 0x9C. The
  // rows change port and sign in turn, so a byte left over from the row before would show.
  const Case cases[] = {
      {nxt_link::kOutputPortA, -30, {0x04, 0x00, 0xE2, 0x03, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00}},
      {nxt_link::kOutputPortC, 30, {0x04, 0x02, 0x1E, 0x03, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00}},
      {nxt_link::kOutputPortC, 0, {0x04, 0x02, 0x00, 0x03, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00}},
      {nxt_link::kOutputPortA, 100, {0x04, 0x00, 0x64, 0x03, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00}},
      {nxt_link::kOutputPortA, -100, {0x04, 0x00, 0x9C, 0x03, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00}},
  };
  // One buffer for all rows, as the key loop reuses it: nothing may leak from one row to the next.
  OutputCommandFrame frame = nxt_link::buildOutputCommandFrame();
  for (const Case& c : cases) {
    SCOPED_TRACE("port " + std::to_string(c.port) + " power " + std::to_string(c.power));
    nxt_link::addressOutputCommandFrame(frame, c.port, c.power);
    EXPECT_EQ(frame, c.expected);
  }
  // Eleven bytes without the telegram type, which is not part of this frame.
  EXPECT_EQ(frame.size(), 11u);
}

}  // namespace
