// A brick's identity: its kinds, their strength, their text, and how a found brick is recognised.
#include "device_library/brick_identity.h"

#include "device_library/telegram.h"

namespace nFANTOM100 {
namespace {

struct KindText {
  tBrickIdentity::tKind kind;
  const char* prefix;
};

constexpr KindText kPrefixes[] = {
    {tBrickIdentity::tKind::UsbSerial, "usb-serial:"},
    {tBrickIdentity::tKind::UsbReportedAddress, "usb-address:"},
    {tBrickIdentity::tKind::UsbPort, "usb-port:"},
    {tBrickIdentity::tKind::BluetoothAddress, "bluetooth:"},
    {tBrickIdentity::tKind::SerialPort, "serial-port:"},
};

}  // namespace

tBrickIdentity tBrickIdentity::fromText(const std::string& text) {
  for (const KindText& each : kPrefixes) {
    const std::string prefix = each.prefix;
    if (text.rfind(prefix, 0) == 0) return tBrickIdentity(each.kind, text.substr(prefix.size()));
  }
  return {};
}

std::string tBrickIdentity::text() const {
  for (const KindText& each : kPrefixes) {
    if (each.kind == kind_) return each.prefix + value_;
  }
  return {};
}

tBrickIdentity::tStrength tBrickIdentity::strength() const {
  switch (kind_) {
    case tKind::Unknown:
      return tStrength::Unknown;
    case tKind::UsbPort:
    case tKind::SerialPort:
      return tStrength::Unsure;
    case tKind::UsbSerial:
    case tKind::UsbReportedAddress:
    case tKind::BluetoothAddress:
      break;
  }
  return tStrength::Sure;
}

tBrickIdentity::tRecognition tBrickIdentity::recognise(const tBrickIdentity& found) const {
  switch (strength()) {
    case tStrength::Unknown:
      return tRecognition::Other;
    case tStrength::Sure:
      return found == *this ? tRecognition::Same : tRecognition::Other;
    case tStrength::Unsure:
      break;
  }
  return found == *this ? tRecognition::SameSocket : tRecognition::Other;
}

tBrickIdentity identifyUsbBrick(const tUsbIdentityReads& reads) {
  if (!reads.opened) return {};
  if (reads.serial && !reads.serial->empty()) return tBrickIdentity::usbSerial(*reads.serial);
  if (reads.reportedAddress && !reads.reportedAddress->empty()) {
    return tBrickIdentity::usbReportedAddress(*reads.reportedAddress);
  }
  return tBrickIdentity::usbPort(reads.portPath);
}

tBrickIdentity identifySerialBrick(const std::string& path, bool answered, const std::uint8_t* reply,
                                   std::size_t length) {
  if (!answered) return {};
  // The reply's type byte, its opcode and status, then the fields from the opcode on.
  if (isReplyTo(reply, length, kOpcodeGetDeviceInfo) && reply[2] == 0 && length >= 1 + kDeviceInfoMinimumLength) {
    return tBrickIdentity::bluetoothAddress(formatBrickAddress(reply + 1 + kDeviceInfoAddressOffset));
  }
  return tBrickIdentity::serialPort(path);
}

}  // namespace nFANTOM100
