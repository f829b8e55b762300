// What the USB files share (and only they include libusb): the session, a brick's endpoints and
// handle, what is read of a device without claiming it, and the makers of bricks and looks.
#pragma once

#include <libusb.h>
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/wait_list.h"
#include "device_library/brick_identity.h"
#include "device_library/device_library.h"

namespace nFANTOM100 {
namespace usb {

constexpr int kBrickInterface = 0;
// A stalled brick must not freeze the key loop.
constexpr unsigned kTransferTimeoutMs = 1000;
// After a read that brought a stray telegram (no reply to the request), the next read waits this
// long, about the brick's own round trip: a brick that answers every read at once costs no core.
constexpr std::chrono::milliseconds kStrayReadPause{10};

void setUsbError(tStatus& status, const std::string& what, int libusbError);

// One libusb session, shared by whatever a search or a look opened through it.
class UsbContext {
 public:
  static std::shared_ptr<UsbContext> create(tStatus& status);
  ~UsbContext() { libusb_exit(context_); }
  UsbContext(const UsbContext&) = delete;
  UsbContext& operator=(const UsbContext&) = delete;

  libusb_context* get() const { return context_; }

 private:
  explicit UsbContext(libusb_context* context) : context_(context) {}
  libusb_context* context_;
};

// "bus 1 device 2", for messages.
std::string deviceName(libusb_device* device);
// "/dev/bus/usb/001/002": its node, which usbfs names by the bus and device numbers.
std::string deviceNode(libusb_device* device);
// "1-1.4": the bus, then the port numbers from the root hub down.
std::string portPath(libusb_device* device);
bool isBrick(libusb_device* device);

// A device while it stays plugged in: its bus and device number (a re-plug gives a new number).
using DeviceKey = std::pair<int, int>;
DeviceKey keyOf(libusb_device* device);
// Every brick libusb sees on this session now.
std::set<DeviceKey> bricksPresent(libusb_context* context);

struct BulkEndpoints {
  std::uint8_t out = 0;
  std::uint8_t in = 0;
};
bool findBulkEndpoints(libusb_device* device, BulkEndpoints& endpoints, tStatus& status);

struct CloseDevice {
  void operator()(libusb_device_handle* handle) const { libusb_close(handle); }
};
using DeviceHandle = std::unique_ptr<libusb_device_handle, CloseDevice>;

struct FreeTransfer {
  void operator()(libusb_transfer* transfer) const { libusb_free_transfer(transfer); }
};
using Transfer = std::unique_ptr<libusb_transfer, FreeTransfer>;

// What to poll for the session's transfers in flight, and the longest wait poll may use.
void addPollDescriptors(libusb_context* context, common::WaitList& descriptors, int& timeoutMs);

// libusb still owns a submitted transfer: cancels it and lets it come back (`done` set by its
// callback) before it may be freed.
void cancelAndWait(libusb_context* context, libusb_transfer* transfer, int& done);

// Opens the device, finds the brick's endpoints and claims its interface. Returns 0, or the libusb
// error with the cause in status (LIBUSB_ERROR_BUSY: another program holds it; LIBUSB_ERROR_ACCESS:
// the device cannot be opened).
int openAndClaim(libusb_device* device, DeviceHandle& handle, BulkEndpoints& endpoints, tStatus& status);

// The index of the serial-number string in the device descriptor; 0 when it has none.
std::uint8_t serialStringIndex(libusb_device* device);
// The serial number as the kernel read it when the device came (sysfs `serial`), without opening
// the device; nothing when that attribute cannot be read.
std::optional<std::string> sysfsSerial(libusb_device* device);
// A string descriptor as it comes over the wire (UTF-16LE after a 2-byte header), in ASCII.
std::string stringFromDescriptor(const std::uint8_t* descriptor, std::size_t length);

// What GET DEVICE INFO gives.
struct DeviceInfo {
  std::string name;
  std::string address;
};
// The device info in a reply telegram, when it is the reply to GET DEVICE INFO and long enough.
std::optional<DeviceInfo> deviceInfoFromReply(const std::uint8_t* reply, std::size_t length);

// A brick on a handle whose interface is claimed, with the identity read of it.
iNXT* makeUsbBrick(std::shared_ptr<UsbContext> context, DeviceHandle handle, BulkEndpoints endpoints,
                   tBrickIdentity identity);

// A look for the lost brick with this identity. Bricks in `presentWhenLastWorking` were there
// while the lost one still worked: they are never asked for their address.
iNXTLook* makeUsbLook(tBrickIdentity lost, std::set<DeviceKey> presentWhenLastWorking);

// Runs a look until it found the brick or settled, blocking: for a search before the keys are
// read. Returns the brick, open, or null.
iNXT* lookUntilSettled(iNXTLook& look, tStatus& status);

}  // namespace usb
}  // namespace nFANTOM100
