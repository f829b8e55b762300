// The vendor, the product and the serial in a USB device interface path.
#include "device_library/winusb_device_path.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using nFANTOM100::parseUsbDevicePath;

TEST(WinUsbDevicePath, IdsAndSerialFromThePath) {
  struct Case {
    const char* path;
    bool parsed;
    int vendor;
    int product;
    const char* serial;
    const char* instance;
  };
  const std::vector<Case> cases = {
      {"\\\\?\\usb#vid_0694&pid_0002#001653000001#{a5dcbf10-6530-11d2-901f-00c04fb951ed}", true, 0x0694, 0x0002,
       "001653000001", "001653000001"},
      {"\\\\?\\USB#VID_0694&PID_0002#001653000001#{A5DCBF10-6530-11D2-901F-00C04FB951ED}", true, 0x0694, 0x0002,
       "001653000001", "001653000001"},
      // No serial number: Windows makes the instance from the device's place on the hub.
      {"\\\\?\\usb#vid_0694&pid_0002#5&2f3a6b1&0&2#{a5dcbf10-6530-11d2-901f-00c04fb951ed}", true, 0x0694, 0x0002, "",
       "5&2f3a6b1&0&2"},
      {"\\\\?\\usb#vid_045e&pid_028e#1&2&3&4#{ec87f1e3-c13b-4100-b5f7-8b84d54260cb}", true, 0x045E, 0x028E, "",
       "1&2&3&4"},
      {"\\\\?\\usb#vid_abcd&pid_ef01#X#{guid}", true, 0xABCD, 0xEF01, "X", "X"},
      // One interface of a composite device, another bus, ids that are not four hex digits.
      {"\\\\?\\usb#vid_0694&pid_0002&mi_00#6&1234&0&0000#{a5dcbf10-6530-11d2-901f-00c04fb951ed}", false, 0, 0, "", ""},
      {"\\\\?\\hid#vid_0694&pid_0002#001653000001#{guid}", false, 0, 0, "", ""},
      {"\\\\?\\usb#vid_694&pid_0002#001653000001#{guid}", false, 0, 0, "", ""},
      {"\\\\?\\usb#vid_0694&pid_000g#001653000001#{guid}", false, 0, 0, "", ""},
      {"\\\\?\\usb#vid_0694&pid_0002##{guid}", false, 0, 0, "", ""},
      {"\\\\?\\usb#vid_0694&pid_0002#001653000001", false, 0, 0, "", ""},
      {"USB\\VID_0694&PID_0002\\001653000001", false, 0, 0, "", ""},
      {"", false, 0, 0, "", ""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.path);
    const auto ids = parseUsbDevicePath(row.path);
    ASSERT_EQ(ids.has_value(), row.parsed);
    if (!ids) continue;
    EXPECT_EQ(ids->vendor, row.vendor);
    EXPECT_EQ(ids->product, row.product);
    EXPECT_EQ(ids->serial, row.serial);
    EXPECT_EQ(ids->instance, row.instance);
  }
}

TEST(WinUsbDevicePath, SureBySerialElseUnsureByItsPlaceOnTheHub) {
  const auto serial = parseUsbDevicePath("\\\\?\\usb#vid_0694&pid_0002#001653000001#{guid}");
  const auto place = parseUsbDevicePath("\\\\?\\usb#vid_0694&pid_0002#5&2f3a6b1&0&2#{guid}");
  ASSERT_TRUE(serial && place);
  EXPECT_EQ(nFANTOM100::identityOf(*serial).text(), "usb-serial:001653000001");
  EXPECT_EQ(nFANTOM100::identityOf(*serial).strength(), nFANTOM100::tBrickIdentity::tStrength::Sure);
  EXPECT_EQ(nFANTOM100::identityOf(*place).text(), "usb-port:5&2f3a6b1&0&2");
  EXPECT_EQ(nFANTOM100::identityOf(*place).strength(), nFANTOM100::tBrickIdentity::tStrength::Unsure);
}

}  // namespace
