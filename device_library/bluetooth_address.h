// A brick that the Bluetooth search found: what it takes to connect to it.
#pragma once

#include <string>

namespace nFANTOM100 {

struct BluetoothBrickAddress {
  std::string address;  // "00:16:53:0A:0B:0C"
  std::string name;
  bool paired = false;
};

}  // namespace nFANTOM100
