// The uaccess tag of a USB device, through sd-device.
#include "device_library/usb_node_access.h"

#include <systemd/sd-device.h>

#include <cstring>

namespace nFANTOM100 {
namespace {

constexpr const char* kSeatTag = "uaccess";

// udev's database gives the tags; a device that udev never processed can carry them in its
// properties only (":uaccess:"), as an emulated one does.
bool tagged(sd_device* device) {
  if (sd_device_has_current_tag(device, kSeatTag) > 0 || sd_device_has_tag(device, kSeatTag) > 0) return true;
  const std::string wanted = std::string(":") + kSeatTag + ":";
  for (const char* property : {"CURRENT_TAGS", "TAGS"}) {
    const char* value = nullptr;
    if (sd_device_get_property_value(device, property, &value) >= 0 && value != nullptr &&
        std::strstr(value, wanted.c_str()) != nullptr) {
      return true;
    }
  }
  return false;
}

}  // namespace

UsbNodeRule usbNodeRule(const std::string& portPath) {
  sd_device* device = nullptr;
  if (sd_device_new_from_subsystem_sysname(&device, "usb", portPath.c_str()) < 0 || device == nullptr) {
    return UsbNodeRule::None;
  }
  const bool seat = tagged(device);
  sd_device_unref(device);
  return seat ? UsbNodeRule::Seat : UsbNodeRule::None;
}

}  // namespace nFANTOM100
