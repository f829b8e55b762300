// The address and the direction in a Bluetooth COM port's device instance id.
#include "device_library/bluetooth_port_instance.h"

#include <cctype>

namespace nFANTOM100 {
namespace {

constexpr std::string_view kEnumerator = "BTHENUM";
constexpr std::size_t kAddressDigits = 12;

bool sameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::optional<std::string> addressOf(std::string_view digits) {
  if (digits.size() != kAddressDigits) return std::nullopt;
  std::string address;
  for (std::size_t i = 0; i < kAddressDigits; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(digits[i]))) return std::nullopt;
    if (i > 0 && i % 2 == 0) address += ':';
    address += static_cast<char>(std::toupper(static_cast<unsigned char>(digits[i])));
  }
  return address;
}

}  // namespace

std::optional<tBluetoothPortInstance> parseBluetoothPortInstance(std::string_view instanceId) {
  // Enumerator\device id\instance: the first two parts follow the documented template of the
  // Bluetooth stack's hardware ids, BTHENUM\{ServiceGUID}_VID&...&PID&... or _LOCALMFG&...
  const std::size_t firstSlash = instanceId.find('\\');
  const std::size_t lastSlash = instanceId.rfind('\\');
  if (firstSlash == std::string_view::npos || lastSlash == firstSlash) return std::nullopt;
  if (!sameNoCase(instanceId.substr(0, firstSlash), kEnumerator)) return std::nullopt;
  const std::string_view deviceId = instanceId.substr(firstSlash + 1, lastSlash - firstSlash - 1);
  if (!sameNoCase(deviceId.substr(0, kSerialPortServiceClass.size()), kSerialPortServiceClass)) return std::nullopt;
  if (deviceId.size() > kSerialPortServiceClass.size() && deviceId[kSerialPortServiceClass.size()] != '_') {
    return std::nullopt;
  }
  // Resting on no documentation, only on the ids Windows is seen to make: the instance part ends in
  // "&" + the remote device's address as twelve hex digits + "_" + a number, and an incoming port
  // (one that waits for a remote device to connect) has no remote device: its digits are all 0.
  // Should Windows change it, no port is taken for a brick's, and --brick COMn still opens one.
  const std::string_view instance = instanceId.substr(lastSlash + 1);
  const std::size_t ampersand = instance.rfind('&');
  const std::string_view last = ampersand == std::string_view::npos ? instance : instance.substr(ampersand + 1);
  const std::size_t underscore = last.find('_');
  if (underscore != kAddressDigits) return std::nullopt;
  const std::string_view digits = last.substr(0, kAddressDigits);
  const std::optional<std::string> address = addressOf(digits);
  if (!address) return std::nullopt;
  tBluetoothPortInstance port;
  port.outgoing = digits.find_first_not_of('0') != std::string_view::npos;
  if (port.outgoing) port.address = *address;
  return port;
}

std::optional<std::string> parseBluetoothDeviceInstance(std::string_view instanceId) {
  // Resting on no documentation either: the layout of the ids Windows is seen to give the node of
  // a paired device; without it the brick's line has no name, and it is still found by its port.
  constexpr std::string_view kDevicePrefix = "BTHENUM\\DEV_";
  if (instanceId.size() < kDevicePrefix.size() + kAddressDigits ||
      !sameNoCase(instanceId.substr(0, kDevicePrefix.size()), kDevicePrefix)) {
    return std::nullopt;
  }
  const std::string_view digits = instanceId.substr(kDevicePrefix.size(), kAddressDigits);
  const std::string_view rest = instanceId.substr(kDevicePrefix.size() + kAddressDigits);
  if (!rest.empty() && rest.front() != '\\') return std::nullopt;
  return addressOf(digits);
}

}  // namespace nFANTOM100
