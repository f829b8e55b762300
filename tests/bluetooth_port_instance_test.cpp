// The brick's address and the port's direction in a Bluetooth COM port's device instance id.
#include "device_library/bluetooth_port_instance.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using nFANTOM100::parseBluetoothPortInstance;

TEST(BluetoothPortInstance, AddressAndDirectionFromTheInstanceId) {
  struct Case {
    const char* instanceId;
    bool isPort;          // false: not a serial port profile device of the Bluetooth stack
    bool outgoing;
    const char* address;
  };
  const std::vector<Case> cases = {
      {"BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_VID&0001000F_PID&0000\\7&1A2B3C4D&0&00165301A2B3_C00000000",
       true, true, "00:16:53:01:A2:B3"},
      {"BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&000F\\7&1A2B3C4D&0&000000000000_00000000", true, false,
       ""},
      {"BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0000\\9&1C8BD124&0&000000000000_00000001", true, false,
       ""},
      // Device Manager shows it in capitals, the registry and the API may not.
      {"bthenum\\{00001101-0000-1000-8000-00805f9b34fb}_vid&0001000f_pid&0000\\7&1a2b3c4d&0&00165301a2b3_c00000000",
       true, true, "00:16:53:01:A2:B3"},
      {"BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}\\7&1A2B3C4D&0&001653FFFFFF_C00000000", true, true,
       "00:16:53:FF:FF:FF"},
      // Another service of the same device, another bus, a USB serial adapter.
      {"BTHENUM\\{0000110B-0000-1000-8000-00805F9B34FB}_VID&0001000F_PID&0000\\7&1A2B3C4D&0&00165301A2B3_C00000000",
       false, false, ""},
      {"BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}X\\7&1A2B3C4D&0&00165301A2B3_C00000000", false, false, ""},
      {"USB\\VID_0403&PID_6001\\A6008ISP", false, false, ""},
      {"ACPI\\PNP0501\\1", false, false, ""},
      {"BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&000F", false, false, ""},
      // An instance part not in the layout seen: no address is guessed.
      {"BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&000F\\7&1A2B3C4D&0&0016530_C00000000", false, false, ""},
      {"BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&000F\\7&1A2B3C4D&0&00165301A2B3", false, false, ""},
      {"BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&000F\\7&1A2B3C4D&0&00165301A2BG_C00000000", false,
       false, ""},
      {"", false, false, ""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.instanceId);
    const auto port = parseBluetoothPortInstance(row.instanceId);
    ASSERT_EQ(port.has_value(), row.isPort);
    if (!port) continue;
    EXPECT_EQ(port->outgoing, row.outgoing);
    EXPECT_EQ(port->address, row.address);
  }
}

TEST(BluetoothPortInstance, APairedDevicesOwnNode) {
  struct Case {
    const char* instanceId;
    const char* address;  // nullptr: not a paired device's node
  };
  const std::vector<Case> cases = {
      {"BTHENUM\\DEV_00165301A2B3\\7&2A1B3C4D&0&BLUETOOTHDEVICE_00165301A2B3", "00:16:53:01:A2:B3"},
      {"bthenum\\dev_00165301a2b3\\7&2a1b3c4d&0&bluetoothdevice_00165301a2b3", "00:16:53:01:A2:B3"},
      {"BTHENUM\\DEV_00165301A2B3", "00:16:53:01:A2:B3"},
      {"BTHENUM\\DEV_00165301A2B\\7&2A1B3C4D&0&BLUETOOTHDEVICE_00165301A2B", nullptr},
      {"BTHENUM\\DEV_00165301A2B34\\X", nullptr},
      {"BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&000F\\7&1A2B3C4D&0&00165301A2B3_C00000000", nullptr},
      {"BTHLE\\DEV_00165301A2B3\\X", nullptr},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.instanceId);
    const std::optional<std::string> address = nFANTOM100::parseBluetoothDeviceInstance(row.instanceId);
    ASSERT_EQ(address.has_value(), row.address != nullptr);
    if (address) {
      EXPECT_EQ(*address, row.address);
    }
  }
}

}  // namespace
