// Finds, opens and drives a brick over USB with libusb.
#include "device_library/usb_brick.h"

#include <libusb.h>
#include <pthread.h>
#include <signal.h>

#include <memory>
#include <string>

#include "device_library/telegram.h"

namespace nFANTOM100 {
namespace {

constexpr int kBrickInterface = 0;
const std::string kBrickInterfaceName = "interface " + std::to_string(kBrickInterface);
// A stalled brick must not freeze the key loop.
constexpr unsigned kTransferTimeoutMs = 1000;

std::int32_t statusCodeFor(int libusbError) {
  switch (libusbError) {
    case LIBUSB_ERROR_ACCESS:
      return kStatusPermissionDenied;
    case LIBUSB_ERROR_BUSY:
      return kStatusBrickBusy;
    case LIBUSB_ERROR_NO_DEVICE:
      return kStatusBrickGone;
    case LIBUSB_ERROR_TIMEOUT:
      return kStatusTimedOut;
    default:
      return kStatusCommunicationFailed;
  }
}

void setUsbError(tStatus& status, const std::string& what, int libusbError) {
  status.set(statusCodeFor(libusbError), "usb: " + what + ": " + libusb_error_name(libusbError),
             libusbError);
}

// One libusb session, shared by the iterator and the brick it opens.
class UsbContext {
 public:
  static std::shared_ptr<UsbContext> create(tStatus& status) {
    // libusb starts an event thread here; it must not take the signals the key loop handles.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    libusb_context* context = nullptr;
    const int result = libusb_init(&context);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (result < 0) {
      setUsbError(status, "start", result);
      return nullptr;
    }
    return std::shared_ptr<UsbContext>(new UsbContext(context));
  }
  ~UsbContext() { libusb_exit(context_); }
  UsbContext(const UsbContext&) = delete;
  UsbContext& operator=(const UsbContext&) = delete;

  libusb_context* get() const { return context_; }

 private:
  explicit UsbContext(libusb_context* context) : context_(context) {}
  libusb_context* context_;
};

std::string deviceName(libusb_device* device) {
  return "bus " + std::to_string(libusb_get_bus_number(device)) + " device " +
         std::to_string(libusb_get_device_address(device));
}

struct BulkEndpoints {
  std::uint8_t out = 0;
  std::uint8_t in = 0;
};

// The first bulk OUT and the first bulk IN endpoint of the brick's interface. The brick has one
// configuration; reading it from libusb's cached descriptors avoids a round to sysfs.
bool findBulkEndpoints(libusb_device* device, BulkEndpoints& endpoints, tStatus& status) {
  libusb_config_descriptor* config = nullptr;
  const int result = libusb_get_config_descriptor(device, 0, &config);
  if (result < 0) {
    setUsbError(status, "read configuration of " + deviceName(device), result);
    return false;
  }
  bool haveOut = false, haveIn = false;
  if (config->bNumInterfaces > kBrickInterface && config->interface[kBrickInterface].num_altsetting > 0) {
    const libusb_interface_descriptor& setting = config->interface[kBrickInterface].altsetting[0];
    for (int i = 0; i < setting.bNumEndpoints; ++i) {
      const libusb_endpoint_descriptor& endpoint = setting.endpoint[i];
      if ((endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK) continue;
      const bool isIn = (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN;
      if (isIn && !haveIn) {
        endpoints.in = endpoint.bEndpointAddress;
        haveIn = true;
      } else if (!isIn && !haveOut) {
        endpoints.out = endpoint.bEndpointAddress;
        haveOut = true;
      }
    }
  }
  libusb_free_config_descriptor(config);
  if (!haveOut || !haveIn) {
    status.set(kStatusCommunicationFailed,
               "usb: " + deviceName(device) + " has no bulk endpoints on " + kBrickInterfaceName);
    return false;
  }
  return true;
}

struct CloseDevice {
  void operator()(libusb_device_handle* handle) const { libusb_close(handle); }
};
using DeviceHandle = std::unique_ptr<libusb_device_handle, CloseDevice>;

class UsbBrick : public iNXT {
 public:
  // Takes a handle whose brick interface is claimed.
  UsbBrick(std::shared_ptr<UsbContext> context, DeviceHandle handle, BulkEndpoints endpoints)
      : context_(std::move(context)), handle_(std::move(handle)), endpoints_(endpoints) {}
  ~UsbBrick() override { libusb_release_interface(handle_.get(), kBrickInterface); }
  UsbBrick(const UsbBrick&) = delete;
  UsbBrick& operator=(const UsbBrick&) = delete;

  std::uint32_t sendDirectCommand(bool requireResponse, const std::uint8_t* commandBuffer,
                                  std::uint32_t commandBufferSize, std::uint8_t* responseBuffer,
                                  std::uint32_t responseBufferSize, tStatus& status) override {
    std::vector<std::uint8_t> telegram =
        buildDirectCommandTelegram(requireResponse, commandBuffer, commandBufferSize, status);
    if (telegram.empty()) return 0;

    // No length header on USB: one bulk transfer carries one telegram.
    int transferred = 0;
    int result = libusb_bulk_transfer(handle_.get(), endpoints_.out, telegram.data(),
                                      static_cast<int>(telegram.size()), &transferred, kTransferTimeoutMs);
    if (result < 0) {
      setUsbError(status, "send", result);
      return 0;
    }
    if (transferred != static_cast<int>(telegram.size())) {
      status.set(kStatusCommunicationFailed, "usb: send: only " + std::to_string(transferred) + " of " +
                                                 std::to_string(telegram.size()) + " bytes went out");
      return 0;
    }
    if (!requireResponse) {
      status.setSuccess();
      return 0;
    }

    std::uint8_t reply[kMaxTelegramLength];
    result = libusb_bulk_transfer(handle_.get(), endpoints_.in, reply, sizeof reply, &transferred, kTransferTimeoutMs);
    if (result < 0) {
      setUsbError(status, "read reply", result);
      return 0;
    }
    return copyReplyTelegram(reply, static_cast<std::size_t>(transferred), responseBuffer,
                             responseBufferSize, status);
  }

 private:
  std::shared_ptr<UsbContext> context_;
  DeviceHandle handle_;
  BulkEndpoints endpoints_;
};

class UsbBrickIterator : public iNXTIterator {
 public:
  UsbBrickIterator(std::shared_ptr<UsbContext> context, libusb_device* device)
      : context_(std::move(context)), device_(libusb_ref_device(device)) {}
  ~UsbBrickIterator() override { libusb_unref_device(device_); }
  UsbBrickIterator(const UsbBrickIterator&) = delete;
  UsbBrickIterator& operator=(const UsbBrickIterator&) = delete;

  iNXT* getNXT(tStatus& status) override {
    BulkEndpoints endpoints;
    if (!findBulkEndpoints(device_, endpoints, status)) return nullptr;

    libusb_device_handle* opened = nullptr;
    int result = libusb_open(device_, &opened);
    if (result < 0) {
      setUsbError(status, "open " + deviceName(device_), result);
      return nullptr;
    }
    DeviceHandle handle(opened);
    result = libusb_claim_interface(handle.get(), kBrickInterface);
    if (result < 0) {
      setUsbError(status, "claim " + kBrickInterfaceName + " of " + deviceName(device_), result);
      return nullptr;
    }
    status.setSuccess();
    return new UsbBrick(context_, std::move(handle), endpoints);
  }

 private:
  std::shared_ptr<UsbContext> context_;
  libusb_device* device_;
};

}  // namespace

iNXTIterator* findUsbBrick(tStatus& status) {
  std::shared_ptr<UsbContext> context = UsbContext::create(status);
  if (!context) {
    status.set(kStatusNoBrickFound, status.getText(), status.getSystemError());
    return nullptr;
  }
  libusb_device** devices = nullptr;
  const ssize_t count = libusb_get_device_list(context->get(), &devices);
  if (count < 0) {
    setUsbError(status, "list devices", static_cast<int>(count));
    status.set(kStatusNoBrickFound, status.getText(), status.getSystemError());
    return nullptr;
  }
  iNXTIterator* found = nullptr;
  for (ssize_t i = 0; i < count && found == nullptr; ++i) {
    libusb_device_descriptor descriptor;
    if (libusb_get_device_descriptor(devices[i], &descriptor) == 0 &&
        descriptor.idVendor == kBrickUsbVendorId && descriptor.idProduct == kBrickUsbProductId) {
      found = new UsbBrickIterator(context, devices[i]);
    }
  }
  libusb_free_device_list(devices, 1);
  if (found == nullptr) {
    status.set(kStatusNoBrickFound, "usb: no brick connected");
  } else {
    status.setSuccess();
  }
  return found;
}

}  // namespace nFANTOM100
