// Finds, opens and drives a brick over USB with libusb.
#include "device_library/usb_brick.h"

#include <linux/usbdevice_fs.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/poll_timeout.h"
#include "device_library/telegram.h"
#include "device_library/telegram_brick.h"
#include "device_library/usb_node_access.h"
#include "device_library/usb_transport.h"

namespace nFANTOM100 {
namespace usb {
namespace {

const std::string kBrickInterfaceName = "interface " + std::to_string(kBrickInterface);
// The standard feature selector of CLEAR_FEATURE for an endpoint.
constexpr std::uint16_t kFeatureEndpointHalt = 0;
// As long as the kernel gives its own clear (a control request's time-out).
constexpr unsigned kClearHaltTimeoutMs = 5000;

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

}  // namespace

void setUsbError(tStatus& status, const std::string& what, int libusbError) {
  status.set(statusCodeFor(libusbError), "usb: " + what + ": " + libusb_error_name(libusbError),
             libusbError);
}

std::shared_ptr<UsbContext> UsbContext::create(tStatus& status) {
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
  std::shared_ptr<UsbContext> created(new UsbContext(context));
  // libusb watches the bus for all the sessions of a process through one udev monitor, which it
  // closes with the last session and opens again with the next. The first session is kept for the
  // whole run, so the looks' sessions of their own never close and reopen that monitor while a
  // device comes or goes.
  static const std::shared_ptr<UsbContext> kept = created;
  return created;
}

std::string deviceName(libusb_device* device) {
  return "bus " + std::to_string(libusb_get_bus_number(device)) + " device " +
         std::to_string(libusb_get_device_address(device));
}

std::string deviceNode(libusb_device* device) {
  char node[32];
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", libusb_get_bus_number(device),
                libusb_get_device_address(device));
  return node;
}

std::string portPath(libusb_device* device) {
  std::uint8_t ports[8];
  const int count = libusb_get_port_numbers(device, ports, sizeof ports);
  std::string path = std::to_string(libusb_get_bus_number(device));
  for (int i = 0; i < count; ++i) path += (i == 0 ? "-" : ".") + std::to_string(ports[i]);
  return path;
}

bool isBrick(libusb_device* device) {
  libusb_device_descriptor descriptor;
  return libusb_get_device_descriptor(device, &descriptor) == 0 && descriptor.idVendor == kBrickUsbVendorId &&
         descriptor.idProduct == kBrickUsbProductId;
}

DeviceKey keyOf(libusb_device* device) { return {libusb_get_bus_number(device), libusb_get_device_address(device)}; }

// libusb keeps the list up to date from the kernel's events, so this reads no device.
std::set<DeviceKey> bricksPresent(libusb_context* context) {
  std::set<DeviceKey> present;
  libusb_device** devices = nullptr;
  const ssize_t count = libusb_get_device_list(context, &devices);
  for (ssize_t i = 0; i < count; ++i) {
    if (isBrick(devices[i])) present.insert(keyOf(devices[i]));
  }
  if (count >= 0) libusb_free_device_list(devices, 1);
  return present;
}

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

void addPollDescriptors(libusb_context* context, common::WaitList& descriptors, int& timeoutMs) {
  if (const libusb_pollfd** watched = libusb_get_pollfds(context)) {
    for (const libusb_pollfd** each = watched; *each != nullptr; ++each) {
      descriptors.push_back({(*each)->fd, (*each)->events, 0});
    }
    libusb_free_pollfds(watched);
  }
  timeval next{};
  if (libusb_get_next_timeout(context, &next) == 1) {
    common::pollAtMost(timeoutMs, static_cast<int>(next.tv_sec * 1000 + (next.tv_usec + 999) / 1000));
  }
}

void cancelAndWait(libusb_context* context, libusb_transfer* transfer, int& done) {
  libusb_cancel_transfer(transfer);
  timeval patience = {1, 0};
  while (!done && libusb_handle_events_timeout_completed(context, &patience, &done) == 0) {
  }
}

int openAndClaim(libusb_device* device, DeviceHandle& handle, BulkEndpoints& endpoints, tStatus& status) {
  if (!findBulkEndpoints(device, endpoints, status)) return LIBUSB_ERROR_NOT_SUPPORTED;
  libusb_device_handle* opened = nullptr;
  int result = libusb_open(device, &opened);
  if (result == LIBUSB_ERROR_ACCESS) {
    // The node, and whether the udev rule gave it to the seat: what the user can do differs.
    setUsbError(status, "open " + deviceNode(device), result);
    if (usbNodeRule(portPath(device)) == UsbNodeRule::Seat) {
      status.set(kStatusNoSeat, status.getText(), status.getSystemError());
    }
    return result;
  }
  if (result < 0) {
    setUsbError(status, "open " + deviceName(device), result);
    return result;
  }
  DeviceHandle claimed(opened);
  result = libusb_claim_interface(claimed.get(), kBrickInterface);
  if (result < 0) {
    setUsbError(status, "claim " + kBrickInterfaceName + " of " + deviceName(device), result);
    return result;
  }
  handle = std::move(claimed);
  status.setSuccess();
  return 0;
}

std::uint8_t serialStringIndex(libusb_device* device) {
  libusb_device_descriptor descriptor;
  return libusb_get_device_descriptor(device, &descriptor) == 0 ? descriptor.iSerialNumber : 0;
}

// The kernel names a device's sysfs folder by its port path, and keeps the serial string it read
// at enumeration there: reading it sends nothing to the device.
std::optional<std::string> sysfsSerial(libusb_device* device) {
  std::ifstream attribute("/sys/bus/usb/devices/" + portPath(device) + "/serial");
  std::string serial;
  if (!std::getline(attribute, serial) || serial.empty()) return std::nullopt;
  return serial;
}

std::string stringFromDescriptor(const std::uint8_t* descriptor, std::size_t length) {
  std::string text;
  length = std::min<std::size_t>(length, descriptor[0]);
  for (std::size_t i = 2; i + 1 < length; i += 2) {
    const unsigned unit = descriptor[i] | (descriptor[i + 1] << 8);
    text += unit < 0x80 ? static_cast<char>(unit) : '?';
  }
  return text;
}

std::optional<DeviceInfo> deviceInfoFromReply(const std::uint8_t* reply, std::size_t length) {
  // From the opcode on, as the constants count it.
  if (!isReplyTo(reply, length, kOpcodeGetDeviceInfo) || length < 1 + kDeviceInfoMinimumLength) return std::nullopt;
  if (reply[1 + 1] != 0) return std::nullopt;  // the brick's status byte: it refused
  const char* name = reinterpret_cast<const char*>(reply + 1 + kDeviceInfoNameOffset);
  return DeviceInfo{std::string(name, strnlen(name, kDeviceInfoNameLength)),
                    formatBrickAddress(reply + 1 + kDeviceInfoAddressOffset)};
}

namespace {

// No length header on USB: one bulk transfer carries one telegram, a reply comes on the IN
// endpoint. Only the reply that names this command's opcode answers it: a late reply to an earlier
// command is dropped, and the read goes on until `replyWithin` has passed, reading again after a
// transfer's own time-out rather than asking again.
std::uint32_t exchangeOnHandle(libusb_device_handle* handle, const BulkEndpoints& endpoints,
                               std::vector<std::uint8_t>& telegram, bool requireResponse, std::uint8_t* responseBuffer,
                               std::uint32_t responseBufferSize, tStatus& status,
                               std::chrono::milliseconds replyWithin = std::chrono::milliseconds(kTransferTimeoutMs)) {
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
  const std::uint8_t opcode = telegram[1];
  const auto deadline = std::chrono::steady_clock::now() + replyWithin;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      setUsbError(status, "read reply", LIBUSB_ERROR_TIMEOUT);
      return 0;
    }
    std::uint8_t reply[kMaxTelegramLength];
    result = libusb_bulk_transfer(handle, endpoints.in, reply, sizeof reply, &transferred,
                                  static_cast<unsigned>(std::min<long long>(left, kTransferTimeoutMs)));
    if (result == LIBUSB_ERROR_TIMEOUT) continue;
    if (result < 0) {
      setUsbError(status, "read reply", result);
      return 0;
    }
    if (isReplyTo(reply, static_cast<std::size_t>(transferred), opcode)) {
      return copyReplyTelegram(reply, static_cast<std::size_t>(transferred), responseBuffer, responseBufferSize,
                               status);
    }
    std::this_thread::sleep_for(kStrayReadPause);  // a stray: not this request's reply
  }
}

// GET DEVICE INFO on a handle whose interface is claimed; nothing where the brick does not answer
// it within the identity's deadline.
std::optional<DeviceInfo> readDeviceInfo(libusb_device_handle* handle, const BulkEndpoints& endpoints) {
  std::vector<std::uint8_t> getDeviceInfo = {kCommandTypeSystemReplyWanted, kOpcodeGetDeviceInfo};
  std::uint8_t reply[kMaxTelegramLength];
  tStatus status;
  const std::uint32_t length = exchangeOnHandle(handle, endpoints, getDeviceInfo, true, reply + 1, sizeof reply - 1,
                                                status, kIdentityReadTimeout);
  if (status.isFatal()) return std::nullopt;
  reply[0] = kCommandTypeReply;  // copied from the opcode on
  return deviceInfoFromReply(reply, length + 1);
}

// The serial string, from sysfs or else over the opened device; nothing for a brick without one.
std::optional<std::string> serialOf(libusb_device* device, libusb_device_handle* handle) {
  const std::uint8_t index = serialStringIndex(device);
  if (index == 0) return std::nullopt;
  if (std::optional<std::string> serial = sysfsSerial(device)) return serial;
  unsigned char serial[128];
  const int length = libusb_get_string_descriptor_ascii(handle, index, serial, sizeof serial);
  if (length <= 0) return std::nullopt;
  return std::string(reinterpret_cast<char*>(serial), static_cast<std::size_t>(length));
}

// The identity of a brick on a handle whose interface is claimed: its serial, else the address its
// device info gives (read into `info` unless it already was), else its port path.
tBrickIdentity identityOf(libusb_device* device, libusb_device_handle* handle, const BulkEndpoints& endpoints,
                          std::optional<std::optional<DeviceInfo>>& info) {
  tUsbIdentityReads reads;
  reads.portPath = portPath(device);
  reads.serial = serialOf(device, handle);
  if (!reads.serial) {
    if (!info) info = readDeviceInfo(handle, endpoints);
    if (*info) reads.reportedAddress = (*info)->address;
  }
  return identifyUsbBrick(reads);
}

// The libusb error a transfer that did not complete stands for.
int errorOf(libusb_transfer_status status) {
  switch (status) {
    case LIBUSB_TRANSFER_TIMED_OUT:
      return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_NO_DEVICE:
      return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_STALL:
      return LIBUSB_ERROR_PIPE;
    default:
      return LIBUSB_ERROR_IO;
  }
}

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
    case LIBUSB_TRANSFER_CANCELLED:
      return status.set(kStatusCancelled, "usb: send: cancelled");
    default:
      return setUsbError(status, "send", errorOf(transfer.status));
  }
}

// libusb polls each device it holds open on the descriptor it opened the device's usbfs node
// with: the ones among its poll descriptors on that node's inode are this device's.
std::vector<int> usbfsDescriptorsOf(libusb_context* context, libusb_device* device) {
  std::vector<int> found;
  struct stat node {};
  if (stat(deviceNode(device).c_str(), &node) != 0) return found;
  std::vector<pollfd> watched;
  int ignored = -1;
  addPollDescriptors(context, watched, ignored);
  for (const pollfd& each : watched) {
    struct stat opened {};
    if (fstat(each.fd, &opened) == 0 && opened.st_dev == node.st_dev && opened.st_ino == node.st_ino) {
      found.push_back(each.fd);
    }
  }
  return found;
}

class UsbBrick : public TelegramBrick {
 public:
  // Takes a handle whose brick interface is claimed.
  UsbBrick(std::shared_ptr<UsbContext> context, DeviceHandle handle, BulkEndpoints endpoints, tBrickIdentity identity)
      : context_(std::move(context)), handle_(std::move(handle)), endpoints_(endpoints),
        transfer_(libusb_alloc_transfer(0)), clearTransfer_(libusb_alloc_transfer(0)), identity_(std::move(identity)),
        presentWhenLastWorking_(bricksPresent(context_->get())) {
    // libusb runs the callback inside the event handling of this session, on the key loop's thread.
    watchingHotplug_ = libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) &&
                       libusb_hotplug_register_callback(context_->get(), LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                                                        LIBUSB_HOTPLUG_NO_FLAGS, kBrickUsbVendorId, kBrickUsbProductId,
                                                        LIBUSB_HOTPLUG_MATCH_ANY, onDeviceLeft, this,
                                                        &hotplug_) == LIBUSB_SUCCESS;
  }
  ~UsbBrick() override {
    if (watchingHotplug_) libusb_hotplug_deregister_callback(context_->get(), hotplug_);
    if (clearing_) {
      cancelAndWait(context_->get(), clearTransfer_.get(), clearDone_);
    } else if (inFlight_) {
      cancelAndWait(context_->get(), transfer_.get(), transferDone_);
    }
    libusb_release_interface(handle_.get(), kBrickInterface);
  }
  UsbBrick(const UsbBrick&) = delete;
  UsbBrick& operator=(const UsbBrick&) = delete;

  std::string getIdentity() const override { return identity_.text(); }

  // The bricks there when this one last worked are the ones the look leaves alone.
  iNXTLook* createLook(tStatus& status) const override {
    status.setSuccess();
    return makeUsbLook(identity_, presentWhenLastWorking_);
  }

  // Between transfers an unplug shows on libusb's descriptors: a hotplug event, or usbfs's own
  // report on the device's descriptor. Only when they fired is the handle itself asked.
  bool checkConnection(tStatus& status) override {
    if (!unplugged_ && descriptorsFired()) {
      timeval now = {0, 0};
      libusb_handle_events_timeout_completed(context_->get(), &now, nullptr);
      if (!unplugged_) unplugged_ = handleGone();
    }
    if (!unplugged_) return true;
    setLeftTheBus(status);
    return false;
  }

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
    if (result == LIBUSB_ERROR_NO_DEVICE) {
      unplugged_ = true;
      setLeftTheBus(status);
      return;
    }
    if (result < 0) {
      setUsbError(status, "send", result);
      return;
    }
    inFlight_ = true;
    status.setSuccess();
  }

  // Always, so that an unplug wakes the key loop; with nothing in flight they stay quiet. An
  // unplug that libusb already reported while it finished the last transfer fires nothing more:
  // the wait then ends at once, so that checkConnection tells of it.
  void getPollDescriptors(common::WaitList& descriptors, int& timeoutMs) override {
    addPollDescriptors(context_->get(), descriptors, timeoutMs);
    if (unplugged_ && !inFlight_) timeoutMs = 0;
  }

  // A frame that halted the endpoint stays in flight while the halt is cleared: the clear is
  // polled as the frame was, so the keys are read meanwhile.
  bool finishDirectCommand(tStatus& status) override {
    if (!inFlight_) return false;
    timeval now = {0, 0};
    libusb_handle_events_timeout_completed(context_->get(), &now, clearing_ ? &clearDone_ : &transferDone_);
    if (clearing_) {
      if (!clearDone_) return false;
      clearing_ = false;
      clearFinished(status);
    } else {
      if (!transferDone_) return false;
      if (transfer_->status != LIBUSB_TRANSFER_STALL) {
        setTransferOutcome(status, *transfer_);
      } else if (startClear(status)) {
        return false;  // in flight until cleared
      }
    }
    inFlight_ = false;
    // A transfer cut off by the unplug may end in a transfer error: the loss is its cause.
    if (status.isFatal() && status.getCode() != kStatusCancelled && status.getCode() != kStatusHaltCleared &&
        (unplugged_ || handleGone())) {
      unplugged_ = true;
      setLeftTheBus(status);
    }
    if (transfer_->status == LIBUSB_TRANSFER_COMPLETED) seenWorking();
    return true;
  }

  // A clear under way is left to finish (the kernel gives a control request at most 5 s): cut
  // off, it would leave the endpoint's state unknown. What was asked for goes right after it.
  void cancelDirectCommand() override {
    if (inFlight_ && !clearing_) libusb_cancel_transfer(transfer_.get());
  }

 private:
  // One telegram out and, when wanted, its reply in, each within the transfer time-out.
  std::uint32_t exchange(std::uint8_t commandType, bool requireResponse, const std::uint8_t* commandBuffer,
                         std::uint32_t commandBufferSize, std::uint8_t* responseBuffer,
                         std::uint32_t responseBufferSize, tStatus& status) override {
    std::vector<std::uint8_t> telegram = buildTelegram(commandType, commandBuffer, commandBufferSize, status);
    if (telegram.empty()) return 0;
    const std::uint32_t copied = exchangeOnHandle(handle_.get(), endpoints_, telegram, requireResponse, responseBuffer,
                                                  responseBufferSize, status);
    if (status.isNotFatal()) seenWorking();
    return copied;
  }

  // The brick just finished a transfer: whatever is on the bus now came before it was lost.
  void seenWorking() { presentWhenLastWorking_ = bricksPresent(context_->get()); }

  static void LIBUSB_CALL onTransferDone(libusb_transfer* transfer) {
    static_cast<UsbBrick*>(transfer->user_data)->transferDone_ = 1;
  }

  static void LIBUSB_CALL onClearDone(libusb_transfer* transfer) {
    static_cast<UsbBrick*>(transfer->user_data)->clearDone_ = 1;
  }

  static int LIBUSB_CALL onDeviceLeft(libusb_context*, libusb_device* device, libusb_hotplug_event, void* self) {
    UsbBrick& brick = *static_cast<UsbBrick*>(self);
    if (device == libusb_get_device(brick.handle_.get())) brick.unplugged_ = true;
    return 0;  // stay registered
  }

  // Whether any of libusb's descriptors has something to report, without waiting.
  bool descriptorsFired() const {
    std::vector<pollfd> watched;
    int ignored = -1;
    addPollDescriptors(context_->get(), watched, ignored);
    return poll(watched.data(), watched.size(), 0) > 0;
  }

  // usbfs answers every request on the descriptor of a device that is gone with ENODEV; this one
  // sends nothing to the device.
  bool handleGone() const {
    return libusb_kernel_driver_active(handle_.get(), kBrickInterface) == LIBUSB_ERROR_NO_DEVICE;
  }

  void setLeftTheBus(tStatus& status) const {
    setUsbError(status, deviceName(libusb_get_device(handle_.get())) + " left the bus", LIBUSB_ERROR_NO_DEVICE);
  }

  // A halted endpoint takes nothing until it is cleared, which the device may take seconds over.
  // The kernel's own clear (libusb_clear_halt) holds the device's lock, and so the key loop, for
  // all of that; the same request goes as a control transfer instead, polled with the frames.
  // Returns whether it is under way. Where this handle's usbfs descriptor is not known, the host's
  // data toggle could not be reset after it: then the kernel clears it, blocking, and the outcome
  // is in `status`.
  bool startClear(tStatus& status) {
    if (!clearTransfer_ || usbfsDescriptorsOf(context_->get(), libusb_get_device(handle_.get())).empty()) {
      clearBlocking(status);
      return false;
    }
    libusb_fill_control_setup(clearSetup_, LIBUSB_ENDPOINT_OUT | LIBUSB_REQUEST_TYPE_STANDARD | LIBUSB_RECIPIENT_ENDPOINT,
                              LIBUSB_REQUEST_CLEAR_FEATURE, kFeatureEndpointHalt, endpoints_.out, 0);
    libusb_fill_control_transfer(clearTransfer_.get(), handle_.get(), clearSetup_, onClearDone, this,
                                 kClearHaltTimeoutMs);
    clearDone_ = 0;
    const int result = libusb_submit_transfer(clearTransfer_.get());
    if (result < 0) {
      if (result == LIBUSB_ERROR_NO_DEVICE) unplugged_ = true;
      setUsbError(status, "clear the halted endpoint", result);
      return false;
    }
    clearing_ = true;
    return true;
  }

  // The device cleared its halt and starts again from DATA0: so does the host, as the kernel's own
  // clear does (USBDEVFS_RESETEP), or the next frame could be taken for a repeat and dropped.
  void clearFinished(tStatus& status) {
    if (clearTransfer_->status != LIBUSB_TRANSFER_COMPLETED) {
      return setUsbError(status, "clear the halted endpoint", errorOf(clearTransfer_->status));
    }
    unsigned int endpoint = endpoints_.out;
    int error = ENODEV;
    for (int descriptor : usbfsDescriptorsOf(context_->get(), libusb_get_device(handle_.get()))) {
      if (ioctl(descriptor, USBDEVFS_RESETEP, &endpoint) == 0) return setHaltCleared(status);
      error = errno;  // another descriptor on the same device: not the one that claimed it
    }
    status.set(kStatusCommunicationFailed,
               std::string("usb: reset the cleared endpoint's data toggle: ") + strerror(error), error);
  }

  void clearBlocking(tStatus& status) {
    const int result = libusb_clear_halt(handle_.get(), endpoints_.out);
    if (result < 0) return setUsbError(status, "clear the halted endpoint", result);
    setHaltCleared(status);
  }

  static void setHaltCleared(tStatus& status) {
    status.set(kStatusHaltCleared, "usb: send: the endpoint halted and was cleared", LIBUSB_ERROR_PIPE);
  }

  std::shared_ptr<UsbContext> context_;
  DeviceHandle handle_;
  BulkEndpoints endpoints_;
  Transfer transfer_;
  Transfer clearTransfer_;  // CLEAR_FEATURE(ENDPOINT_HALT) after a frame halted the endpoint
  unsigned char clearSetup_[LIBUSB_CONTROL_SETUP_SIZE] = {};
  std::vector<std::uint8_t> telegram_;  // the buffer of the transfer in flight
  tBrickIdentity identity_;
  std::set<DeviceKey> presentWhenLastWorking_;
  bool inFlight_ = false;  // a frame, or the clear of the halt it met
  int transferDone_ = 0;
  bool clearing_ = false;
  int clearDone_ = 0;
  libusb_hotplug_callback_handle hotplug_ = 0;
  bool watchingHotplug_ = false;
  bool unplugged_ = false;
};

class UsbBrickIterator : public iNXTIterator {
 public:
  UsbBrickIterator(std::shared_ptr<UsbContext> context, libusb_device* device)
      : context_(std::move(context)), device_(libusb_ref_device(device)) {}

  std::string getWhere() const override { return "usb " + portPath(device_); }
  std::vector<std::string> getOthersSeen() const override { return othersSeen_; }
  void setOthersSeen(std::vector<std::string> others) { othersSeen_ = std::move(others); }
  ~UsbBrickIterator() override { libusb_unref_device(device_); }
  UsbBrickIterator(const UsbBrickIterator&) = delete;
  UsbBrickIterator& operator=(const UsbBrickIterator&) = delete;

  iNXT* getNXT(tStatus& status) override {
    DeviceHandle handle;
    BulkEndpoints endpoints;
    if (openAndClaim(device_, handle, endpoints, status) < 0) return nullptr;
    std::optional<std::optional<DeviceInfo>> notReadYet;
    tBrickIdentity identity = identityOf(device_, handle.get(), endpoints, notReadYet);
    status.setSuccess();
    return makeUsbBrick(context_, std::move(handle), endpoints, std::move(identity));
  }

 private:
  std::shared_ptr<UsbContext> context_;
  libusb_device* device_;
  std::vector<std::string> othersSeen_;
};

// Stands on a brick a look already opened.
class OpenBrickIterator : public iNXTIterator {
 public:
  explicit OpenBrickIterator(iNXT* brick) : brick_(brick) {}
  ~OpenBrickIterator() override {
    if (brick_ != nullptr) iNXT::destroyNXT(brick_);
  }
  OpenBrickIterator(const OpenBrickIterator&) = delete;
  OpenBrickIterator& operator=(const OpenBrickIterator&) = delete;

  iNXT* getNXT(tStatus& status) override {
    if (brick_ == nullptr) {
      status.set(kStatusNoBrickFound, "usb: the brick was opened already");
      return nullptr;
    }
    status.setSuccess();
    return std::exchange(brick_, nullptr);
  }

 private:
  iNXT* brick_;
};

// Calls `accept` on each brick on the bus until it takes one. Returns the iterator on it, or null
// with kStatusNoBrickFound and `nothing` as the cause.
// The first brick `accept` takes; with `othersSeen`, the place of every other brick on the bus too.
template <typename Accept>
iNXTIterator* findUsbBrickWhere(Accept accept, const std::string& nothing, tStatus& status,
                                std::vector<std::string>* othersSeen = nullptr) {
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
  UsbBrickIterator* found = nullptr;
  std::vector<std::string> others;
  for (ssize_t i = 0; i < count && (found == nullptr || othersSeen != nullptr); ++i) {
    if (!isBrick(devices[i])) continue;
    if (found == nullptr && accept(devices[i])) {
      found = new UsbBrickIterator(context, devices[i]);
    } else {
      others.push_back("usb " + portPath(devices[i]));
    }
  }
  libusb_free_device_list(devices, 1);
  if (found != nullptr && othersSeen != nullptr) found->setOthersSeen(std::move(others));
  if (found == nullptr) {
    status.set(kStatusNoBrickFound, nothing);
  } else {
    status.setSuccess();
  }
  return found;
}

constexpr std::uint8_t kOpcodeGetBatteryLevel = 0x0B;
constexpr std::size_t kBatteryReplyLength = 4;  // opcode, status, millivolts (2 bytes)

int readBatteryMillivolts(libusb_device_handle* handle, const BulkEndpoints& endpoints) {
  std::vector<std::uint8_t> getBatteryLevel = {kCommandTypeDirectReplyWanted, kOpcodeGetBatteryLevel};
  std::uint8_t reply[kMaxTelegramLength];
  tStatus status;
  const std::uint32_t length = exchangeOnHandle(handle, endpoints, getBatteryLevel, true, reply, sizeof reply, status,
                                                kIdentityReadTimeout);
  return status.isNotFatal() && length >= kBatteryReplyLength ? reply[2] | (reply[3] << 8) : -1;
}

// Opened for a moment, where it can be, to read its name, battery and identity.
tBrickListing listingOf(libusb_device* device) {
  tBrickListing listing;
  listing.where = portPath(device);
  tUsbIdentityReads reads;
  reads.portPath = listing.where;
  DeviceHandle handle;
  BulkEndpoints endpoints;
  tStatus ignored;
  const int result = openAndClaim(device, handle, endpoints, ignored);
  if (result == 0) {
    // One GET DEVICE INFO gives the name and, for a brick without a serial, the identity.
    std::optional<std::optional<DeviceInfo>> info = readDeviceInfo(handle.get(), endpoints);
    if (*info) listing.name = (*info)->name;
    reads.serial = serialOf(device, handle.get());
    if (!reads.serial && *info) reads.reportedAddress = (*info)->address;
    listing.batteryMillivolts = readBatteryMillivolts(handle.get(), endpoints);
    libusb_release_interface(handle.get(), kBrickInterface);
  } else if (serialStringIndex(device) != 0) {
    reads.serial = sysfsSerial(device);  // a brick another program holds still says who it is
  }
  reads.opened = result != LIBUSB_ERROR_ACCESS;
  listing.identity = identifyUsbBrick(reads).text();
  listing.heldElsewhere = result == LIBUSB_ERROR_BUSY;
  listing.accessDenied = result == LIBUSB_ERROR_ACCESS;
  return listing;
}

}  // namespace

iNXT* makeUsbBrick(std::shared_ptr<UsbContext> context, DeviceHandle handle, BulkEndpoints endpoints,
                   tBrickIdentity identity) {
  return new UsbBrick(std::move(context), std::move(handle), endpoints, std::move(identity));
}

}  // namespace usb

std::vector<tBrickListing> listUsbBricks(tStatus& status) {
  std::vector<tBrickListing> listings;
  usb::findUsbBrickWhere(
      [&](libusb_device* device) {
        listings.push_back(usb::listingOf(device));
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
  std::vector<std::string> othersSeen;
  return usb::findUsbBrickWhere([](libusb_device*) { return true; }, "usb: no brick connected", status, &othersSeen);
}

// By the rules of a look for a lost brick: no other brick is claimed or sent anything.
iNXTIterator* findUsbBrickWithIdentity(const std::string& identity, tStatus& status) {
  std::unique_ptr<iNXTLook, void (*)(iNXTLook*)> look(usb::makeUsbLook(tBrickIdentity::fromText(identity), {}),
                                                     iNXT::destroyNXTLook);
  iNXT* brick = usb::lookUntilSettled(*look, status);
  if (brick == nullptr) {
    status.set(kStatusNoBrickFound, "usb: no brick " + identity);
    return nullptr;
  }
  status.setSuccess();
  return new usb::OpenBrickIterator(brick);
}

}  // namespace nFANTOM100
