// Why a USB device node cannot be opened, from the device's own udev data (sd-device): the only
// file of the device library that includes sd-device.
#pragma once

#include <string>

namespace nFANTOM100 {

enum class UsbNodeRule {
  Seat,     // tagged "uaccess": the rule gives it to the user at the machine's seat
  None,     // no rule tagged it: the rule is missing, or came after the device was plugged in
};

// The rule that applied to the USB device in `portPath` ("1-1.4"), as udev recorded it.
UsbNodeRule usbNodeRule(const std::string& portPath);

}  // namespace nFANTOM100
