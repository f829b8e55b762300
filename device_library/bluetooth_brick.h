// Bricks over Bluetooth: an RFCOMM connection, and telegrams framed with a length header on it.
#pragma once

#include <functional>
#include <string>

#include "common/unique_fd.h"
#include "device_library/bluetooth_address.h"
#include "device_library/device_library.h"

namespace nFANTOM100 {

// Connects to a brick's address. Returns the connected socket, or an invalid one with the cause.
using BluetoothConnector = std::function<common::UniqueFd(const std::string& address, tStatus& status)>;

// The real one: RFCOMM channel 1, within the connect time-out.
BluetoothConnector rfcommConnector();

// From now on getNXT connects with `connect` instead: for tests, whose bricks sit on socket pairs.
void setBluetoothConnector(BluetoothConnector connect);

// An iterator on a brick that the Bluetooth search found; getNXT connects to it.
iNXTIterator* makeBluetoothBrickIterator(const BluetoothBrickAddress& brick);

// A brick on an already connected stream socket, which it then owns.
iNXT* makeBluetoothBrickOnSocket(common::UniqueFd connected, const std::string& address);

}  // namespace nFANTOM100
