// The words a user reads for each kind of link failure.
#include "nxt_link/link_failure.h"

namespace nxt_link {

std::string explain(const LinkFailure& failure) {
  switch (failure.kind) {
    case LinkFailure::Kind::NoBrick:
      return "no brick found";
    case LinkFailure::Kind::PermissionDenied:
      return "permission denied: no udev rule gave this user the brick's device node: install the rule (from a "
             "build of the source: sudo cmake --install build; the nxt-drive package has it: sudo apt-get install "
             "--reinstall nxt-drive), then unplug the brick and plug it in again";
    case LinkFailure::Kind::NoSeat:
      return "permission denied: the udev rule gives the brick's device node to the user at the machine's seat, "
             "and this login has none: log in at the machine's own seat: an ssh login has none";
    case LinkFailure::Kind::Busy:
      return "the brick is busy: another program holds it; close that program and try again";
    case LinkFailure::Kind::Gone:
      return "the brick is gone: it was unplugged or switched off";
    case LinkFailure::Kind::TimedOut:
      return "the brick did not answer in time";
    case LinkFailure::Kind::NotPaired:
      return "the brick is not paired: pair it once with bluetoothctl (see the README; the "
             "brick's default PIN is 1234)";
    case LinkFailure::Kind::Unreachable:
      return "the brick is off or out of Bluetooth range";
    case LinkFailure::Kind::Refused:
      return "the brick refused the connection: switch it off and on, and pair it again if that does "
             "not help";
    case LinkFailure::Kind::NoBluetooth:
      return "this machine has no Bluetooth support";
    case LinkFailure::Kind::Cancelled:
      return "the command was cancelled";
    case LinkFailure::Kind::HaltCleared:
      return "the brick's USB endpoint halted; it was cleared, but the command did not get through";
    case LinkFailure::Kind::OutOfStep:
      return "the brick's replies were out of step, so the connection was opened again";
    case LinkFailure::Kind::NotApplied:
      return "the brick did not take the command";
    case LinkFailure::Kind::NotAPort:
      return "not a serial port";
    case LinkFailure::Kind::PortDenied:
      return "permission denied on the serial port: /dev/rfcomm* belongs to the group dialout, which opens every "
             "serial port and modem; install the udev rule that gives rfcomm ports to the user at the seat (see "
             "man nxt-drive), then bind the port again";
    case LinkFailure::Kind::Other:
      break;
  }
  return "communication with the brick failed";
}

}  // namespace nxt_link
