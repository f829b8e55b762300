// The frames the tests expect on the wire, in one place.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace test_support {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kPortA = 0;
constexpr std::uint8_t kPortB = 1;
constexpr std::uint8_t kPortC = 2;

// SETOUTPUTSTATE from its opcode on: motor on with brake, idle regulation, running, no limit.
inline Bytes outputCommand(std::uint8_t port, std::int8_t power) {
  return {0x04, port, static_cast<std::uint8_t>(power), 0x03, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00};
}

// The telegram on USB: the no-reply command type in front.
inline Bytes usbFrame(std::uint8_t port, std::int8_t power) {
  Bytes telegram = outputCommand(port, power);
  telegram.insert(telegram.begin(), 0x80);
  return telegram;
}

// The packet on Bluetooth: the telegram after its 2-byte little-endian length.
inline Bytes bluetoothFrame(std::uint8_t port, std::int8_t power) {
  Bytes packet = usbFrame(port, power);
  packet.insert(packet.begin(), {static_cast<std::uint8_t>(packet.size()), 0x00});
  return packet;
}

// The USB telegrams for a run of pairs of powers on the motors' two ports, `first`'s frame of each
// pair, then `second`'s.
inline std::vector<Bytes> usbFramesOn(std::uint8_t first, std::uint8_t second,
                                      std::initializer_list<std::pair<std::int8_t, std::int8_t>> powers) {
  std::vector<Bytes> all;
  for (auto [one, other] : powers) {
    all.push_back(usbFrame(first, one));
    all.push_back(usbFrame(second, other));
  }
  return all;
}

// The USB telegrams for a run of drive states, each as port A's frame, then port C's.
inline std::vector<Bytes> usbFrames(std::initializer_list<std::pair<std::int8_t, std::int8_t>> powersAC) {
  return usbFramesOn(kPortA, kPortC, powersAC);
}

}  // namespace test_support
