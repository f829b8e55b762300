// A brick's identity: its kinds, their strength, their text, and how a found brick is recognised.
#include "device_library/brick_identity.h"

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

}  // namespace nFANTOM100
