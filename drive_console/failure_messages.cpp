// Turns a status into what went wrong and what to do about it.
#include "drive_console/failure_messages.h"

namespace drive_console {
namespace {

using namespace nFANTOM100;

std::string withCause(const std::string& message, const tStatus& status) {
  if (status.getText().empty()) return message;
  return message + " (" + status.getText() + ")";
}

// What a failed open or send means for the user.
std::string explain(const tStatus& status) {
  switch (status.getCode()) {
    case kStatusPermissionDenied:
      return "permission denied: install the udev rule (sudo cmake --install build), "
             "then unplug the brick and plug it in again";
    case kStatusBrickBusy:
      return "the brick is busy: another program holds it; close that program and try again";
    case kStatusBrickGone:
      return "the brick is gone: it was unplugged or switched off";
    case kStatusTimedOut:
      return "the brick did not answer in time";
    case kStatusNotPaired:
      return "the brick is not paired: pair it once with bluetoothctl (see the README; the "
             "brick's default PIN is 1234)";
    case kStatusBrickUnreachable:
      return "the brick is off or out of Bluetooth range";
    case kStatusConnectionRefused:
      return "the brick refused the connection: switch it off and on, and pair it again if that does "
             "not help";
    case kStatusBluetoothUnsupported:
      return "this machine has no Bluetooth support";
    default:
      return "communication with the brick failed";
  }
}

}  // namespace

std::string describeSearchFailure(const tStatus& status) {
  return withCause("no brick found: connect it by USB and switch it on, or pair it over Bluetooth",
                   status);
}

std::string describeOpenFailure(const tStatus& status) {
  return withCause("cannot open the brick: " + explain(status), status);
}

std::string describeSendFailure(const tStatus& status) {
  return withCause("sending to the brick failed: " + explain(status), status);
}

std::string describeStopFailure(const tStatus& status) {
  return withCause("the stop did not reach the brick, its motors may still be running: " +
                       explain(status),
                   status);
}

}  // namespace drive_console
