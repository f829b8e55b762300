// What an emulated brick is and what it answers, as bytes: pure, no emulation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace emulated_brick {

using Telegram = std::vector<std::uint8_t>;

// What tells one emulated brick from another.
struct BrickDescription {
  int busNumber = 1;
  int deviceNumber = 2;
  std::string portPath = "1-1";         // the socket it is plugged into
  std::string serial = "001653000001";  // the USB serial-number string; empty for none
  bool serialInSysfs = true;            // false: only the string descriptor gives it
  std::string name = "NXT";             // as GET DEVICE INFO gives it
  std::uint8_t address[6] = {0x00, 0x16, 0x53, 0x00, 0x00, 0x01};
  int batteryMillivolts = 7400;  // as GETBATTERYLEVEL gives it
  std::string udevTags;          // the tags a udev rule gave it (":uaccess:"); empty for none
};

// The index of the serial-number string in the device descriptor, when the brick has one.
constexpr std::uint8_t kSerialStringIndex = 3;

// The reply to a telegram that asks for one: GET DEVICE INFO and GETBATTERYLEVEL with their data,
// any other command with success and no data. Nothing for a telegram that asks for none.
std::optional<Telegram> replyTo(const Telegram& telegram, const BrickDescription& brick);

// String descriptor `index`: the language table (0) and the serial number. Nothing for others.
std::optional<std::vector<std::uint8_t>> stringDescriptor(int index, const BrickDescription& brick);

}  // namespace emulated_brick
