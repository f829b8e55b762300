// The device library's static operations behind an interface, so that tests can record them.
#pragma once

#include <string>
#include <vector>

#include "device_library/device_library.h"

namespace nxt_link {

class DeviceLibrary {
 public:
  virtual ~DeviceLibrary() = default;
  virtual nFANTOM100::iNXTIterator* createNXTIterator(unsigned short searchBluetooth,
                                                      unsigned long bluetoothSearchTimeoutSeconds,
                                                      nFANTOM100::tStatus& status) = 0;
  virtual std::vector<nFANTOM100::tBrickListing> listBricks(unsigned short searchBluetooth,
                                                            unsigned long bluetoothSearchTimeoutSeconds,
                                                            nFANTOM100::tStatus& status) = 0;
  virtual nFANTOM100::iNXTIterator* createNXTIteratorFor(const std::string& identity,
                                                         nFANTOM100::tStatus& status) = 0;
  virtual void destroyNXTIterator(nFANTOM100::iNXTIterator* iterator) = 0;
  virtual void destroyNXT(nFANTOM100::iNXT* nxt) = 0;
  virtual void destroyNXTLook(nFANTOM100::iNXTLook* look) = 0;
};

}  // namespace nxt_link
