// On Windows, the bricks the search finds: on USB, and behind the COM ports Windows made for paired
// bricks; how they are listed and how one is chosen by what the user typed: pure, no I/O.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/printable_text.h"
#include "nxt_link/brick_listing.h"

namespace nxt_link {

// A paired brick's outgoing COM port.
struct ComPortBrick {
  std::string port;     // "COM5"
  std::string address;  // "00:16:53:0A:0B:0C"
  std::string name;     // Windows' name for the paired device; empty where it has none
};

// As the shared rules see it: over Bluetooth, paired, known by its address.
BrickListing listingOf(const ComPortBrick& brick);

// "bluetooth 00:16:53:0A:0B:0C  NXT  paired  COM5".
std::string describe(const ComPortBrick& brick);

// What --list and the search say where they found nothing: how to make a brick findable.
std::string describeNoBrickOnWindows();

struct WindowsBrickChoice {
  enum class Outcome { Usb, Port, None, Several };
  Outcome outcome = Outcome::None;
  BrickListing usb;           // Usb: the brick on USB
  std::string port;           // Port: "COM5"
  std::vector<std::string> among;  // Several: every match; chosen without a name: every brick seen
};

// Without `which`, the first brick on USB, else the first port. `which` a COM port's name
// ("COM5", "\\.\COM5", any case): that port, listed or not, as the user may know a port the search
// cannot tell is a brick's. Any other `which` chooses as on Linux (a name, exactly or as listed in
// `charset`, an address in any case, a USB serial or port path) among the USB bricks and the ports.
WindowsBrickChoice chooseWindowsBrick(const std::vector<BrickListing>& usb, const std::vector<ComPortBrick>& ports,
                                      const std::optional<std::string>& which, common::OutputCharset charset);

}  // namespace nxt_link
