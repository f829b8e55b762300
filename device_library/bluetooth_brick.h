// Bricks over Bluetooth: an RFCOMM connection, and telegrams framed with a length header on it.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/unique_fd.h"
#include "device_library/bluetooth_address.h"
#include "device_library/device_library.h"

namespace nFANTOM100 {

// Paging a brick can take several seconds; a connect that hangs longer will not succeed.
constexpr std::chrono::milliseconds kConnectTimeout{10000};
// A lost brick is looked for while the keys are read: a connect then gets no longer than this,
// so that Enter is never held up for long.
constexpr std::chrono::milliseconds kReconnectTimeout{1500};

// Connects to a brick's address within `timeout`. Returns the connected socket, or an invalid one
// with the cause.
using BluetoothConnector =
    std::function<common::UniqueFd(const std::string& address, std::chrono::milliseconds timeout, tStatus& status)>;

// The real one: RFCOMM channel 1, within the connect time-out.
BluetoothConnector rfcommConnector();

// From now on getNXT connects with `connect` instead: for tests, whose bricks sit on socket pairs.
void setBluetoothConnector(BluetoothConnector connect);

// An iterator on a brick that the Bluetooth search found; getNXT connects to it.
iNXTIterator* makeBluetoothBrickIterator(const BluetoothBrickAddress& brick,
                                         std::chrono::milliseconds connectTimeout = kConnectTimeout);

// A brick on an already connected stream socket, which it then owns.
iNXT* makeBluetoothBrickOnSocket(common::UniqueFd connected, const std::string& address);

}  // namespace nFANTOM100
