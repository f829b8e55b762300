// Finds, opens and drives a brick over USB with libusb.
#include "device_library/usb_brick.h"

#include <libusb.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string.h>

#include "common/poll_timeout.h"
#include "device_library/telegram.h"
#include "device_library/telegram_brick.h"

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

// No length header on USB: one bulk transfer carries one telegram, a reply comes on the IN endpoint.
std::uint32_t exchangeOnHandle(libusb_device_handle* handle, const BulkEndpoints& endpoints,
                               std::vector<std::uint8_t>& telegram, bool requireResponse, std::uint8_t* responseBuffer,
                               std::uint32_t responseBufferSize, tStatus& status) {
  int transferred = 0;
  int result = libusb_bulk_transfer(handle, endpoints.out, telegram.data(), static_cast<int>(telegram.size()),
                                    &transferred, kTransferTimeoutMs);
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
  result = libusb_bulk_transfer(handle, endpoints.in, reply, sizeof reply, &transferred, kTransferTimeoutMs);
  if (result < 0) {
    setUsbError(status, "read reply", result);
    return 0;
  }
  return copyReplyTelegram(reply, static_cast<std::size_t>(transferred), responseBuffer, responseBufferSize, status);
}

// "1-1.4": the bus, then the port numbers from the root hub down.
std::string portPath(libusb_device* device) {
  std::uint8_t ports[8];
  const int count = libusb_get_port_numbers(device, ports, sizeof ports);
  std::string path = std::to_string(libusb_get_bus_number(device));
  for (int i = 0; i < count; ++i) path += (i == 0 ? "-" : ".") + std::to_string(ports[i]);
  return path;
}

// What GET DEVICE INFO gives, on a handle whose interface is claimed; nothing where the brick
// does not answer it.
struct DeviceInfo {
  std::string name;
  std::string address;
};

std::optional<DeviceInfo> readDeviceInfo(libusb_device_handle* handle, const BulkEndpoints& endpoints) {
  std::vector<std::uint8_t> getDeviceInfo = {kCommandTypeSystemReplyWanted, kOpcodeGetDeviceInfo};
  std::uint8_t reply[kMaxTelegramLength];
  tStatus status;
  const std::uint32_t length = exchangeOnHandle(handle, endpoints, getDeviceInfo, true, reply, sizeof reply, status);
  if (status.isFatal() || length < kDeviceInfoMinimumLength) return std::nullopt;
  const char* name = reinterpret_cast<const char*>(reply + kDeviceInfoNameOffset);
  return DeviceInfo{std::string(name, strnlen(name, kDeviceInfoNameLength)),
                    formatBrickAddress(reply + kDeviceInfoAddressOffset)};
}

// The identity of a brick on a handle whose interface is claimed: its serial string, else the
// address its device info gives (read into `info` unless it already was), else its port path.
std::string identityOf(libusb_device* device, libusb_device_handle* handle, const BulkEndpoints& endpoints,
                       std::optional<std::optional<DeviceInfo>>& info) {
  libusb_device_descriptor descriptor;
  if (libusb_get_device_descriptor(device, &descriptor) == 0 && descriptor.iSerialNumber != 0) {
    unsigned char serial[128];
    const int length = libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, serial, sizeof serial);
    if (length > 0) return "usb-serial:" + std::string(reinterpret_cast<char*>(serial), static_cast<std::size_t>(length));
  }
  if (!info) info = readDeviceInfo(handle, endpoints);
  if (*info) return "usb-address:" + (*info)->address;
  return "usb-port:" + portPath(device);
}

struct FreeTransfer {
  void operator()(libusb_transfer* transfer) const { libusb_free_transfer(transfer); }
};
using Transfer = std::unique_ptr<libusb_transfer, FreeTransfer>;

// How a finished bulk OUT transfer went, as the status a caller reads.
void setTransferOutcome(tStatus& status, const libusb_transfer& transfer) {
  switch (transfer.status) {
    case LIBUSB_TRANSFER_COMPLETED:
      if (transfer.actual_length == transfer.length) {
        status.setSuccess();
      } else {
        status.set(kStatusCommunicationFailed, "usb: send: only " + std::to_string(transfer.actual_length) + " of " +
                                                   std::to_string(transfer.length) + " bytes went out");
      }
      return;
    case LIBUSB_TRANSFER_TIMED_OUT:
      return setUsbError(status, "send", LIBUSB_ERROR_TIMEOUT);
    case LIBUSB_TRANSFER_CANCELLED:
      return status.set(kStatusCancelled, "usb: send: cancelled");
    case LIBUSB_TRANSFER_NO_DEVICE:
      return setUsbError(status, "send", LIBUSB_ERROR_NO_DEVICE);
    case LIBUSB_TRANSFER_STALL:
      return setUsbError(status, "send", LIBUSB_ERROR_PIPE);
    default:
      return setUsbError(status, "send", LIBUSB_ERROR_IO);
  }
}

class UsbBrick : public TelegramBrick {
 public:
  // Takes a handle whose brick interface is claimed.
  UsbBrick(std::shared_ptr<UsbContext> context, DeviceHandle handle, BulkEndpoints endpoints)
      : context_(std::move(context)), handle_(std::move(handle)), endpoints_(endpoints),
        transfer_(libusb_alloc_transfer(0)) {}
  ~UsbBrick() override {
    // libusb still owns a submitted transfer: cancel it and let it come back before it is freed.
    if (inFlight_) {
      libusb_cancel_transfer(transfer_.get());
      timeval patience = {1, 0};
      while (!transferDone_ && libusb_handle_events_timeout_completed(context_->get(), &patience, &transferDone_) == 0) {
      }
    }
    libusb_release_interface(handle_.get(), kBrickInterface);
  }
  UsbBrick(const UsbBrick&) = delete;
  UsbBrick& operator=(const UsbBrick&) = delete;

  std::string getIdentity() const override { return identity_; }
  libusb_device_handle* handle() const { return handle_.get(); }
  void setIdentity(std::string identity) { identity_ = std::move(identity); }

  // An unplugged brick shows at the next transfer; between transfers there is nothing to watch.
  bool checkConnection(tStatus&) override { return true; }

  void startDirectCommand(bool requireResponse, const std::uint8_t* commandBuffer, std::uint32_t commandBufferSize,
                          tStatus& status) override {
    if (inFlight_ || !transfer_) {
      status.set(kStatusInvalidArgument, "usb: send: another command is in flight");
      return;
    }
    // A finished bulk transfer is the brick's own acknowledgement: no reply is asked for.
    (void)requireResponse;
    telegram_ = buildDirectCommandTelegram(false, commandBuffer, commandBufferSize, status);
    if (telegram_.empty()) return;
    libusb_fill_bulk_transfer(transfer_.get(), handle_.get(), endpoints_.out, telegram_.data(),
                              static_cast<int>(telegram_.size()), onTransferDone, this, kTransferTimeoutMs);
    transferDone_ = 0;
    const int result = libusb_submit_transfer(transfer_.get());
    if (result < 0) {
      setUsbError(status, "send", result);
      return;
    }
    inFlight_ = true;
    status.setSuccess();
  }

  void getPollDescriptors(std::vector<pollfd>& descriptors, int& timeoutMs) override {
    if (!inFlight_) return;
    if (const libusb_pollfd** watched = libusb_get_pollfds(context_->get())) {
      for (const libusb_pollfd** each = watched; *each != nullptr; ++each) {
        descriptors.push_back({(*each)->fd, (*each)->events, 0});
      }
      libusb_free_pollfds(watched);
    }
    timeval next{};
    if (libusb_get_next_timeout(context_->get(), &next) == 1) {
      common::pollAtMost(timeoutMs, static_cast<int>(next.tv_sec * 1000 + (next.tv_usec + 999) / 1000));
    }
  }

  bool finishDirectCommand(tStatus& status) override {
    if (!inFlight_) return false;
    timeval now = {0, 0};
    libusb_handle_events_timeout_completed(context_->get(), &now, &transferDone_);
    if (!transferDone_) return false;
    inFlight_ = false;
    setTransferOutcome(status, *transfer_);
    if (transfer_->status == LIBUSB_TRANSFER_STALL) clearHalt(status);
    return true;
  }

  void cancelDirectCommand() override {
    if (inFlight_) libusb_cancel_transfer(transfer_.get());
  }

 private:
  // One telegram out and, when wanted, its reply in, each within the transfer time-out.
  std::uint32_t exchange(std::uint8_t commandType, bool requireResponse, const std::uint8_t* commandBuffer,
                         std::uint32_t commandBufferSize, std::uint8_t* responseBuffer,
                         std::uint32_t responseBufferSize, tStatus& status) override {
    std::vector<std::uint8_t> telegram = buildTelegram(commandType, commandBuffer, commandBufferSize, status);
    if (telegram.empty()) return 0;
    return exchangeOnHandle(handle_.get(), endpoints_, telegram, requireResponse, responseBuffer, responseBufferSize,
                            status);
  }

  static void LIBUSB_CALL onTransferDone(libusb_transfer* transfer) {
    static_cast<UsbBrick*>(transfer->user_data)->transferDone_ = 1;
  }

  // A halted endpoint takes nothing until it is cleared; the kernel may take seconds for that.
  void clearHalt(tStatus& status) {
    const int result = libusb_clear_halt(handle_.get(), endpoints_.out);
    if (result < 0) {
      setUsbError(status, "clear the halted endpoint", result);
    } else {
      status.set(kStatusHaltCleared, "usb: send: the endpoint halted and was cleared", LIBUSB_ERROR_PIPE);
    }
  }

  std::shared_ptr<UsbContext> context_;
  DeviceHandle handle_;
  BulkEndpoints endpoints_;
  Transfer transfer_;
  std::vector<std::uint8_t> telegram_;  // the buffer of the transfer in flight
  std::string identity_;
  bool inFlight_ = false;
  int transferDone_ = 0;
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
    auto* brick = new UsbBrick(context_, std::move(handle), endpoints);
    std::optional<std::optional<DeviceInfo>> notReadYet;
    brick->setIdentity(identityOf(device_, brick->handle(), endpoints, notReadYet));
    status.setSuccess();
    return brick;
  }

 private:
  std::shared_ptr<UsbContext> context_;
  libusb_device* device_;
};

// Calls `accept` on each brick on the bus until it takes one. Returns the iterator on it, or null
// with kStatusNoBrickFound and `nothing` as the cause.
template <typename Accept>
iNXTIterator* findUsbBrickWhere(Accept accept, const std::string& nothing, tStatus& status) {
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
    if (libusb_get_device_descriptor(devices[i], &descriptor) == 0 && descriptor.idVendor == kBrickUsbVendorId &&
        descriptor.idProduct == kBrickUsbProductId && accept(devices[i])) {
      found = new UsbBrickIterator(context, devices[i]);
    }
  }
  libusb_free_device_list(devices, 1);
  if (found == nullptr) {
    status.set(kStatusNoBrickFound, nothing);
  } else {
    status.setSuccess();
  }
  return found;
}

// Opens the brick for a moment, claims it and hands the handle to `use`. Returns 0, or the libusb
// error that kept it from being opened or claimed (LIBUSB_ERROR_BUSY: another program holds it).
template <typename Use>
int withClaimedBrick(libusb_device* device, Use use) {
  BulkEndpoints endpoints;
  tStatus ignored;
  if (!findBulkEndpoints(device, endpoints, ignored)) return LIBUSB_ERROR_NOT_SUPPORTED;
  libusb_device_handle* opened = nullptr;
  int result = libusb_open(device, &opened);
  if (result < 0) return result;
  DeviceHandle handle(opened);
  if ((result = libusb_claim_interface(handle.get(), kBrickInterface)) < 0) return result;
  use(handle.get(), endpoints);
  libusb_release_interface(handle.get(), kBrickInterface);
  return 0;
}

// A brick another program holds has no identity that can be read.
std::string identityOf(libusb_device* device) {
  std::string identity;
  withClaimedBrick(device, [&](libusb_device_handle* handle, const BulkEndpoints& endpoints) {
    std::optional<std::optional<DeviceInfo>> notReadYet;
    identity = identityOf(device, handle, endpoints, notReadYet);
  });
  return identity;
}

constexpr std::uint8_t kOpcodeGetBatteryLevel = 0x0B;
constexpr std::size_t kBatteryReplyLength = 4;  // opcode, status, millivolts (2 bytes)

int readBatteryMillivolts(libusb_device_handle* handle, const BulkEndpoints& endpoints) {
  std::vector<std::uint8_t> getBatteryLevel = {kCommandTypeDirectReplyWanted, kOpcodeGetBatteryLevel};
  std::uint8_t reply[kMaxTelegramLength];
  tStatus status;
  const std::uint32_t length = exchangeOnHandle(handle, endpoints, getBatteryLevel, true, reply, sizeof reply, status);
  return status.isNotFatal() && length >= kBatteryReplyLength ? reply[2] | (reply[3] << 8) : -1;
}

tBrickListing listingOf(libusb_device* device) {
  tBrickListing listing;
  listing.where = portPath(device);
  listing.identity = "usb-port:" + listing.where;
  const int result = withClaimedBrick(device, [&](libusb_device_handle* handle, const BulkEndpoints& endpoints) {
    // One GET DEVICE INFO gives the name and, for a brick without a serial, the identity.
    std::optional<std::optional<DeviceInfo>> info = readDeviceInfo(handle, endpoints);
    if (*info) listing.name = (*info)->name;
    listing.identity = identityOf(device, handle, endpoints, info);
    listing.batteryMillivolts = readBatteryMillivolts(handle, endpoints);
  });
  listing.heldElsewhere = result == LIBUSB_ERROR_BUSY;
  return listing;
}

}  // namespace

std::vector<tBrickListing> listUsbBricks(tStatus& status) {
  std::vector<tBrickListing> listings;
  findUsbBrickWhere(
      [&](libusb_device* device) {
        listings.push_back(listingOf(device));
        return false;  // look at every one
      },
      "usb: no brick connected", status);
  if (!listings.empty()) status.setSuccess();
  // In socket order, as a user finds them on the machine.
  std::sort(listings.begin(), listings.end(),
            [](const tBrickListing& a, const tBrickListing& b) { return a.where < b.where; });
  return listings;
}

iNXTIterator* findUsbBrick(tStatus& status) {
  return findUsbBrickWhere([](libusb_device*) { return true; }, "usb: no brick connected", status);
}

iNXTIterator* findUsbBrickWithIdentity(const std::string& identity, tStatus& status) {
  const std::string portPrefix = "usb-port:";
  return findUsbBrickWhere(
      [&](libusb_device* device) {
        if (identity.rfind(portPrefix, 0) == 0) return portPath(device) == identity.substr(portPrefix.size());
        return identityOf(device) == identity;
      },
      "usb: no brick " + identity, status);
}

}  // namespace nFANTOM100
