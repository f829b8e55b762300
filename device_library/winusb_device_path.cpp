// The vendor, the product and the serial in a USB device interface path.
#include "device_library/winusb_device_path.h"

#include <cctype>

namespace nFANTOM100 {
namespace {

constexpr std::string_view kPrefix = "\\\\?\\USB#";
constexpr std::string_view kVendorTag = "VID_";
constexpr std::string_view kProductTag = "&PID_";
constexpr std::size_t kIdDigits = 4;

std::string upper(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return result;
}

std::optional<std::uint16_t> hexId(std::string_view digits) {
  if (digits.size() != kIdDigits) return std::nullopt;
  unsigned value = 0;
  for (const char c : digits) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10);
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<tUsbDevicePathIds> parseUsbDevicePath(std::string_view path) {
  // The interface path is the device instance id (USB\VID_v(4)&PID_d(4)\instance, as the USB hub
  // driver makes it) with '#' for '\', behind \\?\ and followed by #{interface class}. The layout of
  // the path rests on documentation alone: nothing here ran against a real Windows.
  const std::string text = upper(path);
  if (text.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
  const std::string_view rest = std::string_view(path).substr(kPrefix.size());
  const std::size_t idsEnd = rest.find('#');
  if (idsEnd == std::string_view::npos) return std::nullopt;
  const std::string ids = upper(rest.substr(0, idsEnd));
  if (ids.size() != kVendorTag.size() + kIdDigits + kProductTag.size() + kIdDigits) return std::nullopt;
  if (ids.compare(0, kVendorTag.size(), kVendorTag) != 0) return std::nullopt;
  if (ids.compare(kVendorTag.size() + kIdDigits, kProductTag.size(), kProductTag) != 0) return std::nullopt;
  const auto vendor = hexId(std::string_view(ids).substr(kVendorTag.size(), kIdDigits));
  const auto product = hexId(std::string_view(ids).substr(kVendorTag.size() + kIdDigits + kProductTag.size()));
  if (!vendor || !product) return std::nullopt;
  const std::string_view afterIds = rest.substr(idsEnd + 1);
  const std::size_t instanceEnd = afterIds.find('#');
  if (instanceEnd == 0 || instanceEnd == std::string_view::npos) return std::nullopt;
  tUsbDevicePathIds result;
  result.vendor = *vendor;
  result.product = *product;
  result.instance = std::string(afterIds.substr(0, instanceEnd));
  // A device with a serial number has it as its instance; Windows' own instances hold '&'.
  if (result.instance.find('&') == std::string::npos) result.serial = result.instance;
  return result;
}

tBrickIdentity identityOf(const tUsbDevicePathIds& ids) {
  tUsbIdentityReads reads;
  reads.portPath = ids.instance;
  if (!ids.serial.empty()) reads.serial = ids.serial;
  return identifyUsbBrick(reads);
}

}  // namespace nFANTOM100
