// Bricks behind COM ports: their listings and lines.
#include "nxt_link/com_port_bricks.h"

namespace nxt_link {

BrickListing listingOf(const ComPortBrick& brick) {
  BrickListing listing;
  listing.identity = "bluetooth:" + brick.address;
  listing.overBluetooth = true;
  listing.where = brick.address;
  listing.paired = true;  // Windows makes a port only for a paired device
  listing.name = brick.name;
  return listing;
}

std::string describe(const ComPortBrick& brick) { return describe(listingOf(brick)) + "  " + brick.port; }

std::string describeNoBrickOnWindows() {
  return "no brick found: plug one in by USB (its driver bound to WinUSB), or pair one in Windows' "
         "Bluetooth settings, which makes its COM port (an unpaired brick has none)";
}

}  // namespace nxt_link
