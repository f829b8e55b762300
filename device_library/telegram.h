// A telegram: the command-type byte followed by the command. Shared by USB and Bluetooth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "device_library/status.h"

namespace nFANTOM100 {

constexpr std::size_t kMaxTelegramLength = 64;

constexpr std::uint8_t kCommandTypeDirectReplyWanted = 0x00;
constexpr std::uint8_t kCommandTypeDirectNoReply = 0x80;
constexpr std::uint8_t kCommandTypeReply = 0x02;
constexpr std::uint8_t kCommandTypeSystemReplyWanted = 0x01;
constexpr std::uint8_t kCommandTypeSystemNoReply = 0x81;

// SETOUTPUTSTATE, a direct command: the output port at 1, its power (signed) at 2.
constexpr std::uint8_t kOpcodeSetOutputState = 0x04;
constexpr std::size_t kSetOutputStatePortOffset = 1;
constexpr std::size_t kSetOutputStatePowerOffset = 2;
// GETOUTPUTSTATE, a direct command with the port as its one argument: its reply, from the type
// byte on, names the port at 3 and the power that motor was last told (signed) at 4.
constexpr std::uint8_t kOpcodeGetOutputState = 0x06;
constexpr std::size_t kOutputStateReplyPortOffset = 3;
constexpr std::size_t kOutputStateReplyPowerOffset = 4;

// GET DEVICE INFO, a system command: its reply, from the opcode on, holds the brick's name (15
// bytes, zero-padded) at 2 and its Bluetooth address (6 bytes) at 17.
constexpr std::uint8_t kOpcodeGetDeviceInfo = 0x9B;
constexpr std::size_t kDeviceInfoNameOffset = 2;
constexpr std::size_t kDeviceInfoNameLength = 15;
constexpr std::size_t kDeviceInfoAddressOffset = 17;
constexpr std::size_t kDeviceInfoMinimumLength = kDeviceInfoAddressOffset + 6;

// Writes a Bluetooth address the way BlueZ does: "00:16:53:0A:0B:0C".
std::string formatBrickAddress(const std::uint8_t* address);

// Puts the command-type byte in front of the command. Returns an empty telegram and a fatal
// status when the command is empty or does not fit.
std::vector<std::uint8_t> buildTelegram(std::uint8_t commandType, const std::uint8_t* command,
                                        std::uint32_t commandLength, tStatus& status);
std::vector<std::uint8_t> buildDirectCommandTelegram(bool requireResponse,
                                                     const std::uint8_t* command,
                                                     std::uint32_t commandLength,
                                                     tStatus& status);

// Whether a telegram is the reply to a command with this opcode: type 0x02, then the opcode, then
// a status byte. Any other telegram answers some other request, or none.
bool isReplyTo(const std::uint8_t* telegram, std::size_t length, std::uint8_t opcode);

// Checks a reply telegram and copies it, from its opcode on, into responseBuffer (as much as
// fits). Returns the number of bytes copied.
std::uint32_t copyReplyTelegram(const std::uint8_t* reply, std::size_t replyLength,
                                std::uint8_t* responseBuffer, std::uint32_t responseBufferSize,
                                tStatus& status);

}  // namespace nFANTOM100
