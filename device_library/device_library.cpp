// The search across transports and the library's release operations.
#include "device_library/device_library.h"

#include <chrono>
#include <string>

#include "device_library/bluetooth_brick.h"
#include "device_library/bluetooth_discovery.h"
#include "device_library/usb_brick.h"

namespace nFANTOM100 {

iNXTIterator* iNXT::createNXTIterator(unsigned short searchBluetooth,
                                      unsigned long bluetoothSearchTimeoutSeconds,
                                      tStatus& status) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(bluetoothSearchTimeoutSeconds);
  // A brick on USB answers at once, so it is looked for first and ends the search.
  iNXTIterator* iterator = findUsbBrick(status);
  if (iterator != nullptr || searchBluetooth == 0) return iterator;

  const std::string usbWhyNot = status.getText();
  std::string bluetoothWhyNot;
  if (std::optional<BluetoothBrickAddress> brick = findBluetoothBrick(deadline, bluetoothWhyNot)) {
    status.setSuccess();
    return makeBluetoothBrickIterator(*brick);
  }
  status.set(kStatusNoBrickFound, usbWhyNot + "; " + bluetoothWhyNot);
  return nullptr;
}

void iNXT::destroyNXTIterator(iNXTIterator* iterator) { delete iterator; }

void iNXT::destroyNXT(iNXT* nxt) { delete nxt; }

}  // namespace nFANTOM100
