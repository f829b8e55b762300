// The bricks Windows knows, found with SetupAPI without opening any device or port: on USB among
// the devices of the brick's ids, and the outgoing COM ports of paired bricks.
#pragma once

#include <string>
#include <vector>

#include "device_library/winusb_device_path.h"

namespace nFANTOM100 {

struct tWindowsUsbBrick {
  std::string path;  // the device interface path, as CreateFile opens it
  tUsbDevicePathIds ids;
  std::string service;       // the driver bound to it, as Windows names its service; empty: none
  bool boundToWinUsb = false;
};

struct tPairedPort {
  std::string port;     // "COM5"
  std::string address;  // "00:16:53:0A:0B:0C"
  std::string name;     // the paired device's name in Windows; empty where none was found
};

struct tWindowsBricks {
  std::vector<tWindowsUsbBrick> usb;
  std::vector<tPairedPort> ports;
};

// Every brick present on USB, bound to WinUSB or not, and every paired brick's outgoing port.
// SetupAPI failures leave that part empty: a search finds what it can.
tWindowsBricks findWindowsBricks();

// The line for a brick on USB whose driver is not WinUSB: what to do, and what it costs.
std::string describeNotBoundToWinUsb(const tWindowsUsbBrick& brick);

}  // namespace nFANTOM100
