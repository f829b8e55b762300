// Why the link to the brick failed, in the link's own terms.
#pragma once

#include <optional>
#include <string>

namespace nxt_link {

struct LinkFailure {
  enum class Kind {
    NoBrick,
    PermissionDenied,  // no udev rule gave this user the brick's node
    NoSeat,            // the rule gives the node to the user at the seat, and this login has none
    Busy,
    Gone,         // unplugged or switched off while held
    TimedOut,
    NotPaired,
    Unreachable,  // off or out of Bluetooth range
    Refused,
    NoBluetooth,
    Cancelled,    // a newer command took the frame's place
    HaltCleared,  // the endpoint halted and was cleared; the frame did not go out
    OutOfStep,    // the brick's replies could not be framed: the connection has to be opened again
    NotApplied,   // the brick reports other powers than the ones it was sent
    NotAPort,     // the path named as a serial port is no character device, or no terminal
    PortDenied,   // permission denied on a serial port
    Other,
  };
  Kind kind = Kind::Other;
  // The transport's own words, for example "usb: claim interface 0 of bus 1 device 2:
  // LIBUSB_ERROR_BUSY"; may be empty.
  std::string cause;
};

// Empty when the step worked.
using LinkResult = std::optional<LinkFailure>;

// What the failure means for the user and what to do about it, in a few words.
std::string explain(const LinkFailure& failure);

}  // namespace nxt_link
