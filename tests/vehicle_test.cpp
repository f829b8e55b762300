// The vehicle by tables: its motors' letters, and each key's two frames on each kind of vehicle.
#include "nxt_link/vehicle.h"

#include <gtest/gtest.h>

#include <string>

#include "drive_console/key_table.h"
#include "nxt_link/output_command_frame.h"
#include "support/expected_frames.h"

namespace {

using nxt_link::MotorPorts;
using nxt_link::kOutputPortA;
using nxt_link::kOutputPortB;
using nxt_link::kOutputPortC;

TEST(Vehicle, MotorsAreTwoDifferentLettersOfABCInEitherCase) {
  struct Case {
    const char* letters;
    std::optional<MotorPorts> ports;
  };
  const Case cases[] = {
      {"AC", MotorPorts{kOutputPortA, kOutputPortC}}, {"BC", MotorPorts{kOutputPortB, kOutputPortC}},
      {"CA", MotorPorts{kOutputPortC, kOutputPortA}}, {"bc", MotorPorts{kOutputPortB, kOutputPortC}},
      {"aB", MotorPorts{kOutputPortA, kOutputPortB}}, {"CB", MotorPorts{kOutputPortC, kOutputPortB}},
      {"B", std::nullopt},   {"ABC", std::nullopt}, {"AD", std::nullopt},  {"AA", std::nullopt},
      {"bB", std::nullopt},  {"", std::nullopt},    {"A C", std::nullopt}, {"A1", std::nullopt},
      {"0C", std::nullopt},  {" AC", std::nullopt}, {"AC ", std::nullopt}, {"A\xc3\x81", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.letters + "'");
    EXPECT_EQ(nxt_link::parseMotorPorts(c.letters), c.ports);
  }
}

// "B+30 C-30": the two 11-byte frames a key sends, read back from their port and power bytes,
// after checking that every other byte is the usual SETOUTPUTSTATE's.
std::string framesOf(int key, const nxt_link::Vehicle& vehicle, std::int8_t power) {
  const std::optional<drive_console::KeyAction> action = drive_console::lookUpKey(key, power);
  std::string text;
  for (const nxt_link::MotorCommand& command : nxt_link::motorCommands(action->driveState, vehicle)) {
    nxt_link::OutputCommandFrame frame = nxt_link::buildOutputCommandFrame();
    nxt_link::addressOutputCommandFrame(frame, command.port, command.power);
    const test_support::Bytes bytes(frame.begin(), frame.end());
    EXPECT_EQ(bytes, test_support::outputCommand(frame[1], static_cast<std::int8_t>(frame[2])));
    const int sent = static_cast<std::int8_t>(frame[2]);
    text += (text.empty() ? "" : " ") + std::string(1, nxt_link::portLetter(frame[1])) + (sent > 0 ? "+" : "") +
            std::to_string(sent);
  }
  return text;
}

// With no options (AC, not reversed) the frames are the key table's as they always were.
TEST(Vehicle, EachKeysTwoFramesOnEachVehicle) {
  struct Row {
    const char* motors;
    bool reversed;
    int power;
    const char *ahead, *left, *right, *stop;  // 8, 4, 6; 5 and Enter both send the stop
  };
  const Row rows[] = {
      {"AC", false, 30, "A-30 C-30", "A-30 C+30", "A+30 C-30", "A0 C0"},
      {"AC", true, 30, "A+30 C+30", "A+30 C-30", "A-30 C+30", "A0 C0"},
      {"BC", false, 30, "B-30 C-30", "B-30 C+30", "B+30 C-30", "B0 C0"},
      {"BC", true, 30, "B+30 C+30", "B+30 C-30", "B-30 C+30", "B0 C0"},
      {"bc", true, 100, "B+100 C+100", "B+100 C-100", "B-100 C+100", "B0 C0"},
      {"CA", false, 30, "C-30 A-30", "C-30 A+30", "C+30 A-30", "C0 A0"},
      {"CA", true, 1, "C+1 A+1", "C+1 A-1", "C-1 A+1", "C0 A0"},
      {"AB", false, 55, "A-55 B-55", "A-55 B+55", "A+55 B-55", "A0 B0"},
      {"CB", true, 30, "C+30 B+30", "C+30 B-30", "C-30 B+30", "C0 B0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("--motors ") + row.motors + (row.reversed ? " --reverse" : "") + " --power " +
                 std::to_string(row.power));
    const std::optional<MotorPorts> ports = nxt_link::parseMotorPorts(row.motors);
    ASSERT_TRUE(ports.has_value());
    const nxt_link::Vehicle vehicle{*ports, row.reversed};
    const auto power = static_cast<std::int8_t>(row.power);
    EXPECT_EQ(framesOf('8', vehicle, power), row.ahead) << "8";
    EXPECT_EQ(framesOf('4', vehicle, power), row.left) << "4";
    EXPECT_EQ(framesOf('6', vehicle, power), row.right) << "6";
    EXPECT_EQ(framesOf('5', vehicle, power), row.stop) << "5";
    EXPECT_EQ(framesOf(drive_console::kKeyEnter, vehicle, power), row.stop) << "Enter";
  }
}

TEST(Vehicle, PortLetters) {
  EXPECT_EQ(nxt_link::portLetter(kOutputPortA), 'A');
  EXPECT_EQ(nxt_link::portLetter(kOutputPortB), 'B');
  EXPECT_EQ(nxt_link::portLetter(kOutputPortC), 'C');
}

}  // namespace
