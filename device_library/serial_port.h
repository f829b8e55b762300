// Bricks behind a serial port that the user names (/dev/rfcomm0 from `rfcomm bind`, a USB serial
// adapter): the port opened, locked and raw, as a byte stream for the stream brick.
#pragma once

#include <string>

#include "device_library/device_library.h"

namespace nFANTOM100 {

// Opens the serial port at `path` for the brick behind it; getNXT then asks the brick for its
// identity. Null, with the cause in status, when the path is no character device or no terminal
// (kStatusNotASerialPort: nothing is written to it), may not be opened (kStatusPortDenied), or
// another program has it (kStatusBrickBusy).
iNXTIterator* makeSerialPortIterator(const std::string& path, tStatus& status);

}  // namespace nFANTOM100
