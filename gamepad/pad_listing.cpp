// A pad's identity, the choice of one and its line in a listing.
#include "gamepad/pad_listing.h"

namespace gamepad {

bool samePad(const PadIdentity& one, const PadIdentity& other) {
  if (!one.uniq.empty() || !other.uniq.empty()) return one.uniq == other.uniq;
  // Another model plugged into the same port has the same physical path.
  return knownAgain(one) && one.phys == other.phys && one.vendor == other.vendor && one.product == other.product &&
         one.version == other.version && one.name == other.name;
}

bool knownAgain(const PadIdentity& pad) { return !pad.uniq.empty() || !pad.phys.empty(); }

std::string describe(const PadListing& pad) {
  return "gamepad " + pad.path + "  " + (pad.name.empty() ? "(no name)" : pad.name) +
         (pad.accessible ? "" : "  (no access)");
}

PadChoice choosePad(const std::vector<PadListing>& pads, const std::string& which,
                    const std::function<bool(const PadListing&)>& isAt, common::OutputCharset charset) {
  PadChoice choice;
  for (const PadListing& pad : pads) {
    const bool named = pad.name == which || common::printableText(pad.name, charset) == which;
    const bool matches = which.empty() || (which.front() == '/' ? isAt(pad) : named);
    if (!matches) continue;
    choice.matches.push_back(pad);
    if (which.empty()) break;
  }
  if (choice.matches.size() == 1) {
    choice.outcome = PadChoice::Outcome::Chosen;
  } else if (choice.matches.size() > 1) {
    choice.outcome = PadChoice::Outcome::Several;
  }
  return choice;
}

std::string describeAll(const std::vector<PadListing>& pads) {
  std::string text;
  for (const PadListing& pad : pads) text += (text.empty() ? "" : ", ") + pad.path + " (" + pad.name + ")";
  return text.empty() ? "none" : text;
}

}  // namespace gamepad
