// Listing lines and the choice of a brick by name, address, serial or port: pure, no I/O.
#include "nxt_link/brick_listing.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace nxt_link {
namespace {

constexpr const char* kUsbSerial = "usb-serial:";
constexpr const char* kUsbAddress = "usb-address:";
constexpr const char* kUsbPort = "usb-port:";

std::string after(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : std::string();
}

bool sameIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// As the device gave it, or as the listing shows it.
bool sameText(const std::string& text, const std::string& which, common::OutputCharset charset) {
  return !text.empty() && (text == which || common::printableText(text, charset) == which);
}

bool matches(const BrickListing& brick, const std::string& which, common::OutputCharset charset) {
  if (which.empty()) return false;
  if (sameText(brick.name, which, charset)) return true;
  if (brick.overBluetooth) return sameIgnoringCase(brick.where, which);
  if (brick.where == which) return true;  // the port path
  if (sameText(after(brick.identity, kUsbSerial), which, charset)) return true;
  const std::string address = after(brick.identity, kUsbAddress);
  return !address.empty() && sameIgnoringCase(address, which);
}

}  // namespace

std::string describe(const BrickListing& brick) {
  std::string line = (brick.overBluetooth ? "bluetooth " : "usb ") + brick.where;
  if (!brick.name.empty()) line += "  " + brick.name;
  if (brick.batteryMillivolts >= 0) {
    char volts[16];
    std::snprintf(volts, sizeof volts, "%.2f V", brick.batteryMillivolts / 1000.0);
    line += std::string("  ") + volts;
  }
  if (const std::string serial = after(brick.identity, kUsbSerial); !serial.empty()) line += "  serial " + serial;
  if (const std::string address = after(brick.identity, kUsbAddress); !address.empty()) line += "  address " + address;
  if (brick.overBluetooth) line += brick.paired ? "  paired" : "  not paired";
  if (brick.heldElsewhere) line += "  held by another program";
  if (!brick.heldElsewhere && !after(brick.identity, kUsbPort).empty()) line += "  known only by its socket";
  if (brick.accessDenied) line += "  permission denied";
  return line;
}

BrickChoice chooseBrick(const std::vector<BrickListing>& bricks, const std::string& which,
                        common::OutputCharset charset) {
  BrickChoice choice;
  for (const BrickListing& brick : bricks) {
    if (!brick.heldElsewhere && !brick.identity.empty() && matches(brick, which, charset)) {
      choice.matches.push_back(brick);
    }
  }
  choice.outcome = choice.matches.empty()       ? BrickChoice::Outcome::None
                   : choice.matches.size() == 1 ? BrickChoice::Outcome::Chosen
                                                : BrickChoice::Outcome::Several;
  return choice;
}

}  // namespace nxt_link
