// What tells one brick from every other, and how sure that is: a pure value, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace nFANTOM100 {

class tBrickIdentity {
 public:
  enum class tKind {
    Unknown,             // nothing could be read: matches no brick, not even itself
    UsbSerial,           // the USB serial-number string
    UsbReportedAddress,  // the Bluetooth address GET DEVICE INFO gives, for a brick without a serial
    UsbPort,             // only the bus port path: another brick in the same socket looks the same
    BluetoothAddress,
    SerialPort,          // only the path of the serial port it answered on, without its address
  };
  enum class tStrength { Unknown, Unsure, Sure };

  // How a brick found while looking for a lost one compares with it.
  enum class tRecognition {
    Other,       // not the lost brick, or not known to be
    SameSocket,  // in the socket of a lost brick known only by it: it may be another brick
    Same,        // the lost brick, for sure
  };

  tBrickIdentity() = default;  // unknown
  static tBrickIdentity usbSerial(std::string serial) { return {tKind::UsbSerial, std::move(serial)}; }
  static tBrickIdentity usbReportedAddress(std::string address) {
    return {tKind::UsbReportedAddress, std::move(address)};
  }
  static tBrickIdentity usbPort(std::string portPath) { return {tKind::UsbPort, std::move(portPath)}; }
  static tBrickIdentity bluetoothAddress(std::string address) { return {tKind::BluetoothAddress, std::move(address)}; }
  static tBrickIdentity serialPort(std::string path) { return {tKind::SerialPort, std::move(path)}; }
  // Reads what text() writes; anything else is unknown.
  static tBrickIdentity fromText(const std::string& text);

  tKind kind() const { return kind_; }
  // The serial, the address or the port path; empty when unknown.
  const std::string& value() const { return value_; }
  tStrength strength() const;
  // "usb-serial:…", "usb-address:…", "usb-port:…", "bluetooth:…" or "serial-port:…"; empty when
  // unknown.
  std::string text() const;

  // How `found` compares with this identity, the lost brick's. A sure identity is recognised only
  // by the same sure identity. One known only by its port is recognised, unsurely, in a brick in
  // that port whose identity is not sure either; never in one whose sure identity differs.
  tRecognition recognise(const tBrickIdentity& found) const;

  bool operator==(const tBrickIdentity& other) const { return kind_ == other.kind_ && value_ == other.value_; }
  bool operator!=(const tBrickIdentity& other) const { return !(*this == other); }

 private:
  tBrickIdentity(tKind kind, std::string value) : kind_(value.empty() ? tKind::Unknown : kind),
                                                  value_(kind_ == tKind::Unknown ? std::string() : std::move(value)) {}

  tKind kind_ = tKind::Unknown;
  std::string value_;
};

// What could be read of a brick on USB; nothing where the read failed or found nothing.
struct tUsbIdentityReads {
  std::string portPath;
  bool opened = true;                          // false: the device could not be opened (EACCES)
  std::optional<std::string> serial;           // sysfs `serial`, or the string descriptor
  std::optional<std::string> reportedAddress;  // GET DEVICE INFO, within its deadline
};

// The serial, else the reported address (both sure), else the port path (unsure); unknown for a
// device that could not be opened, whatever else was read.
tBrickIdentity identifyUsbBrick(const tUsbIdentityReads& reads);

// A brick on the serial port at `path`, from its GET DEVICE INFO reply (type byte first): its
// address, for sure, when the reply holds one; else only the port (unsure); unknown without a reply.
tBrickIdentity identifySerialBrick(const std::string& path, bool answered, const std::uint8_t* reply,
                                   std::size_t length);

}  // namespace nFANTOM100
