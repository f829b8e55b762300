// COM port names and the meaning of a failed open.
#include "device_library/com_port_name.h"

namespace nFANTOM100 {
namespace {

constexpr std::string_view kDevicePrefix = "\\\\.\\";
constexpr int kHighestPort = 256;

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i] >= 'a' && text[i] <= 'z' ? static_cast<char>(text[i] - 'a' + 'A') : text[i];
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<tComPort> parseComPort(std::string_view which) {
  if (which.substr(0, kDevicePrefix.size()) == kDevicePrefix) which.remove_prefix(kDevicePrefix.size());
  if (!startsWithNoCase(which, "COM")) return std::nullopt;
  const std::string_view digits = which.substr(3);
  if (digits.empty() || digits.size() > 3 || digits.front() == '0' ||
      digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  if (std::stoi(std::string(digits)) > kHighestPort) return std::nullopt;
  const std::string name = "COM" + std::string(digits);
  return tComPort{name, std::string(kDevicePrefix) + name};
}

std::string describeComPortOpenError(const tComPort& port, std::uint32_t error) {
  switch (error) {
    case kErrorFileNotFound:
    case kErrorPathNotFound:
      return port.name + " does not exist: Device Manager, Ports (COM & LPT), shows the brick's outgoing port";
    case kErrorAccessDenied:
      return port.name + " is open in another program: close it there, or choose the brick's other port";
    case kErrorGenFailure:
    case kErrorSemTimeout:
    case kErrorDeviceNotConnected:
      return port.name + ": the brick did not take the connection: is it switched on, in reach and paired?";
    default:
      return port.name + ": open failed, Windows error " + std::to_string(error);
  }
}

}  // namespace nFANTOM100
