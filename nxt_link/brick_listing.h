// The bricks a listing found, in the link's own terms, and how one is chosen by what the user typed.
#pragma once

#include <string>
#include <vector>

#include "common/printable_text.h"

namespace nxt_link {

struct BrickListing {
  // What tells it from every other: "usb-serial:…", "usb-address:…", "usb-port:…" (known only by
  // its socket), "bluetooth:…"; empty where nothing could be read.
  std::string identity;
  bool overBluetooth = false;
  std::string where;  // the USB port path or the Bluetooth address
  bool paired = false;
  bool heldElsewhere = false;  // USB: another program holds it
  std::string name;            // empty where it could not be read
  int batteryMillivolts = -1;  // -1 where it could not be read
  bool accessDenied = false;   // USB: the device cannot be opened (no udev rule)
};

// One line for a listing: "usb 1-1  NXT  7.40 V  serial 001653000001".
std::string describe(const BrickListing& brick);

struct BrickChoice {
  enum class Outcome { Chosen, None, Several };
  Outcome outcome = Outcome::None;
  std::vector<BrickListing> matches;
};

// The bricks whose name (exactly), Bluetooth address (in any case), USB serial or USB port path
// is `which`; a name or serial also as it is shown in `charset` (escaped, as --list prints it),
// so that one copied from the listing matches. A USB brick another program holds, or one whose
// identity is unknown, is no candidate.
BrickChoice chooseBrick(const std::vector<BrickListing>& bricks, const std::string& which,
                        common::OutputCharset charset);

}  // namespace nxt_link
