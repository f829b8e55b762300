// A brick on USB on Windows, through WinUSB: direct commands as bulk transfers (the finished
// transfer is the confirmation, as on Linux), written on a thread of their own so that the key loop
// only waits on events; the standing IN read sees an unplug at once; and the look for a brick lost
// from USB.
#pragma once

#include <string>
#include <vector>

#include "device_library/device_library.h"
#include "device_library/windows_brick_search.h"

namespace nFANTOM100 {

// The brick SetupAPI found bound to WinUSB, opened by getNXT; `othersSeen` are the other bricks the
// search saw, as the link names them.
iNXTIterator* makeWinUsbIterator(const tWindowsUsbBrick& brick, std::vector<std::string> othersSeen);

}  // namespace nFANTOM100
