// The search on Windows: the one place that knows every kind of link to a brick there. What
// SetupAPI finds, without opening anything; a brick is opened through the COM port Windows made
// for it when it was paired.
#include <string>
#include <vector>

#include "device_library/com_port_name.h"
#include "device_library/device_library.h"
#include "device_library/windows_brick_search.h"
#include "device_library/windows_com_port_brick.h"

namespace nFANTOM100 {
namespace {

const std::string kBluetoothPrefix = "bluetooth:";
const std::string kSerialPortPrefix = "serial-port:";

void setNoneFound(tStatus& status) {
  status.set(kStatusNoBrickFound, "none on USB bound to WinUSB, and no paired brick's COM port");
}

iNXTIterator* openPort(const std::string& name, tStatus& status) {
  const std::optional<tComPort> port = parseComPort(name);
  if (!port) {
    status.set(kStatusNotASerialPort, name + " is no COM port such as COM5");
    return nullptr;
  }
  return makeComPortIterator(*port, status);
}

}  // namespace

iNXTIterator* iNXT::createNXTIterator(unsigned short searchBluetooth, unsigned long, tStatus& status) {
  const tWindowsBricks found = findWindowsBricks();
  if (searchBluetooth != 0 && !found.ports.empty()) return openPort(found.ports.front().port, status);
  setNoneFound(status);
  return nullptr;
}

std::vector<tBrickListing> iNXT::listBricks(unsigned short searchBluetooth, unsigned long, tStatus& status) {
  std::vector<tBrickListing> listings;
  if (searchBluetooth != 0) {
    for (const tPairedPort& port : findWindowsBricks().ports) {
      tBrickListing listing;
      listing.identity = kBluetoothPrefix + port.address;
      listing.overBluetooth = true;
      listing.where = port.address;
      listing.paired = true;
      listing.name = port.name;
      listings.push_back(listing);
    }
  }
  if (listings.empty()) {
    setNoneFound(status);
  } else {
    status.setSuccess();
  }
  return listings;
}

// A port the user named: that port, and nothing else is searched. A paired brick's address: the
// first port Windows made for it.
iNXTIterator* iNXT::createNXTIteratorFor(const std::string& identity, tStatus& status) {
  if (identity.rfind(kSerialPortPrefix, 0) == 0) return openPort(identity.substr(kSerialPortPrefix.size()), status);
  if (identity.rfind(kBluetoothPrefix, 0) == 0) {
    const std::string address = identity.substr(kBluetoothPrefix.size());
    for (const tPairedPort& port : findWindowsBricks().ports) {
      if (port.address == address) return openPort(port.port, status);
    }
  }
  status.set(kStatusNoBrickFound, "the brick " + identity + " is not there");
  return nullptr;
}

}  // namespace nFANTOM100
