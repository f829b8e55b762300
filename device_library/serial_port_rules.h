// What counts as the loss of a brick behind a serial port, and how it is told: pure, no I/O.
#pragma once

#include <string>

#include "device_library/status.h"

namespace nFANTOM100 {

// rfcomm hangs its TTY up when the Bluetooth link ends, and gives no cause: the end of file and
// the hang-up say only this.
constexpr const char* kPortHungUp = "the port hung up (the Bluetooth link closed or could not be made)";

// The port at `path` ended: hung up (an end of file, a hang-up the wait saw) when `errorText` is
// empty, or with this error (EIO, ENODEV from a USB serial adapter unplugged). Sets
// kStatusBrickGone and the cause.
void setPortLost(tStatus& status, const std::string& path, const std::string& what, const std::string& errorText,
                 int errorNumber);

}  // namespace nFANTOM100
