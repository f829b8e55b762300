// Bricks over Bluetooth: an RFCOMM connection, and telegrams framed with a length header on it.
#pragma once

#include <chrono>
#include <string>

#include "common/unique_fd.h"
#include "device_library/bluetooth_address.h"
#include "device_library/bluetooth_connect.h"
#include "device_library/device_library.h"

namespace nFANTOM100 {

// An iterator on a brick that the Bluetooth search found; getNXT connects to it. `otherPaired`:
// the other paired bricks the search saw.
iNXTIterator* makeBluetoothBrickIterator(const BluetoothBrickAddress& brick,
                                         std::chrono::milliseconds connectTimeout = kConnectTimeout,
                                         const std::vector<BluetoothBrickAddress>& otherPaired = {});

// A brick on an already connected stream socket, which it then owns.
iNXT* makeBluetoothBrickOnSocket(common::UniqueFd connected, const std::string& address);

}  // namespace nFANTOM100
