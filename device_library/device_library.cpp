// The search across transports and the library's release operations.
#include "device_library/device_library.h"

#include "device_library/usb_brick.h"

namespace nFANTOM100 {

iNXTIterator* iNXT::createNXTIterator(unsigned short searchBluetooth,
                                      unsigned long bluetoothSearchTimeoutSeconds,
                                      tStatus& status) {
  // A brick on USB answers at once, so it is looked for first and ends the search.
  iNXTIterator* iterator = findUsbBrick(status);
  if (iterator != nullptr || searchBluetooth == 0) return iterator;
  (void)bluetoothSearchTimeoutSeconds;
  return nullptr;
}

void iNXT::destroyNXTIterator(iNXTIterator* iterator) { delete iterator; }

void iNXT::destroyNXT(iNXT* nxt) { delete nxt; }

}  // namespace nFANTOM100
