// Bricks that BlueZ knows or discovers, over its D-Bus API: the only file that talks to D-Bus.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace nFANTOM100 {

struct BluetoothBrickAddress {
  std::string address;  // "00:16:53:0A:0B:0C"
  std::string name;
  bool paired = false;
};

// Whether a device's class (major Toy, minor Robot) or its name says it is a brick.
bool looksLikeBrick(std::uint32_t classOfDevice, const std::string& name);

// Returns a brick BlueZ already knows, paired ones first; when it knows none, discovers until
// `deadline`. Returns nothing when no brick was found, with the reason in `whyNot`.
std::optional<BluetoothBrickAddress> findBluetoothBrick(std::chrono::steady_clock::time_point deadline,
                                                        std::string& whyNot);

}  // namespace nFANTOM100
