// A brick's identity and how sure it is: from what could be read, as text, and as the look sees it.
#include "device_library/brick_identity.h"

#include <gtest/gtest.h>

namespace {

using nFANTOM100::tBrickIdentity;
using nFANTOM100::tUsbIdentityReads;
using Strength = tBrickIdentity::tStrength;
using Recognition = tBrickIdentity::tRecognition;

constexpr const char* kSerial = "001653000001";
constexpr const char* kAddress = "00:16:53:0A:0B:0C";

TEST(BrickIdentity, FromWhatCouldBeReadOfAUsbBrick) {
  struct Case {
    const char* name;
    tUsbIdentityReads reads;
    const char* text;
    Strength strength;
  };
  const Case cases[] = {
      {"serial", {"1-1", true, kSerial, kAddress}, "usb-serial:001653000001", Strength::Sure},
      {"serial, its address never asked", {"1-1", true, kSerial, std::nullopt}, "usb-serial:001653000001",
       Strength::Sure},
      {"no serial: the address it reports", {"1-1", true, std::nullopt, kAddress}, "usb-address:00:16:53:0A:0B:0C",
       Strength::Sure},
      {"serial read empty: the address", {"1-1", true, "", kAddress}, "usb-address:00:16:53:0A:0B:0C", Strength::Sure},
      {"no serial, no reply in time: the port", {"1-1.4", true, std::nullopt, std::nullopt}, "usb-port:1-1.4",
       Strength::Unsure},
      {"no serial, an empty address: the port", {"1-2", true, std::nullopt, ""}, "usb-port:1-2", Strength::Unsure},
      {"cannot be opened (EACCES)", {"1-1", false, std::nullopt, std::nullopt}, "", Strength::Unknown},
      {"cannot be opened, whatever sysfs says", {"1-1", false, kSerial, std::nullopt}, "", Strength::Unknown},
      {"not even a port", {"", true, std::nullopt, std::nullopt}, "", Strength::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tBrickIdentity identity = nFANTOM100::identifyUsbBrick(c.reads);
    EXPECT_EQ(identity.text(), c.text);
    EXPECT_EQ(identity.strength(), c.strength);
    EXPECT_EQ(tBrickIdentity::fromText(identity.text()), identity) << "the text reads back as the same identity";
  }
}

TEST(BrickIdentity, TextOfEachKindAndWhatIsNotOne) {
  struct Case {
    const char* text;
    tBrickIdentity::tKind kind;
    const char* value;
    Strength strength;
  };
  const Case cases[] = {
      {"usb-serial:001653000001", tBrickIdentity::tKind::UsbSerial, kSerial, Strength::Sure},
      {"usb-address:00:16:53:0A:0B:0C", tBrickIdentity::tKind::UsbReportedAddress, kAddress, Strength::Sure},
      {"usb-port:1-1.4", tBrickIdentity::tKind::UsbPort, "1-1.4", Strength::Unsure},
      {"bluetooth:00:16:53:0A:0B:0C", tBrickIdentity::tKind::BluetoothAddress, kAddress, Strength::Sure},
      {"", tBrickIdentity::tKind::Unknown, "", Strength::Unknown},
      {"usb-serial:", tBrickIdentity::tKind::Unknown, "", Strength::Unknown},
      {"fake:brick", tBrickIdentity::tKind::Unknown, "", Strength::Unknown},
      {"serial:001653000001", tBrickIdentity::tKind::Unknown, "", Strength::Unknown},
      {"serial-port:/dev/rfcomm0", tBrickIdentity::tKind::SerialPort, "/dev/rfcomm0", Strength::Unsure},
      {"serial-port:", tBrickIdentity::tKind::Unknown, "", Strength::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const tBrickIdentity identity = tBrickIdentity::fromText(c.text);
    EXPECT_EQ(identity.kind(), c.kind);
    EXPECT_EQ(identity.value(), c.value);
    EXPECT_EQ(identity.strength(), c.strength);
    if (c.kind != tBrickIdentity::tKind::Unknown) {
      EXPECT_EQ(identity.text(), c.text);
    }
  }
}

// GET DEVICE INFO's reply from its type byte on: type, opcode, status, the name (15 bytes), the
// address (6 bytes, then a seventh), the signal strength and the free flash.
std::vector<std::uint8_t> deviceInfoReply(std::uint8_t status, std::size_t length) {
  std::vector<std::uint8_t> reply = {0x02, 0x9B, status, 'N', 'X', 'T'};
  reply.resize(18, 0);
  for (std::uint8_t byte : {0x00, 0x16, 0x53, 0x0A, 0x0B, 0x0C, 0x00}) reply.push_back(byte);
  reply.resize(33, 0);
  reply.resize(length);
  return reply;
}

TEST(BrickIdentity, ABrickOnASerialPortIsKnownByTheAddressItGivesElseOnlyByThePort) {
  struct Case {
    const char* name;
    bool answered;
    std::vector<std::uint8_t> reply;
    tBrickIdentity expected;
  };
  const tBrickIdentity port = tBrickIdentity::serialPort("/dev/rfcomm0");
  const Case cases[] = {
      {"a whole reply", true, deviceInfoReply(0x00, 33), tBrickIdentity::bluetoothAddress(kAddress)},
      {"a reply just long enough", true, deviceInfoReply(0x00, 24), tBrickIdentity::bluetoothAddress(kAddress)},
      {"a reply too short for the address", true, deviceInfoReply(0x00, 23), port},
      {"the brick refused it", true, deviceInfoReply(0xEC, 33), port},
      {"a reply to another command", true, {0x02, 0x04, 0x00}, port},
      {"no answer", false, {}, tBrickIdentity()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nFANTOM100::identifySerialBrick("/dev/rfcomm0", c.answered, c.reply.data(), c.reply.size()), c.expected);
  }
  EXPECT_EQ(port.recognise(tBrickIdentity::serialPort("/dev/rfcomm0")), tBrickIdentity::tRecognition::SameSocket);
  EXPECT_EQ(port.recognise(tBrickIdentity::bluetoothAddress(kAddress)), tBrickIdentity::tRecognition::Other);
}

TEST(BrickIdentity, HowAFoundBrickIsRecognisedAsTheLostOne) {
  const tBrickIdentity serial = tBrickIdentity::usbSerial(kSerial);
  const tBrickIdentity address = tBrickIdentity::usbReportedAddress(kAddress);
  const tBrickIdentity port = tBrickIdentity::usbPort("1-1");
  const tBrickIdentity unknown;
  struct Case {
    const char* name;
    tBrickIdentity lost;
    tBrickIdentity found;
    Recognition recognition;
  };
  const Case cases[] = {
      {"the same serial", serial, serial, Recognition::Same},
      {"another serial", serial, tBrickIdentity::usbSerial("001653000002"), Recognition::Other},
      {"a serial lost, a brick without one in its socket", serial, port, Recognition::Other},
      {"the same reported address", address, address, Recognition::Same},
      {"another reported address", address, tBrickIdentity::usbReportedAddress("00:16:53:0A:0B:0D"),
       Recognition::Other},
      {"an address lost, a silent brick in its socket", address, tBrickIdentity::usbPort("1-1"), Recognition::Other},
      {"the serial that is the address is another kind", address, tBrickIdentity::usbSerial(kAddress),
       Recognition::Other},
      {"known by its socket: an unsure brick in it", port, port, Recognition::SameSocket},
      {"known by its socket: a brick with a serial in it", port, serial, Recognition::Other},
      {"known by its socket: one that gave an address", port, address, Recognition::Other},
      {"known by its socket: an unsure brick elsewhere", port, tBrickIdentity::usbPort("1-2"), Recognition::Other},
      {"unknown lost: never", unknown, unknown, Recognition::Other},
      {"unknown found: never", serial, unknown, Recognition::Other},
      {"bluetooth: the same address", tBrickIdentity::bluetoothAddress(kAddress),
       tBrickIdentity::bluetoothAddress(kAddress), Recognition::Same},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.lost.recognise(c.found), c.recognition);
  }
}

}  // namespace
