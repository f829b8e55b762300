// Replies matched to their commands in order, and the powers last sent.
#include "device_library/owed_replies.h"

#include <algorithm>

#include "device_library/telegram.h"

namespace nFANTOM100 {
namespace {

// A reply is the type byte, the opcode and a status byte, then its data.
constexpr std::size_t kReplyHeaderLength = 3;

}  // namespace

std::uint64_t OwedReplies::owe(std::uint8_t opcode, int port) {
  owed_.push_back({opcode, port, ++last_});
  return last_;
}

std::optional<std::uint64_t> OwedReplies::pay(const std::uint8_t* telegram, std::size_t length) {
  if (length < kReplyHeaderLength || telegram[0] != kCommandTypeReply) return std::nullopt;
  const std::uint8_t opcode = telegram[1];
  int port = kNoPort;
  if (opcode == kOpcodeGetOutputState) {
    if (length <= kOutputStateReplyPortOffset) return std::nullopt;
    port = telegram[kOutputStateReplyPortOffset];
  }
  const auto paid = std::find_if(owed_.begin(), owed_.end(),
                                 [&](const Owed& owed) { return owed.opcode == opcode && owed.port == port; });
  if (paid == owed_.end()) return std::nullopt;
  const std::uint64_t number = paid->number;
  owed_.erase(owed_.begin(), paid + 1);
  return number;
}

bool OwedReplies::owes(std::uint8_t opcode) const {
  return std::any_of(owed_.begin(), owed_.end(), [&](const Owed& owed) { return owed.opcode == opcode; });
}

void SentPowers::sent(const std::uint8_t* command, std::size_t length) {
  if (length <= kSetOutputStatePowerOffset || command[0] != kOpcodeSetOutputState) return;
  const std::uint8_t port = command[kSetOutputStatePortOffset];
  const auto power = static_cast<std::int8_t>(command[kSetOutputStatePowerOffset]);
  for (auto& [known, last] : powers_) {
    if (known == port) {
      last = power;
      return;
    }
  }
  powers_.emplace_back(port, power);
}

std::vector<std::uint8_t> SentPowers::ports() const {
  std::vector<std::uint8_t> ports;
  for (const auto& [port, power] : powers_) ports.push_back(port);
  return ports;
}

std::optional<std::int8_t> SentPowers::powerOf(std::uint8_t port) const {
  for (const auto& [known, power] : powers_) {
    if (known == port) return power;
  }
  return std::nullopt;
}

}  // namespace nFANTOM100
