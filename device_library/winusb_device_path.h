// What a WinUSB device interface path says of its device: pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "device_library/brick_identity.h"

namespace nFANTOM100 {

struct tUsbDevicePathIds {
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  // The device's serial-number string where the instance part is one; empty where Windows made the
  // instance from the device's place on the hub (it holds '&'), which `instance` then keeps.
  std::string serial;
  std::string instance;
};

// A path such as \\?\usb#vid_0694&pid_0002#001653000001#{a5dcbf10-6530-11d2-901f-00c04fb951ed}, in
// any case. Nothing for a path of another bus, one interface of a composite device (&mi_), or
// ids that are not four hex digits.
std::optional<tUsbDevicePathIds> parseUsbDevicePath(std::string_view path);

// Its serial where it has one (sure), else its place on the hub (unsure: another brick plugged into
// the same socket gets the same instance).
tBrickIdentity identityOf(const tUsbDevicePathIds& ids);

}  // namespace nFANTOM100
