// The gamepads the machine has, in the program's own terms: how one is told from another, how
// one is chosen by what the user typed, and how each is listed: pure, no I/O.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/printable_text.h"

namespace gamepad {

// What tells a pad from every other, across a re-plug: its unique id where the device has one;
// without it, its model (vendor, product, version and name) on the same physical path. A pad with
// neither can be told from no other pad of its model.
struct PadIdentity {
  std::string uniq;
  std::string phys;
  int vendor = 0;
  int product = 0;
  std::string port;  // udev's ID_PATH, else the device's sysfs path above its input node
  int version = 0;
  std::string name;
};

bool samePad(const PadIdentity& one, const PadIdentity& other);
// Whether the pad can be known again when it comes back: it has a unique id or a physical path.
bool knownAgain(const PadIdentity& pad);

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
