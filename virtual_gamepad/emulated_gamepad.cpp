// The emulated gamepad on umockdev: its sysfs entries, its evdev ioctls, its events on a FIFO.
#include "virtual_gamepad/emulated_gamepad.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <umockdev.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "virtual_brick/emulated_usb_brick.h"
#include "virtual_brick/thread_handoff.h"
#include "virtual_brick/umockdev_record.h"

namespace emulated_gamepad {
namespace {

// Emulates an evdev gamepad by joining three channels: sysfs records that announce it, a FIFO that
// carries its input records, and an ioctl handler that answers queries and grabs. plugIn() sets up
// the handler and FIFO before it adds the sysfs records, and unplug() takes all three down. Events
// sent by the owner first change the axis and button state, then go into the FIFO, so a query
// answers with state at least as new as the records read. That state and the grab are shared with
// umockdev's thread under mutex_; the FIFO descriptor is used only on the owner's side.
constexpr const char* kUsbHostPath = "/devices/pci0000:00/0000:00:14.0/usb1/";
constexpr int kInputMajor = 13;
// The node's minor is this plus the pad's number: event5 gets 69.
constexpr int kFirstEventMinor = 64;
constexpr int kEvdevVersion = 0x010001;
// Records in one write: at most PIPE_BUF bytes, so that a write is never split.
constexpr std::size_t kRecordsAWrite = PIPE_BUF / sizeof(input_event);

// The mask keeps the text to four digits, as sysfs shows ids: 0x46d gives "046d".
std::string hex4(int value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value & 0xFFFF);
  return text;
}

// Bits are numbered from the low end of byte 0, as evdev's bitmaps are on a little-endian machine:
// BTN_SOUTH, 304, is bit 0 of byte 38. A bit past the end is dropped, because the caller's buffer
// sets the length and may be too short for it.
void setBit(std::vector<std::uint8_t>& bits, unsigned bit) {
  if (bit / 8 < bits.size()) bits[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
}

}  // namespace

GamepadDescription padWithSignedAxes(int number, const std::string& name) {
  GamepadDescription pad;
  pad.number = number;
  pad.name = name;
  pad.axes = {{ABS_X, -32768, 32767, 128, 0}, {ABS_Y, -32768, 32767, 128, 0}, {ABS_HAT0X, -1, 1, 0, 0},
              {ABS_HAT0Y, -1, 1, 0, 0}};
  pad.buttons = {BTN_SOUTH, BTN_EAST, BTN_START, BTN_DPAD_UP, BTN_DPAD_DOWN, BTN_DPAD_LEFT, BTN_DPAD_RIGHT};
  return pad;
}

GamepadDescription padWithByteAxes(int number, const std::string& name) {
  GamepadDescription pad;
  pad.number = number;
  pad.name = name;
  pad.phys = "usb-0000:00:14.0-4/input0";
  pad.usbPort = "1-4";
  pad.vendor = 0x046d;
  pad.product = 0xc215;
  // Unlike the signed axes, which rest at 0, these rest at 128, the middle of 0 to 255.
  pad.axes = {{ABS_X, 0, 255, 15, 128}, {ABS_Y, 0, 255, 15, 128}};
  pad.buttons = {BTN_TRIGGER, BTN_THUMB, BTN_START};
  return pad;
}

EmulatedGamepad::EmulatedGamepad(GamepadDescription description)
    : description_(std::move(description)), testbed_(emulated_brick::sharedTestbed()) {
  // axes_ holds the live values, which apply() changes; description_ keeps the starting ones.
  for (const AxisDescription& axis : description_.axes) axes_[axis.code] = axis;
}

EmulatedGamepad::~EmulatedGamepad() {
  // Unplugging detaches the node from the handler before the reference to the handler is dropped
  // below.
  unplug();
  for (const std::string& link : links_) unlink(link.c_str());
  if (handler_ != nullptr) {
    emulated_brick::takeOver(this);  // umockdev's worker thread is done with this pad
    g_object_unref(handler_);
  }
}

std::string EmulatedGamepad::path() const { return "/dev/input/event" + std::to_string(description_.number); }

// Pad 5 on port "1-4" gives /sys/devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.0/input/input5.
std::string EmulatedGamepad::parentSysPath() const {
  return std::string("/sys") + kUsbHostPath + description_.usbPort + "/" + description_.usbPort +
         ":1.0/input/input" + std::to_string(description_.number);
}

std::string EmulatedGamepad::sysPath() const { return parentSysPath() + "/event" + std::to_string(description_.number); }

// The node's real place below the testbed's root directory, for file calls made here; path() is
// the name a program under the emulation uses. The root comes back as a newly allocated string,
// hence the copy before it is freed.
std::string EmulatedGamepad::nodeInTestbed() const {
  gchar* root = umockdev_testbed_get_root_dir(testbed_.get());
  const std::string node = std::string(root) + path();
  g_free(root);
  return node;
}

bool EmulatedGamepad::plugIn(std::string& error) {
  const GamepadDescription& d = description_;
  const std::string minor = std::to_string(kFirstEventMinor + d.number);
  // The port keeps only what follows the dash: "1-4" gives "pci-0000:00:14.0-usb-0:4:1.0".
  const std::string port = "pci-0000:00:14.0-usb-0:" + d.usbPort.substr(d.usbPort.find('-') + 1) + ":1.0";
  // The handler outlives an unplug and is reused by the next plugIn(). Connecting the signals
  // again would run each callback twice per ioctl.
  if (handler_ == nullptr) {
    handler_ = umockdev_ioctl_base_new();
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(handleIoctl), this);
    g_signal_connect(handler_, "client-vanished", G_CALLBACK(onClientVanished), this);
  }
  // The node is ready, ioctls and all, before the device is announced: a program that opens it on
  // the announcement finds it working. It is a FIFO, not umockdev's pty (whose buffer splits
  // records under a burst), so records reach the reader whole, as the kernel delivers them.
  emulated_brick::handOver(this);  // to umockdev's worker thread, which answers the ioctls
  GError* gerror = nullptr;
  if (!umockdev_testbed_attach_ioctl(testbed_.get(), path().c_str(), handler_, &gerror)) {
    error = gerror->message;
    g_error_free(gerror);
    return false;
  }
  // Remembered for unplug(), which detaches this name; empty means that nothing is attached.
  attachedNode_ = path();
  const std::string node = nodeInTestbed();
  g_mkdir_with_parents(node.substr(0, node.rfind('/')).c_str(), 0755);
  // mkfifo fails when the name exists, so a leftover node goes first. The chmod is needed because
  // the umask may take bits off the mode given to mkfifo.
  unlink(node.c_str());
  if (mkfifo(node.c_str(), 0666) != 0 || chmod(node.c_str(), 0666) != 0) {
    error = "cannot make the pad's node: " + std::string(strerror(errno));
    return false;
  }
  // Read-write, because a non-blocking open for writing alone fails while a FIFO has no reader.
  // Holding a read end too means that writes do not break when the program closes its side, and
  // the reader sees no hang-up until this descriptor is closed.
  fifo_ = open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fifo_ < 0) {
    error = "cannot open the pad's node: " + std::string(strerror(errno));
    return false;
  }
  // The input device with the pad's name and ids first, then its event node (no "N:" line: the
  // node is the FIFO above). umockdev announces each ("add") as it adds it, so the node's
  // announcement comes when the names it points to are there.
  const std::string parent = "P: " + parentSysPath().substr(4) + "\n" +
                             "E: SUBSYSTEM=input\n"
                             "E: PRODUCT=3/" + hex4(d.vendor) + "/" + hex4(d.product) + "/" + hex4(d.version) + "\n" +
                             "E: NAME=\"" + emulated_brick::recordAttributeValue(d.name) + "\"\n" +
                             "A: name=" + emulated_brick::recordAttributeValue(d.name) + "\\n\n" +
                             "A: phys=" + d.phys + "\\n\n" +
                             "A: uniq=" + d.uniq + "\\n\n" +
                             "A: id/bustype=0003\\n\n"
                             "A: id/vendor=" + hex4(d.vendor) + "\\n\n" +
                             "A: id/product=" + hex4(d.product) + "\\n\n" +
                             "A: id/version=" + hex4(d.version) + "\\n\n";
  // Dropping the first four characters removes "/sys", since a record's "P:" path starts at
  // /devices.
  const std::string eventNode = "P: " + sysPath().substr(4) + "\n" +
                                "E: SUBSYSTEM=input\n"
                                "E: DEVNAME=/dev/input/event" + std::to_string(d.number) + "\n" +
                                "E: MAJOR=" + std::to_string(kInputMajor) + "\n" +
                                "E: MINOR=" + minor + "\n" +
                                "E: ID_INPUT=1\n" +
                                (d.joystick ? "E: ID_INPUT_JOYSTICK=1\n" : "E: ID_INPUT_KEYBOARD=1\n") +
                                "E: ID_PATH=" + port + "\n" +
                                "A: dev=" + std::to_string(kInputMajor) + ":" + minor + "\\n\n";
  // The parent must be added first, as the event node's path lies inside it.
  for (const std::string* text : {&parent, &eventNode}) {
    if (!umockdev_testbed_add_from_string(testbed_.get(), text->c_str(), &gerror)) {
      error = gerror->message;
      g_error_free(gerror);
      return false;
    }
  }
  plugged_ = true;
  return true;
}

void EmulatedGamepad::unplug() {
  if (!plugged_) return;
  plugged_ = false;
  // The reader sees the hang-up as a kernel's removed device shows it, then the removal.
  if (fifo_ >= 0) close(fifo_);
  fifo_ = -1;
  unlink(nodeInTestbed().c_str());
  // The uevent goes out while the device still has its sysfs entry; the entries are then removed,
  // child before parent.
  umockdev_testbed_uevent(testbed_.get(), sysPath().c_str(), "remove");
  umockdev_testbed_remove_device(testbed_.get(), sysPath().c_str());
  umockdev_testbed_remove_device(testbed_.get(), parentSysPath().c_str());
  if (!attachedNode_.empty()) {
    umockdev_testbed_detach_ioctl(testbed_.get(), attachedNode_.c_str(), nullptr);
    attachedNode_.clear();
  }
  // Only the grab needs the lock here, since umockdev's thread reads and changes it too. Clearing
  // it lets a pad that is plugged in again start ungrabbed.
  std::lock_guard<std::mutex> lock(mutex_);
  grabbed_ = false;
  grabber_ = nullptr;
}

bool EmulatedGamepad::replug(int newNumber, std::string& error) {
  // The number may change only between the two calls: every path is built from it, and unplug()
  // must still find the old ones. Axis values, held buttons and a set grab error carry over to the
  // new device.
  unplug();
  description_.number = newNumber;
  return plugIn(error);
}

void EmulatedGamepad::addLink(const std::string& linkPath) {
  gchar* root = umockdev_testbed_get_root_dir(testbed_.get());
  const std::string link = std::string(root) + linkPath;
  g_free(root);
  const std::string folder = link.substr(0, link.rfind('/'));
  g_mkdir_with_parents(folder.c_str(), 0755);
  unlink(link.c_str());
  // The target is the node's path at this moment, and a later replug() does not rewrite it. Only
  // links actually made are recorded for the destructor to remove.
  if (symlink(nodeInTestbed().c_str(), link.c_str()) == 0) links_.push_back(link);
}

// This affects later opens only: descriptors already open, fifo_ among them, keep working.
void EmulatedGamepad::setAccessible(bool accessible) { chmod(nodeInTestbed().c_str(), accessible ? 0666 : 0); }

void EmulatedGamepad::setGrabError(int errorNumber) {
  std::lock_guard<std::mutex> lock(mutex_);
  // 0 lets grabs succeed again; releasing a grab is not affected by this value.
  grabError_ = errorNumber;
}

bool EmulatedGamepad::grabbed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return grabbed_;
}

bool EmulatedGamepad::waitForGrab(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The state is tested before the clock, so a timeout of zero still checks once.
  while (!grabbed()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool EmulatedGamepad::waitUntilRead(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int unread = 0;
    // FIONREAD on our own end counts the bytes still in the FIFO, so true means that the program
    // has taken them, not that it has acted on them. A pad without an open FIFO also counts as
    // read.
    if (fifo_ < 0 || ioctl(fifo_, FIONREAD, &unread) < 0 || unread == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Callers hold mutex_. An axis the pad lacks changes nothing here, though sendFrames() still
// writes its record. For keys any value but 0 means held, so an autorepeat (2) leaves the button
// pressed.
void EmulatedGamepad::apply(const Event& event) {
  if (event.type == EV_ABS) {
    auto axis = axes_.find(event.code);
    if (axis != axes_.end()) axis->second.value = event.value;
  } else if (event.type == EV_KEY) {
    if (event.value != 0) {
      pressed_.insert(event.code);
    } else {
      pressed_.erase(event.code);
    }
  }
}

void EmulatedGamepad::send(const std::vector<Event>& events) { sendFrames({events}); }

void EmulatedGamepad::sendFrames(const std::vector<std::vector<Event>>& frames) {
  std::vector<Event> records;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::vector<Event>& frame : frames) {
      for (const Event& event : frame) {
        apply(event);
        records.push_back(event);
      }
      // Each frame ends with its own report: a press and a release sent as two frames become four
      // records. An empty frame still produces a report.
      records.push_back({EV_SYN, SYN_REPORT, 0});
    }
  }
  // Written after the lock is released: write() may wait for the reader, and the reader may itself
  // be waiting for an ioctl answer that needs mutex_.
  write(records);
}

void EmulatedGamepad::dropEvents(const std::vector<Event>& changes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Event& change : changes) apply(change);
  }
  // The changes themselves are not sent. SYN_DROPPED tells the reader that events were lost, so it
  // must query the state again, and the answers already include the changes applied above.
  write({{EV_SYN, SYN_DROPPED, 0}, {EV_SYN, SYN_REPORT, 0}});
}

void EmulatedGamepad::write(const std::vector<Event>& records) {
  std::vector<input_event> raw(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    raw[i] = {};
    gettimeofday(&raw[i].time, nullptr);
    raw[i].type = records[i].type;
    raw[i].code = records[i].code;
    raw[i].value = records[i].value;
  }
  std::size_t sent = 0;
  while (sent < raw.size() && fifo_ >= 0) {
    // With 24-byte records and a PIPE_BUF of 4096 that is 170 records a write, so 400 go out as
    // 170, 170 and 60. A non-blocking write of this size goes in whole or fails with EAGAIN, so
    // the division below leaves no remainder.
    const std::size_t count = std::min(kRecordsAWrite, raw.size() - sent);
    const ssize_t written = ::write(fifo_, &raw[sent], count * sizeof(input_event));
    if (written > 0) {
      sent += static_cast<std::size_t>(written) / sizeof(input_event);
      continue;
    }
    if (written < 0 && errno != EAGAIN && errno != EINTR) return;
    // Full: the reader lags behind. Wait for room, never longer than a failing test should.
    pollfd room = {fifo_, POLLOUT, 0};
    // Each wait for room has its own five seconds. When it runs out, the remaining records are
    // given up, while the state they changed stays changed.
    if (poll(&room, 1, 5000) <= 0) return;
  }
}

// Closing the node ends a grab, as the kernel's evdev does.
void EmulatedGamepad::onClientVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
  emulated_brick::takeOver(self);
  EmulatedGamepad* pad = static_cast<EmulatedGamepad*>(self);
  {
    std::lock_guard<std::mutex> lock(pad->mutex_);
    // Another descriptor of the same node may close without ending the holder's grab.
    if (pad->grabber_ == client) {
      pad->grabbed_ = false;
      pad->grabber_ = nullptr;
    }
  }
  emulated_brick::handOver(self);
}

int EmulatedGamepad::handleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
  emulated_brick::takeOver(self);
  static_cast<EmulatedGamepad*>(self)->answer(client);
  emulated_brick::handOver(self);
  // TRUE tells umockdev that the request was handled, which holds because every path through
  // answer() completes the client exactly once.
  return TRUE;
}

// Runs on umockdev's thread; it never blocks.
void EmulatedGamepad::answer(UMockdevIoctlClient* client) {
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  if (_IOC_TYPE(request) != 'E') {
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
    return;
  }
  const unsigned nr = _IOC_NR(request);
  const std::size_t size = _IOC_SIZE(request);
  // Held to the end, so each answer is built from one consistent state, never from a half-applied
  // frame.
  std::lock_guard<std::mutex> lock(mutex_);
  if (request == EVIOCGRAB) {
    // EVIOCGRAB passes its number in place of a pointer, so the argument's own bytes are the
    // value: non-zero grabs, zero releases.
    const std::uintptr_t value = *reinterpret_cast<std::uintptr_t*>(arg->data);
    if (value != 0 && grabError_ != 0) {
      umockdev_ioctl_client_complete(client, -1, grabError_);
      return;
    }
    // A second grab is refused even when it comes from the descriptor that already holds the
    // first.
    if (value != 0 && grabbed_) {
      umockdev_ioctl_client_complete(client, -1, EBUSY);
      return;
    }
    grabbed_ = value != 0;
    grabber_ = grabbed_ ? client : nullptr;
    umockdev_ioctl_client_complete(client, 0, 0);
    return;
  }
  if (request == EVIOCSCLOCKID) {
    umockdev_ioctl_client_complete(client, 0, 0);
    return;
  }
  // Everything else reads: the answer goes into the caller's buffer of `size` bytes.
  std::vector<std::uint8_t> reply;
  // The ioctl's return value: the byte count for strings and bitmaps, 0 for the fixed-size
  // structures.
  long result = 0;
  if (request == EVIOCGVERSION) {
    reply.resize(sizeof(int));
    std::memcpy(reply.data(), &kEvdevVersion, sizeof(int));
  } else if (request == EVIOCGID) {
    const input_id id = {BUS_USB, description_.vendor, description_.product, 0x0110};
    reply.resize(sizeof id);
    std::memcpy(reply.data(), &id, sizeof id);
  } else if (nr == _IOC_NR(EVIOCGNAME(0)) || nr == _IOC_NR(EVIOCGPHYS(0)) || nr == _IOC_NR(EVIOCGUNIQ(0))) {
    // These are told apart by number alone, because the full request also encodes the caller's
    // buffer size and so differs from one caller to the next.
    const std::string& text = nr == _IOC_NR(EVIOCGNAME(0))   ? description_.name
                              : nr == _IOC_NR(EVIOCGPHYS(0)) ? description_.phys
                                                             : description_.uniq;
    // A missing phys or uniq is reported as ENOENT, whereas an empty name is still returned as a
    // lone NUL.
    if (text.empty() && nr != _IOC_NR(EVIOCGNAME(0))) {
      umockdev_ioctl_client_complete(client, -1, ENOENT);
      return;
    }
    reply.assign(text.begin(), text.end());
    reply.push_back(0);
    // A short buffer cuts the text and may lose its NUL: a ten-letter name read into 8 bytes gives
    // eight letters and the result 8.
    reply.resize(std::min(reply.size(), size));
    result = static_cast<long>(reply.size());
  } else if (nr == _IOC_NR(EVIOCGKEY(0))) {
    reply.assign(size, 0);
    for (std::uint16_t code : pressed_) setBit(reply, code);
    result = static_cast<long>(size);
  } else if (nr == _IOC_NR(EVIOCGPROP(0)) || nr == _IOC_NR(EVIOCGLED(0)) || nr == _IOC_NR(EVIOCGSND(0)) ||
             nr == _IOC_NR(EVIOCGSW(0))) {
    // The pad has no properties, LEDs, sounds or switches, so all of these bitmaps are empty.
    reply.assign(size, 0);
    result = static_cast<long>(size);
  } else if (nr >= _IOC_NR(EVIOCGBIT(0, 0)) && nr <= _IOC_NR(EVIOCGBIT(EV_MAX, 0))) {
    // Type 0 asks which event types exist; any other type asks for the codes of that type. Types
    // other than keys and axes get an all-zero bitmap rather than an error.
    const unsigned type = nr - _IOC_NR(EVIOCGBIT(0, 0));
    reply.assign(size, 0);
    if (type == 0) {
      setBit(reply, EV_SYN);
      if (!description_.buttons.empty()) setBit(reply, EV_KEY);
      if (!axes_.empty()) setBit(reply, EV_ABS);
    } else if (type == EV_KEY) {
      for (std::uint16_t code : description_.buttons) setBit(reply, code);
    } else if (type == EV_ABS) {
      for (const auto& axis : axes_) setBit(reply, axis.first);
    }
    result = static_cast<long>(size);
  } else if (nr >= _IOC_NR(EVIOCGABS(0)) && nr <= _IOC_NR(EVIOCGABS(ABS_MAX)) && _IOC_DIR(request) == _IOC_READ) {
    // The axis code is the request's distance from the ABS_X request; an axis the pad lacks gets
    // EINVAL.
    const auto axis = axes_.find(static_cast<std::uint16_t>(nr - _IOC_NR(EVIOCGABS(0))));
    if (axis == axes_.end()) {
      umockdev_ioctl_client_complete(client, -1, EINVAL);
      return;
    }
    // The fields are value, minimum, maximum, fuzz, flat and resolution; fuzz and resolution are
    // reported as 0.
    const input_absinfo info = {axis->second.value, axis->second.minimum, axis->second.maximum, 0, axis->second.flat, 0};
    reply.resize(sizeof info);
    std::memcpy(reply.data(), &info, sizeof info);
  } else {
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
    return;
  }
  GError* gerror = nullptr;
  // The argument holds a pointer into the client's memory, and resolving it gives a buffer that
  // stands for that memory. The smaller of the two sizes keeps the copy within both the caller's
  // buffer and the reply.
  UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(arg, 0, std::min(size, reply.size()), &gerror);
  if (buffer == nullptr) {
    g_clear_error(&gerror);
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return;
  }
  std::memcpy(buffer->data, reply.data(), std::min(size, reply.size()));
  // Completing lets the client's ioctl return, so the buffer must be filled before this.
  umockdev_ioctl_client_complete(client, result, 0);
  g_object_unref(buffer);  // resolve() handed over a reference
}

}  // namespace emulated_gamepad
