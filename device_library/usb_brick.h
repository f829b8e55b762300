// Bricks on USB, through libusb: the only file that talks to libusb.
#pragma once

#include <string>

#include "device_library/device_library.h"

namespace nFANTOM100 {

constexpr std::uint16_t kBrickUsbVendorId = 0x0694;
constexpr std::uint16_t kBrickUsbProductId = 0x0002;

// Returns an iterator on the first brick on USB. When there is none, returns null and leaves
// kStatusNoBrickFound with the cause in the text.
iNXTIterator* findUsbBrick(tStatus& status);

// Every brick on USB, opened for a moment to read its name and battery where it can be.
std::vector<tBrickListing> listUsbBricks(tStatus& status);

// The same for the brick with this identity ("usb-…"; see iNXT::getIdentity) only, found by the
// rules of a look for a lost brick (iNXTLook): no other brick is claimed or sent anything.
iNXTIterator* findUsbBrickWithIdentity(const std::string& identity, tStatus& status);

}  // namespace nFANTOM100
