// A brick on a byte stream: telegrams framed with a 2-byte length, replies matched to their
// commands, the stream opened again when its replies go out of step. One implementation, whatever
// opened the stream (an RFCOMM socket, a serial port).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "device_library/brick_identity.h"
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

// Deletes a stream brick through the library, as every brick is.
struct DestroyStreamBrick {
  void operator()(StreamBrick* brick) const { iNXT::destroyNXT(&asBrick(*brick)); }
};

// A brick behind a port (a serial port, a COM port) is open only once it answers GET DEVICE INFO,
// a system command started here without waiting: the answer's address tells the brick for sure
// (over Bluetooth its time includes the connect the port makes).
void askPortIdentity(StreamBrick& brick, std::chrono::milliseconds timeout, tStatus& status);
// Once that command finished: the identity the answer gives, set on the brick; unknown, with the
// cause in status, when it did not answer.
tBrickIdentity takePortIdentity(StreamBrick& brick, const std::string& port);
// A look's brick behind a port, `asking`, once that command finished: the lost brick, open (the
// caller then owns it). One that answers with another address, or does not answer where the lost
// one was known for sure, is let go; one known only by the port is taken, unsure, when it answers
// without one. Null while the answer is awaited.
iNXT* takeAnsweredBrick(std::unique_ptr<StreamBrick, DestroyStreamBrick>& asking, const std::string& port,
                        const tBrickIdentity& lost, bool& sure, tStatus& status);

}  // namespace nFANTOM100
