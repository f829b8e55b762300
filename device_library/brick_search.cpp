// The search across transports: the one place that knows every kind of link to a brick.
#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "device_library/bluetooth_brick.h"
#include "device_library/bluetooth_discovery.h"
#include "device_library/device_library.h"
#include "device_library/serial_port.h"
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
  std::vector<BluetoothBrickAddress> otherPaired;
  if (std::optional<BluetoothBrickAddress> brick = findBluetoothBrick(deadline, status, &otherPaired)) {
    return makeBluetoothBrickIterator(*brick, kConnectTimeout, otherPaired);
  }
  status.set(kStatusNoBrickFound, usbWhyNot + "; " + status.getText());
  return nullptr;
}

std::vector<tBrickListing> iNXT::listBricks(unsigned short searchBluetooth, unsigned long bluetoothSearchTimeoutSeconds,
                                           tStatus& status) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(bluetoothSearchTimeoutSeconds);
  std::vector<tBrickListing> listings = listUsbBricks(status);
  std::string whyNot = listings.empty() ? status.getText() : std::string();
  if (searchBluetooth != 0) {
    tStatus bluetooth;
    for (const BluetoothBrickAddress& brick : listBluetoothBricks(deadline, bluetooth)) {
      tBrickListing listing;
      listing.identity = "bluetooth:" + brick.address;
      listing.overBluetooth = true;
      listing.where = brick.address;
      listing.paired = brick.paired;
      listing.name = brick.name;
      listings.push_back(listing);
    }
    if (bluetooth.isFatal()) whyNot += "; " + bluetooth.getText();
  }
  if (listings.empty()) {
    status.set(kStatusNoBrickFound, whyNot);
  } else {
    status.setSuccess();
  }
  return listings;
}

namespace {

// The brick with this identity on its own link; a Bluetooth connect waits at most `connectTimeout`.
iNXTIterator* iteratorFor(const std::string& identity, std::chrono::milliseconds connectTimeout, tStatus& status) {
  const std::string bluetooth = "bluetooth:";
  if (identity.rfind(bluetooth, 0) == 0) {
    status.setSuccess();
    return makeBluetoothBrickIterator({identity.substr(bluetooth.size()), {}, true}, connectTimeout);
  }
  // A serial port the user named: that port, and nothing else is searched.
  const std::string serialPort = "serial-port:";
  if (identity.rfind(serialPort, 0) == 0) return makeSerialPortIterator(identity.substr(serialPort.size()), status);
  return findUsbBrickWithIdentity(identity, status);
}

}  // namespace

// Opening the brick a user named gets as long to connect as any open: a page can take seconds.
iNXTIterator* iNXT::createNXTIteratorFor(const std::string& identity, tStatus& status) {
  return iteratorFor(identity, kConnectTimeout, status);
}

}  // namespace nFANTOM100
