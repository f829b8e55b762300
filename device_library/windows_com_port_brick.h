// Bricks behind a COM port on Windows (the outgoing port of a brick paired over Bluetooth): the
// port as the stream brick's byte stream, its bytes carried by threads of their own so that the key
// loop never waits on the port, and the look for a brick lost behind it.
#pragma once

#include <string>
#include <vector>

#include "device_library/com_port_name.h"
#include "device_library/device_library.h"

namespace nFANTOM100 {

// The brick behind a COM port. getNXT opens the port (for a Bluetooth port Windows connects to the
// brick then, which can take seconds) and asks the brick for its identity; it fails, with the
// cause in status, when the port does not exist (kStatusNotASerialPort), another program has it
// (kStatusBrickBusy), the brick did not take the connection (kStatusBrickUnreachable), or the open
// fails otherwise.
// `othersSeen`: the other bricks the search saw, as the link names them.
iNXTIterator* makeComPortIterator(const tComPort& port, tStatus& status, std::vector<std::string> othersSeen = {});

}  // namespace nFANTOM100
