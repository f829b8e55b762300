// Builds direct-command telegrams and unpacks replies.
#include "device_library/telegram.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace nFANTOM100 {
namespace {

// A reply is the type byte, the opcode, a status byte and then data.
constexpr std::size_t kMinReplyLength = 3;
constexpr std::size_t kReplyStatusByte = 2;

}  // namespace

std::string formatBrickAddress(const std::uint8_t* address) {
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", address[0], address[1], address[2], address[3],
                address[4], address[5]);
  return text;
}

std::vector<std::uint8_t> buildDirectCommandTelegram(bool requireResponse,
                                                     const std::uint8_t* command,
                                                     std::uint32_t commandLength,
                                                     tStatus& status) {
  return buildTelegram(requireResponse ? kCommandTypeDirectReplyWanted : kCommandTypeDirectNoReply, command,
                       commandLength, status);
}

std::vector<std::uint8_t> buildTelegram(std::uint8_t commandType, const std::uint8_t* command,
                                        std::uint32_t commandLength, tStatus& status) {
  if (command == nullptr || commandLength == 0 || commandLength >= kMaxTelegramLength) {
    status.set(kStatusInvalidArgument,
               "command must be 1 to " + std::to_string(kMaxTelegramLength - 1) + " bytes");
    return {};
  }
  std::vector<std::uint8_t> telegram;
  telegram.reserve(commandLength + 1);
  telegram.push_back(commandType);
  telegram.insert(telegram.end(), command, command + commandLength);
  return telegram;
}

bool isReplyTo(const std::uint8_t* telegram, std::size_t length, std::uint8_t opcode) {
  return length >= kMinReplyLength && telegram[0] == kCommandTypeReply && telegram[1] == opcode;
}

std::uint32_t copyReplyTelegram(const std::uint8_t* reply, std::size_t replyLength,
                                std::uint8_t* responseBuffer, std::uint32_t responseBufferSize,
                                tStatus& status) {
  if (replyLength < kMinReplyLength || reply[0] != kCommandTypeReply) {
    status.set(kStatusBadReply, "the brick's reply is malformed");
    return 0;
  }
  const std::size_t copied = std::min<std::size_t>(replyLength - 1, responseBuffer ? responseBufferSize : 0);
  if (copied > 0) std::memcpy(responseBuffer, reply + 1, copied);
  if (reply[kReplyStatusByte] != 0) {
    status.set(kStatusBadReply, "the brick refused the command (status " +
                                    std::to_string(reply[kReplyStatusByte]) + ")",
               reply[kReplyStatusByte]);
  } else {
    status.setSuccess();
  }
  return static_cast<std::uint32_t>(copied);
}

}  // namespace nFANTOM100
