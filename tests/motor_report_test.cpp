/*
 * Feeds motor telegrams to a report and checks the line it gives back. The report keeps state
 * between calls: the telegram for a pair's first port gives nothing, and the one for the second
 * port completes the pair and yields the line. Which ports count, in which order, and which sign
 * is forward come from the vehicle; without one they are A, then C, with negative power forward.
 */
#include "virtual_brick/motor_report.h"

#include <gtest/gtest.h>

namespace {

// A type byte, 0x80 for no reply, followed by the 11-byte motor command. The power is a signed
// value stored as one byte, so -30 becomes 0xE2.
std::vector<std::uint8_t> telegram(std::uint8_t port, std::int8_t power) {
  return {0x80, 0x04, port, static_cast<std::uint8_t>(power), 0x03, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00};
}

TEST(MotorReport, NamesTheMotionAfterEachPair) {
  struct Case {
    std::int8_t a, c;
    const char* line;
  };
  const Case cases[] = {
      {-30, -30, "brick: A -30  C -30  (both forward)"}, {-30, 30, "brick: A -30  C 30  (turning left)"},
      {30, -30, "brick: A 30  C -30  (turning right)"},  {0, 0, "brick: A 0  C 0  (stopped)"},
      {30, 30, "brick: A 30  C 30  (both backward)"},    {0, -30, "brick: A 0  C -30  (one motor)"},
  };
  // One report for all rows, so each completed pair must also leave it ready for the next.
  virtual_brick::MotorReport report;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_FALSE(report.onTelegram(telegram(0, c.a)).has_value());
    EXPECT_EQ(report.onTelegram(telegram(2, c.c)), std::optional<std::string>(c.line));
  }
}

// The try-it brick under --motors and --reverse: the vehicle's own ports, in the order of a pair,
// and the motion in that vehicle's sense.
TEST(MotorReport, NamesTheVehiclesOwnPortsAndItsDirection) {
  struct Case {
    nxt_link::Vehicle vehicle;
    std::uint8_t first, second;
    std::int8_t firstPower, secondPower;
    const char* line;
  };
  // Ports are numbered A 0, B 1, C 2. The first vehicle has its motors on B and C and is reversed,
  // so 30 and 30 is forward; the second names C before A, and the line keeps that order.
  const nxt_link::Vehicle onBCBackwards{{1, 2}, true};
  const nxt_link::Vehicle swapped{{2, 0}, false};
  const Case cases[] = {
      {onBCBackwards, 1, 2, 30, 30, "brick: B 30  C 30  (both forward)"},
      {onBCBackwards, 1, 2, 30, -30, "brick: B 30  C -30  (turning left)"},
      {onBCBackwards, 1, 2, -30, 30, "brick: B -30  C 30  (turning right)"},
      {onBCBackwards, 1, 2, 0, 0, "brick: B 0  C 0  (stopped)"},
      {swapped, 2, 0, -30, 30, "brick: C -30  A 30  (turning left)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    virtual_brick::MotorReport report(c.vehicle);
    EXPECT_FALSE(report.onTelegram(telegram(c.first, c.firstPower)).has_value());
    // The three port numbers add up to 3, so taking off the two in use leaves the third: 3 - 1 - 2
    // = 0, or 3 - 2 - 0 = 1.
    const auto third = static_cast<std::uint8_t>(0 + 1 + 2 - c.first - c.second);  // the port no motor is on
    // Sent between the halves of a pair, it must neither give a line nor disturb the half already
    // taken in.
    EXPECT_FALSE(report.onTelegram(telegram(third, 55)).has_value());
    EXPECT_EQ(report.onTelegram(telegram(c.second, c.secondPower)), std::optional<std::string>(c.line));
  }
}

TEST(MotorReport, IgnoresOtherTelegrams) {
  virtual_brick::MotorReport report;
  std::vector<std::uint8_t> replyWanted = telegram(2, 30);
  // Type 0x00 asks for a reply; apart from that it is a valid telegram for port C.
  replyWanted[0] = 0x00;
  EXPECT_FALSE(report.onTelegram(replyWanted).has_value());
  EXPECT_FALSE(report.onTelegram({0x80, 0x0B}).has_value());
  // Port B carries no motor of the default vehicle.
  EXPECT_FALSE(report.onTelegram(telegram(1, 30)).has_value());
}

}  // namespace
