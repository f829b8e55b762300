// A telegram: the command-type byte followed by the command. Shared by USB and Bluetooth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "device_library/status.h"

namespace nFANTOM100 {

constexpr std::size_t kMaxTelegramLength = 64;

constexpr std::uint8_t kCommandTypeDirectReplyWanted = 0x00;
constexpr std::uint8_t kCommandTypeDirectNoReply = 0x80;
constexpr std::uint8_t kCommandTypeReply = 0x02;

// Puts the command-type byte in front of the command. Returns an empty telegram and a fatal
// status when the command is empty or does not fit.
std::vector<std::uint8_t> buildDirectCommandTelegram(bool requireResponse,
                                                     const std::uint8_t* command,
                                                     std::uint32_t commandLength,
                                                     tStatus& status);

// Checks a reply telegram and copies it, from its opcode on, into responseBuffer (as much as
// fits). Returns the number of bytes copied.
std::uint32_t copyReplyTelegram(const std::uint8_t* reply, std::size_t replyLength,
                                std::uint8_t* responseBuffer, std::uint32_t responseBufferSize,
                                tStatus& status);

}  // namespace nFANTOM100
