// Bricks on USB and behind COM ports: their lines and the choice of one.
#include "nxt_link/com_port_bricks.h"

#include "device_library/com_port_name.h"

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

WindowsBrickChoice chooseWindowsBrick(const std::vector<BrickListing>& usb, const std::vector<ComPortBrick>& ports,
                                      const std::optional<std::string>& which, common::OutputCharset charset) {
  WindowsBrickChoice choice;
  const auto usable = [](const BrickListing& brick) { return !brick.heldElsewhere && !brick.accessDenied; };
  if (!which) {
    for (const BrickListing& brick : usb) {
      if (usable(brick)) choice.among.push_back(describe(brick));
    }
    for (const ComPortBrick& port : ports) choice.among.push_back(describe(port));
    for (const BrickListing& brick : usb) {
      if (!usable(brick)) continue;
      choice.outcome = WindowsBrickChoice::Outcome::Usb;
      choice.usb = brick;
      break;
    }
    if (choice.outcome == WindowsBrickChoice::Outcome::None && !ports.empty()) {
      choice.outcome = WindowsBrickChoice::Outcome::Port;
      choice.port = ports.front().port;
    }
    if (choice.among.size() < 2) choice.among.clear();
    return choice;
  }
  if (const auto named = nFANTOM100::parseComPort(*which)) {
    choice.outcome = WindowsBrickChoice::Outcome::Port;
    choice.port = named->name;
    return choice;
  }
  std::vector<BrickListing> candidates = usb;
  for (const ComPortBrick& port : ports) candidates.push_back(listingOf(port));
  const BrickChoice shared = chooseBrick(candidates, *which, charset);
  if (shared.outcome == BrickChoice::Outcome::None) return choice;
  // Which port a Bluetooth match is behind: the first port of its address.
  const auto portOf = [&](const BrickListing& match) -> const ComPortBrick* {
    if (!match.overBluetooth) return nullptr;
    for (const ComPortBrick& port : ports) {
      if (listingOf(port).identity == match.identity) return &port;
    }
    return nullptr;
  };
  if (shared.outcome == BrickChoice::Outcome::Several) {
    choice.outcome = WindowsBrickChoice::Outcome::Several;
    for (const BrickListing& match : shared.matches) {
      const ComPortBrick* port = portOf(match);
      choice.among.push_back(port ? describe(*port) : describe(match));
    }
    return choice;
  }
  const BrickListing& match = shared.matches.front();
  if (const ComPortBrick* port = portOf(match)) {
    choice.outcome = WindowsBrickChoice::Outcome::Port;
    choice.port = port->port;
  } else {
    choice.outcome = WindowsBrickChoice::Outcome::Usb;
    choice.usb = match;
  }
  return choice;
}

}  // namespace nxt_link
