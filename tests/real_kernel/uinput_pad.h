// A gamepad made through uinput: the real input core, evdev and udevd see it as a pad plugged in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace real_kernel {

struct UinputPadModel {
  std::string name = "Uinput Pad";
  std::uint16_t vendor = 0x045e;
  std::uint16_t product = 0x028e;
  std::uint16_t version = 0x0110;
  std::string phys = "usb-0000:00:14.0-3/input0";  // the same for every model plugged into that port
};

struct UinputEvent {
  std::uint16_t type;
  std::uint16_t code;
  std::int32_t value;
};

class UinputPad {
 public:
  // Creates the device: ABS_X and ABS_Y from -32768 to 32767 (flat 128), BTN_SOUTH and BTN_START.
  explicit UinputPad(const UinputPadModel& model);
  ~UinputPad();  // the device goes away, as an unplug
  UinputPad(const UinputPad&) = delete;
  UinputPad& operator=(const UinputPad&) = delete;

  // Empty once the device exists, else what went wrong.
  const std::string& setupError() const { return setupError_; }
  // Writes the events, then SYN_REPORT: one frame.
  bool send(const std::vector<UinputEvent>& frame);
  // Its event node, once udev made it (/dev/input/eventN), or empty.
  std::string eventNode() const;

 private:
  common::UniqueFd fd_;
  std::string setupError_;
};

}  // namespace real_kernel
