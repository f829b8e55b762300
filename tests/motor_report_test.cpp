#include "virtual_brick/motor_report.h"

#include <gtest/gtest.h>

namespace {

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
  virtual_brick::MotorReport report;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_FALSE(report.onTelegram(telegram(0, c.a)).has_value());
    EXPECT_EQ(report.onTelegram(telegram(2, c.c)), std::optional<std::string>(c.line));
  }
}

TEST(MotorReport, IgnoresOtherTelegrams) {
  virtual_brick::MotorReport report;
  std::vector<std::uint8_t> replyWanted = telegram(2, 30);
  replyWanted[0] = 0x00;
  EXPECT_FALSE(report.onTelegram(replyWanted).has_value());
  EXPECT_FALSE(report.onTelegram({0x80, 0x0B}).has_value());
  EXPECT_FALSE(report.onTelegram(telegram(1, 30)).has_value());
}

}  // namespace
