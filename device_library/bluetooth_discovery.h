// Bricks that BlueZ knows or discovers, over its D-Bus API: the only file that talks to D-Bus.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device_library/bluetooth_address.h"
#include "device_library/status.h"

namespace nFANTOM100 {

// Told of each step of a Bluetooth search that waits (for the bus, for bluetoothd, for devices to
// turn up) with the moment it gives up waiting. For tests.
using SearchStepObserver =
    std::function<void(const std::string& step, std::chrono::steady_clock::time_point deadline)>;
void setSearchStepObserver(SearchStepObserver observer);

// Whether a device's class (major Toy, minor Robot) or its name says it is a brick.
bool looksLikeBrick(std::uint32_t classOfDevice, const std::string& name);

// Returns a brick BlueZ already knows, paired ones first; when it knows none, discovers until
// `deadline`. Every wait on the way, for the bus and for bluetoothd, ends by `deadline` too (when
// it has passed already, one step's time is left for the bricks BlueZ knows). Returns nothing when
// no brick was found, with kStatusNoBrickFound and the reason in `status`. With `otherPaired`,
// the other paired bricks BlueZ knows go there.
std::optional<BluetoothBrickAddress> findBluetoothBrick(std::chrono::steady_clock::time_point deadline,
                                                        tStatus& status,
                                                        std::vector<BluetoothBrickAddress>* otherPaired = nullptr);

// Every brick BlueZ knows, then every one a discovery finds until `deadline`, paired ones first.
// Returns none with kStatusNoBrickFound and the reason in `status`.
std::vector<BluetoothBrickAddress> listBluetoothBricks(std::chrono::steady_clock::time_point deadline,
                                                       tStatus& status);

}  // namespace nFANTOM100
