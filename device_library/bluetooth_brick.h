// Bricks over Bluetooth: an RFCOMM connection, and telegrams framed with a length header on it.
#pragma once

#include "device_library/bluetooth_discovery.h"
#include "device_library/device_library.h"

namespace nFANTOM100 {

// An iterator on a brick that the Bluetooth search found; getNXT connects to it.
iNXTIterator* makeBluetoothBrickIterator(const BluetoothBrickAddress& brick);

// A brick on an already connected stream socket, which it then owns and closes.
iNXT* makeBluetoothBrickOnSocket(int connectedFd, const std::string& address);

}  // namespace nFANTOM100
