// The search on Windows: the one place that knows every kind of link to a brick there. What
// SetupAPI finds, without opening anything: the bricks on USB bound to WinUSB first, then the COM
// ports Windows made for paired bricks.
#include <optional>
#include <string>
#include <vector>

#include "device_library/com_port_name.h"
#include "device_library/device_library.h"
#include "device_library/windows_brick_search.h"
#include "device_library/windows_com_port_brick.h"
#include "device_library/windows_usb_nxt.h"
#include "device_library/winusb_device_path.h"

namespace nFANTOM100 {
namespace {

const std::string kSerialPortPrefix = "serial-port:";

std::string usbWhere(const tWindowsUsbBrick& brick) { return "usb " + brick.ids.instance; }
std::string portWhere(const std::string& port) { return "serial " + port; }

// A paired brick's port, known by the brick's address.
tBrickListing listingOf(const tPairedPort& port) {
  tBrickListing listing;
  listing.identity = "bluetooth:" + port.address;
  listing.overBluetooth = true;
  listing.where = port.address;
  listing.paired = true;  // Windows makes a port only for a paired device
  listing.name = port.name;
  return listing;
}

// Where nothing can be opened: a brick on USB without WinUSB says how to bind it.
void setNoneFound(tStatus& status, const tWindowsBricks& found) {
  for (const tWindowsUsbBrick& brick : found.usb) {
    if (!brick.boundToWinUsb) return status.set(kStatusNoBrickFound, describeNotBoundToWinUsb(brick));
  }
  status.set(kStatusNoBrickFound, "none on USB bound to WinUSB, and no paired brick's COM port");
}

iNXTIterator* openPort(const std::string& name, tStatus& status, std::vector<std::string> othersSeen = {}) {
  const std::optional<tComPort> port = parseComPort(name);
  if (!port) {
    status.set(kStatusNotASerialPort, name + " is no COM port such as COM5");
    return nullptr;
  }
  return makeComPortIterator(*port, status, std::move(othersSeen));
}

iNXTIterator* openUsb(const tWindowsBricks& found, const std::string& identity, tStatus& status,
                      std::vector<std::string> othersSeen = {}) {
  for (const tWindowsUsbBrick& brick : found.usb) {
    if (brick.boundToWinUsb && identityOf(brick.ids).text() == identity) {
      status.setSuccess();
      return makeWinUsbIterator(brick, std::move(othersSeen));
    }
  }
  status.set(kStatusNoBrickFound, "the brick " + identity + " is not there");
  return nullptr;
}

}  // namespace

// The first brick on USB bound to WinUSB answers at once, so it is taken first; else the first
// paired brick's port.
iNXTIterator* iNXT::createNXTIterator(unsigned short searchBluetooth, unsigned long, tStatus& status) {
  const tWindowsBricks found = findWindowsBricks();
  std::vector<std::string> seen;
  const tWindowsUsbBrick* usb = nullptr;
  for (const tWindowsUsbBrick& brick : found.usb) {
    if (!brick.boundToWinUsb) continue;
    if (usb == nullptr) usb = &brick;
    seen.push_back(usbWhere(brick));
  }
  if (searchBluetooth != 0) {
    for (const tPairedPort& port : found.ports) seen.push_back(portWhere(port.port));
  }
  // The others the search saw besides the one it takes, the first.
  std::vector<std::string> others(seen.size() > 1 ? seen.begin() + 1 : seen.end(), seen.end());
  if (usb != nullptr) {
    status.setSuccess();
    return makeWinUsbIterator(*usb, others);
  }
  if (searchBluetooth != 0 && !found.ports.empty()) return openPort(found.ports.front().port, status, others);
  setNoneFound(status, found);
  return nullptr;
}

// The bricks on USB bound to WinUSB and, with searchBluetooth, the paired bricks' ports.
std::vector<tBrickListing> iNXT::listBricks(unsigned short searchBluetooth, unsigned long, tStatus& status) {
  const tWindowsBricks found = findWindowsBricks();
  std::vector<tBrickListing> listings;
  for (const tWindowsUsbBrick& brick : found.usb) {
    if (!brick.boundToWinUsb) continue;
    tBrickListing listing;
    listing.identity = identityOf(brick.ids).text();
    listing.where = brick.ids.instance;
    listings.push_back(listing);
  }
  if (searchBluetooth != 0) {
    for (const tPairedPort& port : found.ports) listings.push_back(listingOf(port));
  }
  if (listings.empty()) {
    setNoneFound(status, found);
  } else {
    status.setSuccess();
  }
  return listings;
}

// A port the user named: that port, and nothing else is searched. A paired brick's address: the
// first port Windows made for it. A brick on USB: by the identity its device path gives.
iNXTIterator* iNXT::createNXTIteratorFor(const std::string& identity, tStatus& status) {
  if (identity.rfind(kSerialPortPrefix, 0) == 0) return openPort(identity.substr(kSerialPortPrefix.size()), status);
  const tWindowsBricks found = findWindowsBricks();
  for (const tPairedPort& port : found.ports) {
    if (listingOf(port).identity == identity) return openPort(port.port, status);
  }
  return openUsb(found, identity, status);
}

}  // namespace nFANTOM100
