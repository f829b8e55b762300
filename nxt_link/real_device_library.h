// The device library that talks to real bricks, for the program's composition root.
#pragma once

namespace nxt_link {

class DeviceLibrary;

DeviceLibrary& realDeviceLibrary();

}  // namespace nxt_link
