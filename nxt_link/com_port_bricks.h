// On Windows, the bricks the search finds: on USB, and behind the COM ports Windows made for paired
// bricks, and how they are listed (--brick chooses among them with the shared rules of
// nxt_link/brick_listing.h): pure, no I/O.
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

}  // namespace nxt_link
