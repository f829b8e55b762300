// A brick on a byte stream: telegrams framed with a 2-byte length, replies matched to their
// commands, the stream opened again when its replies go out of step. One implementation, whatever
// opened the stream (an RFCOMM socket, a serial port).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "device_library/byte_stream.h"
#include "device_library/device_library.h"

namespace nFANTOM100 {

// Every command gets this long to go out and, when it wants one, as long again for its reply.
constexpr std::chrono::milliseconds kStreamTransferTimeout{1000};

class StreamBrick;

// A brick on `stream`, which it then owns, known by `identity` (see iNXT::getIdentity).
StreamBrick* makeStreamBrick(std::unique_ptr<ByteStream> stream, const std::string& identity);

// What the transports that open a stream do with the brick on it besides driving it: a system
// command started without waiting, given its own time for the reply, as an open's GET DEVICE INFO is.
void startStreamSystemCommand(StreamBrick& brick, const std::uint8_t* command, std::uint32_t commandSize,
                              std::chrono::milliseconds replyTimeout, tStatus& status);
// The reply, from the type byte on, of the command that finished last; empty if it had none.
const std::vector<std::uint8_t>& streamLastReply(const StreamBrick& brick);
void setStreamIdentity(StreamBrick& brick, const std::string& identity);
iNXT& asBrick(StreamBrick& brick);

}  // namespace nFANTOM100
