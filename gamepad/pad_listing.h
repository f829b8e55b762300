// The gamepads the machine has, in the program's own terms: how one is told from another, how
// one is chosen by what the user typed, and how each is listed: pure, no I/O.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/printable_text.h"

namespace gamepad {

// What tells a pad from every other, across a re-plug: its unique id or its physical path where
// the device has one, else its vendor, product and the port it is plugged into.
struct PadIdentity {
  std::string uniq;
  std::string phys;
  int vendor = 0;
  int product = 0;
  std::string port;  // udev's ID_PATH, else the device's sysfs path above its input node
};

bool samePad(const PadIdentity& one, const PadIdentity& other);

struct PadListing {
  std::string path;  // its event node: /dev/input/event5
  std::string name;
  std::string sysPath;
  PadIdentity identity;
  bool accessible = true;  // it could be opened
};

// "gamepad /dev/input/event5  Wireless Controller", with "  (no access)" where it cannot be opened.
std::string describe(const PadListing& pad);

struct PadChoice {
  enum class Outcome { Chosen, None, Several };
  Outcome outcome = Outcome::None;
  std::vector<PadListing> matches;
};

// Empty `which`: the first pad. A `which` that starts with '/' is a path, a link to the node too,
// and `isAt` says whether a pad is the node it leads to; any other `which` is a pad's exact name,
// as the device gives it or as it is shown in `charset` (escaped, as --list prints it).
PadChoice choosePad(const std::vector<PadListing>& pads, const std::string& which,
                    const std::function<bool(const PadListing&)>& isAt, common::OutputCharset charset);

// "/dev/input/event5 (Pad), /dev/input/event7 (Other Pad)", or "none".
std::string describeAll(const std::vector<PadListing>& pads);

}  // namespace gamepad
