// Which brick a Bluetooth COM port leads to, read from the port's device instance id: pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nFANTOM100 {

// The serial port profile's service class, as the Bluetooth stack names the devices it makes for it.
constexpr std::string_view kSerialPortServiceClass = "{00001101-0000-1000-8000-00805F9B34FB}";

struct tBluetoothPortInstance {
  bool outgoing = false;  // the port that connects to the brick; the incoming one waits for it
  std::string address;    // "00:16:53:0A:0B:0C"; empty for an incoming port
};

// A device instance id such as
//   BTHENUM\{00001101-0000-1000-8000-00805F9B34FB}_VID&0001000F_PID&0000\7&1A2B3C4D&0&00165301A2B3_C00000000
// in any case. Nothing for an id of another bus or service, or one whose last part does not hold
// twelve hex digits before its '_'.
std::optional<tBluetoothPortInstance> parseBluetoothPortInstance(std::string_view instanceId);

// The address of a paired Bluetooth device's own node, whose friendly name is the device's name:
//   BTHENUM\DEV_00165301A2B3\7&2A1B3C4D&0&BLUETOOTHDEVICE_00165301A2B3
// Nothing for another id.
std::optional<std::string> parseBluetoothDeviceInstance(std::string_view instanceId);

}  // namespace nFANTOM100
