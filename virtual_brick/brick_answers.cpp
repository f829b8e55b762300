// The emulated brick's replies and string descriptors.
#include "virtual_brick/brick_answers.h"

#include <algorithm>
#include <cstring>

namespace emulated_brick {
namespace {

constexpr std::uint8_t kCommandTypeDirectReplyWanted = 0x00;
constexpr std::uint8_t kCommandTypeSystemReplyWanted = 0x01;
constexpr std::uint8_t kCommandTypeReply = 0x02;
constexpr std::uint8_t kOpcodeGetBatteryLevel = 0x0B;
constexpr std::uint8_t kOpcodeGetDeviceInfo = 0x9B;
constexpr std::uint8_t kReplySuccess = 0x00;
constexpr std::size_t kNameLength = 15;  // zero-padded
constexpr std::uint8_t kDescriptorTypeString = 0x03;

}  // namespace

std::optional<Telegram> replyTo(const Telegram& telegram, const BrickDescription& brick) {
  if (telegram.size() < 2) return std::nullopt;
  const std::uint8_t type = telegram[0];
  const std::uint8_t opcode = telegram[1];
  if (type != kCommandTypeDirectReplyWanted && type != kCommandTypeSystemReplyWanted) return std::nullopt;
  Telegram reply = {kCommandTypeReply, opcode, kReplySuccess};
  if (type == kCommandTypeSystemReplyWanted && opcode == kOpcodeGetDeviceInfo) {
    std::uint8_t name[kNameLength] = {};
    std::memcpy(name, brick.name.data(), std::min(brick.name.size(), kNameLength - 1));
    reply.insert(reply.end(), name, name + sizeof name);
    reply.insert(reply.end(), brick.address, brick.address + 6);
    reply.insert(reply.end(), {0x00, 0, 0, 0, 0, 0x00, 0x80, 0x00, 0x00});  // unused byte, signal, free flash
  } else if (opcode == kOpcodeGetBatteryLevel) {
    reply.push_back(static_cast<std::uint8_t>(brick.batteryMillivolts & 0xFF));
    reply.push_back(static_cast<std::uint8_t>(brick.batteryMillivolts >> 8));
  }
  return reply;
}

std::optional<std::vector<std::uint8_t>> stringDescriptor(int index, const BrickDescription& brick) {
  if (index == 0) return std::vector<std::uint8_t>{4, kDescriptorTypeString, 0x09, 0x04};  // US English
  if (index != kSerialStringIndex || brick.serial.empty()) return std::nullopt;
  std::vector<std::uint8_t> descriptor = {static_cast<std::uint8_t>(2 + 2 * brick.serial.size()),
                                          kDescriptorTypeString};
  for (char c : brick.serial) descriptor.insert(descriptor.end(), {static_cast<std::uint8_t>(c), 0});  // UTF-16LE
  return descriptor;
}

}  // namespace emulated_brick
