// The emulated brick's USB side, on umockdev: descriptors, claim and release, bulk transfers.
#include "virtual_brick/emulated_usb_brick.h"

#include <errno.h>
#include <linux/usbdevice_fs.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <umockdev.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "virtual_brick/thread_handoff.h"
#include "virtual_brick/umockdev_record.h"

namespace emulated_brick {
namespace {

// Plays a USB brick on a umockdev testbed, so that a program under test talks to it through the
// usual usbfs ioctls. plugIn() must come first: it registers the device, attaches the ioctl
// handler and swaps the device node for a FIFO. After that, handleIoctl() passes requests to
// answer(), and submitted URBs move through waiting queues into reapable_, from where reapUrb()
// hands them back. A timer thread finishes what is delayed. Queues, counters and switches are
// shared by that thread, umockdev's thread and the test, under mutex_; changed_ wakes whoever
// waits for a change.
constexpr const char* kPreloadLibrary = "libumockdev-preload.so.0";
// Has no "/sys" in front, since the testbed record wants the path without it; sysPath() adds it.
// The closing slash lets the port path follow directly.
constexpr const char* kHostControllerPath = "/devices/pci0000:00/0000:00:14.0/usb1/";

// Device (vendor 0x0694, product 0x0002, serial string 3 when there is one), one configuration,
// interface 0 of class 0xFF with bulk OUT 0x01 and bulk IN 0x82, 64-byte packets.
constexpr const char* kDeviceDescriptorHead = "12010002000000409406020000000000";
// Starts with the last byte of the device descriptor: 16 bytes of head, one serial index and this
// 01 make the 18 (0x12) that the head announces. The configuration's total length, 0x0020, is 9 +
// 9 + 7 + 7 = 32 bytes, so it has to change with any descriptor added here.
constexpr const char* kDescriptorsTail =
    "0109022000010100C000"
    "0904000002FFFFFF00"
    "07050102400000"
    "07058202400000";
constexpr std::uint8_t kRequestGetDescriptor = 0x06;
constexpr std::uint8_t kRequestClearFeature = 0x01;
constexpr std::uint8_t kRequestTypeToEndpoint = 0x02;  // standard, host to device, endpoint recipient
constexpr std::uint8_t kOutEndpoint = 0x01;
constexpr std::uint8_t kInEndpoint = 0x82;
constexpr std::uint8_t kDescriptorTypeString = 0x03;
// A control URB's buffer starts with the setup packet; the data of the answer follows at this
// offset.
constexpr std::size_t kSetupPacketLength = 8;

// Two digits and the terminating zero fill the array exactly; the mask keeps a larger value from
// needing more. 3 gives "03".
std::string hexByte(int value) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", value & 0xFF);
  return text;
}

// Compared with a telegram's second byte, to tell the motor frames from all others.
constexpr std::uint8_t kOpcodeSetOutputState = 0x04;

// What USBDEVFS_GET_CAPABILITIES reports. Reaping after a disconnect is kept by answer(), which
// serves reaps before it looks at plugged_.
constexpr unsigned kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                   USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                   USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

// Only for data resolved with the size of a whole usbdevfs_urb, as submitUrb() does it.
usbdevfs_urb* urbOf(UMockdevIoctlData* data) { return reinterpret_cast<usbdevfs_urb*>(data->data); }

}  // namespace

// Bricks that exist at the same time get the same testbed. Only a weak reference is kept here, so
// the testbed goes with its last holder and the next call makes a new one.
std::shared_ptr<UMockdevTestbed> sharedTestbed() {
  static std::mutex mutex;
  static std::weak_ptr<UMockdevTestbed> shared;
  // Covers both the look-up and the creation; otherwise two threads could each find none and make
  // two testbeds.
  std::lock_guard<std::mutex> lock(mutex);
  std::shared_ptr<UMockdevTestbed> testbed = shared.lock();
  if (!testbed) {
    // A GObject is given up with g_object_unref, not with delete, hence the deleter.
    testbed = std::shared_ptr<UMockdevTestbed>(umockdev_testbed_new(), [](UMockdevTestbed* t) { g_object_unref(t); });
    shared = testbed;
  }
  return testbed;
}

// The dynamic loader reads LD_PRELOAD only when a process starts, so the program sets it and
// executes itself again. The second run finds the library in the variable and returns at once,
// which ends the cycle. Call it early in main: whatever ran before it runs twice.
void runUnderUsbEmulation(char** argv) {
  const char* preload = getenv("LD_PRELOAD");
  if (preload != nullptr && strstr(preload, "libumockdev-preload") != nullptr) return;
  std::string value = kPreloadLibrary;
  // Libraries already preloaded stay, behind this one: "a.so" becomes
  // "libumockdev-preload.so.0:a.so".
  if (preload != nullptr && *preload != '\0') value += std::string(":") + preload;
  setenv("LD_PRELOAD", value.c_str(), 1);
  // The link leads to the running binary whatever argv[0] says. On success execv does not return,
  // so the lines below run only when it failed.
  execv("/proc/self/exe", argv);
  perror("re-executing under the USB emulation");
  _exit(127);
}

// Starts the timer thread at once, but the brick is on no bus until plugIn(). The thread starts in
// the body, when the members it uses are constructed.
EmulatedUsbBrick::EmulatedUsbBrick(BrickDescription description)
    : description_(std::move(description)), testbed_(sharedTestbed()) {
  timer_ = std::thread([this] { finishDueTransfers(); });
}

// Both numbers are padded to three digits: bus 1, device 2 gives "/dev/bus/usb/001/002". plugIn()
// cuts the numbers out by position (13 and 17), so the layout must stay as it is.
std::string EmulatedUsbBrick::deviceNode() const {
  char node[32];
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", description_.busNumber, description_.deviceNumber);
  return node;
}

// Built from the port, not the device number, so it stays the same when the brick is plugged in
// again under a new number.
std::string EmulatedUsbBrick::sysPath() const { return std::string("/sys") + kHostControllerPath + description_.portPath; }

EmulatedUsbBrick::~EmulatedUsbBrick() {
  {
    // Set under the lock, so that the timer thread cannot test stopping_ and then miss the wake-up
    // before it starts to wait.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // The thread uses the FIFO and the queues, so it has to end before they are closed and emptied
  // below.
  timer_.join();
  if (fifo_ >= 0) close(fifo_);
  if (serialWatch_ >= 0) close(serialWatch_);
  // The testbed outlives this brick when others share it: the brick leaves the bus with it.
  if (plugged_) umockdev_testbed_remove_device(testbed_.get(), sysPath().c_str());
  if (handler_ != nullptr) {
    // Empty when no handler is attached, for instance after a replug() that failed half-way.
    if (!attachedNode_.empty()) umockdev_testbed_detach_ioctl(testbed_.get(), attachedNode_.c_str(), nullptr);
    takeOver(this);  // umockdev's worker thread is done with this brick
    g_object_unref(handler_);
  }
  // Pending URBs belong to clients that are gone by now.
  for (auto* queue : {&reapable_, &waitingIn_, &waitingOut_, &waitingClears_}) {
    // One reference for each URB is enough: its buffer is kept by the URB's data and goes with it.
    for (Urb& urb : *queue) g_object_unref(urb.data);
  }
}

// Puts the brick on the bus under its current description; replug() uses it too. The order
// matters: the record creates the node, the handler is attached to it, the FIFO takes its place,
// and only then does plugged_ let requests through. On failure it returns false with umockdev's
// message in `error`.
bool EmulatedUsbBrick::plugIn(std::string& error) {
  const BrickDescription& d = description_;
  const std::string node = deviceNode();
  std::string descriptors = kDeviceDescriptorHead;
  // Index 0 is USB's way of saying that there is no such string, so a program does not ask for it.
  descriptors += d.serial.empty() ? "00" : hexByte(kSerialStringIndex);
  descriptors += kDescriptorsTail;
  // umockdev's record format. The node name is relative to /dev ("bus/usb/001/002"), and the
  // escaped \n in the A: lines stands for the newline that ends a sysfs value. The serial line is
  // left out when the serial is empty or serialInSysfs is false; in the second case the device
  // descriptor still names the string, which a program can fetch through answerControl().
  const std::string description = std::string("P: ") + kHostControllerPath + d.portPath + "\n" +
                                  "N: " + node.substr(5) + "\n" +
                                  "E: SUBSYSTEM=usb\n"
                                  "E: DEVTYPE=usb_device\n"
                                  "E: DEVNAME=" + node + "\n"
                                  "E: BUSNUM=" + node.substr(13, 3) + "\n"
                                  "E: DEVNUM=" + node.substr(17, 3) + "\n" +
                                  // What udev's database would hold, where sd-device reads it here.
                                  (d.udevTags.empty() ? "" : "E: TAGS=" + d.udevTags + "\nE: CURRENT_TAGS=" + d.udevTags + "\n") +
                                  "A: busnum=" + std::to_string(d.busNumber) + "\\n\n"
                                  "A: devnum=" + std::to_string(d.deviceNumber) + "\\n\n"
                                  "A: speed=12\\n\n"
                                  "A: bConfigurationValue=1\\n\n"
                                  "A: dev=189:" + std::to_string(d.deviceNumber - 1) + "\\n\n" +
                                  (d.serial.empty() || !d.serialInSysfs ? "" : "A: serial=" + recordAttributeValue(d.serial) + "\\n\n") +
                                  "H: descriptors=" + descriptors + "\n";
  GError* gerror = nullptr;
  if (!umockdev_testbed_add_from_string(testbed_.get(), description.c_str(), &gerror)) {
    error = gerror->message;
    g_error_free(gerror);
    return false;
  }
  // Made once and kept across re-plugs, so that the signal is connected a single time.
  if (handler_ == nullptr) {
    handler_ = umockdev_ioctl_base_new();
    // The handler holds a bare pointer to this brick, which is why the destructor detaches it
    // before the members go.
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(handleIoctl), this);
  }
  handOver(this);  // to umockdev's worker thread, which answers the device's ioctls
  if (!umockdev_testbed_attach_ioctl(testbed_.get(), node.c_str(), handler_, &gerror)) {
    error = gerror->message;
    g_error_free(gerror);
    return false;
  }
  // Remembered because deviceNode() changes with the device number, while the detach has to name
  // the node that was attached.
  attachedNode_ = node;
  // Takes mutex_ itself, so it must run before the lock below: a std::mutex cannot be locked twice
  // by one thread.
  replaceNodeWithFifo();
  std::lock_guard<std::mutex> lock(mutex_);
  watchSerialAttribute();
  // Until this is set, answer() refuses everything but reaps with ENODEV.
  plugged_ = true;
  nodeNotices_ = true;
  // The new FIFO is empty, which counts as ready; this fills it unless something can be reaped.
  updateReadiness();
  return true;
}

// The attribute is a file of the testbed: inotify sees every open of it, through any path.
void EmulatedUsbBrick::watchSerialAttribute() {
  // A new plug brings a new attribute file, and the old watch does not follow it.
  if (serialWatch_ >= 0) close(serialWatch_);
  // Non-blocking, so that sysfsSerialReads() can read until nothing is left without getting stuck.
  serialWatch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  gchar* root = umockdev_testbed_get_root_dir(testbed_.get());
  const std::string attribute = std::string(root) + sysPath() + "/serial";
  g_free(root);
  // Fails when the record gave no serial attribute. The descriptor is then -1 and the count of
  // reads simply stands still.
  if (serialWatch_ >= 0 && inotify_add_watch(serialWatch_, attribute.c_str(), IN_OPEN) < 0) {
    close(serialWatch_);
    serialWatch_ = -1;
  }
}

// A plain file as the node is always writable, so libusb's poll for finished URBs would spin.
// The old node's FIFO may still be in use by the emulation's thread (a re-plug while the program
// reaps): it is swapped under the lock.
void EmulatedUsbBrick::replaceNodeWithFifo() {
  // The emulation works on the real file below the testbed's root directory. The returned string
  // belongs to the caller, hence the g_free.
  gchar* root = umockdev_testbed_get_root_dir(testbed_.get());
  const std::string node = std::string(root) + deviceNode();
  g_free(root);
  std::lock_guard<std::mutex> lock(mutex_);
  if (fifo_ >= 0) close(fifo_);
  // Stays -1 when the swap fails, and updateReadiness() then does nothing.
  fifo_ = -1;
  if (unlink(node.c_str()) == 0 && mkfifo(node.c_str(), 0666) == 0) {
    // Opened for both directions: on Linux this does not wait for another opener, and the
    // emulation can fill and drain the FIFO through one descriptor. Non-blocking, because
    // updateReadiness() goes on until a call fails.
    fifo_ = open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  }
}

// Readable for libusb while something can be reaped, and once the device is gone (where usbfs
// would report POLLERR | POLLHUP): libusb then reaps and gets ENODEV.
void EmulatedUsbBrick::updateReadiness() {
  // The caller holds mutex_. Without a FIFO there is nothing to signal.
  if (fifo_ < 0) return;
  char chunk[4096] = {};
  // The signal is whether the node can be written: a drained FIFO lets a poll for writing return,
  // a full one makes it wait. After an unplug without notice on the node (nodeNotices_ false), it
  // is drained only while finished URBs are left.
  if ((!plugged_ && nodeNotices_) || !reapable_.empty()) {
    while (read(fifo_, chunk, sizeof chunk) > 0) {
    }
  } else {
    // Writes until the pipe takes no more; the content has no meaning.
    while (write(fifo_, chunk, sizeof chunk) > 0) {
    }
  }
}

// The timer thread. Each round finishes everything that is due, notes the earliest time still
// ahead and sleeps until then or until changed_ is notified. The lock is held except while it
// sleeps, so what it calls must not lock mutex_ again.
void EmulatedUsbBrick::finishDueTransfers() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    const auto now = std::chrono::steady_clock::now();
    // An upper bound for the sleep when nothing is pending; a notification ends it sooner.
    auto nextDue = now + std::chrono::hours(1);
    bool finishedAny = false;
    for (auto it = waitingOut_.begin(); it != waitingOut_.end();) {
      // Status and length were set at the submit, so finishing an OUT transfer only means moving
      // it. While stalled, due times are ignored, here and for the wake-up time below; otherwise
      // an overdue transfer would keep this loop spinning.
      if (!stalled_ && it->due <= now) {
        reapable_.push_back(*it);
        it = waitingOut_.erase(it);
        finishedAny = true;
      } else {
        if (!stalled_) nextDue = std::min(nextDue, it->due);
        ++it;
      }
    }
    // deliverReplies() does not say whether it delivered anything; the grown queue does.
    const std::size_t reapableBefore = reapable_.size();
    deliverReplies();
    if (reapable_.size() != reapableBefore) finishedAny = true;
    // A reply that is due waits for the next IN transfer, which delivers it; one that is not yet
    // due wakes this thread.
    if (!replies_.empty() && replies_.front().due > now) nextDue = std::min(nextDue, replies_.front().due);
    // These are programs still inside a blocking USBDEVFS_CLEAR_HALT; completing the client lets
    // their call return. The reference dropped here is the one answer() took. Only the front is
    // looked at, which relies on due times rising along the queue.
    while (!pendingClears_.empty() && pendingClears_.front().due <= now) {
      UMockdevIoctlClient* client = pendingClears_.front().client;
      pendingClears_.pop_front();
      clearHalt(true);
      umockdev_ioctl_client_complete(client, 0, 0);
      g_object_unref(client);
    }
    if (!pendingClears_.empty()) nextDue = std::min(nextDue, pendingClears_.front().due);
    while (!waitingClears_.empty() && waitingClears_.front().due <= now) {
      // A clear sent as a control transfer leaves the host's toggle behind, unlike the ioctl
      // above.
      clearHalt(false);
      urbOf(waitingClears_.front().data)->status = 0;
      reapable_.push_back(waitingClears_.front());
      waitingClears_.pop_front();
      finishedAny = true;
    }
    if (!waitingClears_.empty()) nextDue = std::min(nextDue, waitingClears_.front().due);
    if (finishedAny) {
      updateReadiness();
      changed_.notify_all();
    }
    // Gives the lock up while waiting. A wake-up without cause does no harm, since the next round
    // works everything out anew.
    changed_.wait_until(lock, nextDue);
  }
}

// The notification makes the timer thread look again: once the stall ends, transfers already past
// their due time finish at once.
void EmulatedUsbBrick::setStalled(bool stalled) {
  std::lock_guard<std::mutex> lock(mutex_);
  stalled_ = stalled;
  changed_.notify_all();
}

// Finishes the waiting OUT transfers whatever their due time, but leaves stalled_ as it is: a
// transfer submitted afterwards waits again.
void EmulatedUsbBrick::completeStalled() {
  std::lock_guard<std::mutex> lock(mutex_);
  while (!waitingOut_.empty()) {
    reapable_.push_back(waitingOut_.front());
    waitingOut_.pop_front();
  }
  updateReadiness();
  changed_.notify_all();
}

// Read when an OUT transfer is submitted, so those already waiting keep their due time.
void EmulatedUsbBrick::setTransferDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  delay_ = delay;
}

// With `clearable` false, clears are still answered with success, but the endpoint stays halted
// until clearHaltNow() or replug().
void EmulatedUsbBrick::haltOutEndpoint(bool clearable) {
  std::lock_guard<std::mutex> lock(mutex_);
  halted_ = true;
  haltClearable_ = clearable;
}

// Delays both ways of clearing a halt, the ioctl and the control transfer, from the next request
// on.
void EmulatedUsbBrick::setClearHaltDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  clearHaltDelay_ = delay;
}

// Works for an unclearable halt too, and touches neither the counters nor the toggle state.
void EmulatedUsbBrick::clearHaltNow() {
  std::lock_guard<std::mutex> lock(mutex_);
  halted_ = false;
}

// The OUT telegrams that are not motor frames, too short ones included. A copy, since umockdev's
// thread may append to the original at any time.
std::vector<Telegram> EmulatedUsbBrick::otherTelegrams() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return otherTelegrams_;
}

// Counts clears by ioctl and by control transfer, when they are asked for, not when they finish.
int EmulatedUsbBrick::clearHaltCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clearHaltCount_;
}

// Only the clears by ioctl; clearHaltCount() minus this gives those by control transfer.
int EmulatedUsbBrick::blockingClearCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return blockingClearCount_;
}

// Counts accepted USBDEVFS_RESETEP requests for the OUT endpoint; one for the IN endpoint succeeds
// without being counted.
int EmulatedUsbBrick::toggleResetCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return toggleResetCount_;
}

int EmulatedUsbBrick::framesDroppedAsRepeats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return droppedAsRepeats_;
}

// True from the request until the timer thread has finished it, for either kind of clear. Without
// a delay a clear is done at once and does not show here.
bool EmulatedUsbBrick::clearUnderWay() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !pendingClears_.empty() || !waitingClears_.empty();
}

// The kernel's own clear resets the host's data toggle with the device's; a control transfer
// alone resets only the device's.
void EmulatedUsbBrick::clearHalt(bool hostToggleToo) {
  // The caller holds mutex_. A halt set as unclearable survives this, though the request itself
  // succeeds.
  if (haltClearable_) halted_ = false;
  // When stale, submitUrb() drops the next OUT transfer it would otherwise accept, unless
  // resetEndpoint() puts the toggle right first.
  hostToggleStale_ = !hostToggleToo;
}

// Takes the brick off the bus. State changes first, under the lock, so that new requests already
// get ENODEV when the program hears of the removal. `notice` picks how it hears: through the node,
// through the uevent, or both.
void EmulatedUsbBrick::unplug(Notice notice) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    plugged_ = false;
    nodeNotices_ = notice != Notice::UeventOnly;
    // Starts again at each unplug, so requestsRefusedAsGone() speaks of the latest one.
    refusedAsGone_ = 0;
    // The claim ends with the device. It does not count as a release, but waitForRelease() is
    // satisfied by it.
    claimHolder_ = nullptr;
    for (auto* waiting : {&waitingIn_, &waitingOut_, &waitingClears_}) {
      while (!waiting->empty()) {
        Urb urb = waiting->front();
        waiting->pop_front();
        // Waiting URBs are not lost: they end with this status and can still be reaped, after
        // which reapUrb() answers ENODEV.
        urbOf(urb.data)->status = -ESHUTDOWN;
        urbOf(urb.data)->actual_length = 0;
        reapable_.push_back(urb);
      }
    }
    updateReadiness();
  }
  const std::string path = sysPath();
  // Sent before the removal, while the testbed still knows the device.
  if (notice != Notice::NodeOnly) umockdev_testbed_uevent(testbed_.get(), path.c_str(), "remove");
  umockdev_testbed_remove_device(testbed_.get(), path.c_str());
  changed_.notify_all();
}

// Brings the brick back at the same port under a new device number. With `announced` false no
// "add" uevent is sent, so the program has to find the device by itself. Counters and recorded
// telegrams go on from before.
bool EmulatedUsbBrick::replug(int newDeviceNumber, std::string& error, bool announced) {
  if (!attachedNode_.empty()) {
    // Has to name the old node, so it comes before the number changes. The name is cleared so that
    // the destructor does not detach it a second time if plugIn() fails.
    umockdev_testbed_detach_ioctl(testbed_.get(), attachedNode_.c_str(), nullptr);
    attachedNode_.clear();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    description_.deviceNumber = newDeviceNumber;
    // A freshly plugged device starts without a halt, with both toggles in step and with no
    // replies left over.
    halted_ = false;
    hostToggleStale_ = false;
    replies_.clear();
  }
  if (!plugIn(error)) return false;
  if (announced) umockdev_testbed_uevent(testbed_.get(), sysPath().c_str(), "add");
  return true;
}

// Permissions are checked when a file is opened, so a program that already has the node open goes
// on undisturbed, and one running as root is not kept out.
void EmulatedUsbBrick::setAccessible(bool accessible) {
  gchar* root = umockdev_testbed_get_root_dir(testbed_.get());
  const std::string node = std::string(root) + deviceNode();
  g_free(root);
  chmod(node.c_str(), accessible ? 0666 : 0);
}

// Counts for telegrams that arrive from now on: a reply is built when its telegram is submitted,
// so queued ones keep the old value.
void EmulatedUsbBrick::setBatteryMillivolts(int millivolts) {
  std::lock_guard<std::mutex> lock(mutex_);
  description_.batteryMillivolts = millivolts;
}

// An errno value for USBDEVFS_CLAIMINTERFACE to fail with; 0 lets claims through again. The
// implicit claim by a first transfer is not affected.
void EmulatedUsbBrick::setClaimError(int errorNumber) {
  std::lock_guard<std::mutex> lock(mutex_);
  claimError_ = errorNumber;
}

void EmulatedUsbBrick::setReplyDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  replyDelay_ = delay;
}

// When off, telegrams are still accepted and recorded, but no reply is queued. Replies queued
// before are still delivered.
void EmulatedUsbBrick::setAnswering(bool answering) {
  std::lock_guard<std::mutex> lock(mutex_);
  answering_ = answering;
}

// Only sets the switch; IN transfers that already wait are filled at the next deliverReplies(), on
// a submit or a timer round.
void EmulatedUsbBrick::setFloodingStrayReplies(bool flooding) {
  std::lock_guard<std::mutex> lock(mutex_);
  flooding_ = flooding;
}

// Counts IN transfers when submitted, whether or not they ever get a reply.
int EmulatedUsbBrick::inReads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return inReads_;
}

// The observer runs on umockdev's thread, before the program's submit returns, so it must not wait
// for the program. It is called without the lock and may use this brick's methods.
void EmulatedUsbBrick::setTelegramObserver(std::function<void(const Telegram&)> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

std::vector<Telegram> EmulatedUsbBrick::telegrams() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return telegrams_;
}

// Entry i is the arrival time of entry i in telegrams(): both are appended under one lock. Other
// telegrams have no time recorded.
std::vector<std::chrono::steady_clock::time_point> EmulatedUsbBrick::telegramTimes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return telegramTimes_;
}

// The time of the latest new claim; a repeated claim by the same holder does not move it.
std::chrono::steady_clock::time_point EmulatedUsbBrick::claimTime() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return claimTime_;
}

bool EmulatedUsbBrick::interfaceClaimed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return claimHolder_ != nullptr;
}

// Counts only releases the program asked for, not a claim lost by an unplug.
int EmulatedUsbBrick::releaseCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return releaseCount_;
}

// Includes the claims that usbfs makes by itself for a first transfer.
int EmulatedUsbBrick::claimCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return claimCount_;
}

// Collects the inotify events that have piled up and adds them to a running total, so the total
// survives a re-plug only for events read before it. What it counts is opens of the attribute.
int EmulatedUsbBrick::sysfsSerialReads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The buffer is read as inotify_event structures and needs their alignment.
  alignas(inotify_event) char events[4096];
  ssize_t length = 0;
  while (serialWatch_ >= 0 && (length = read(serialWatch_, events, sizeof events)) > 0) {
    for (char* at = events; at < events + length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->mask & IN_OPEN) ++serialReads_;
      // Events vary in length: the header is followed by `len` bytes of name.
      at += sizeof(inotify_event) + event->len;
    }
  }
  return serialReads_;
}

int EmulatedUsbBrick::requestsRefusedAsGone() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return refusedAsGone_;
}

// Counts motor frames only; other telegrams do not satisfy it. Returns false if the timeout passes
// first.
bool EmulatedUsbBrick::waitForTelegrams(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return telegrams_.size() >= count; });
}

bool EmulatedUsbBrick::waitForClaim(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return claimHolder_ != nullptr; });
}

// claimCount_ never goes down, so this also sees a claim that was given up again before the call.
bool EmulatedUsbBrick::waitForClaimCount(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return claimCount_ >= count; });
}

// True at once when nobody holds the interface, even if it was never claimed.
bool EmulatedUsbBrick::waitForRelease(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return claimHolder_ == nullptr; });
}

// Called by umockdev for an ioctl on the node. The take-over and hand-over around answer() pair
// with those in plugIn() and the destructor. TRUE says that the request is dealt with, even when
// the timer thread completes the client later.
int EmulatedUsbBrick::handleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
  takeOver(self);
  static_cast<EmulatedUsbBrick*>(self)->answer(client);
  handOver(self);
  return TRUE;
}

// Runs on umockdev's thread; it must never block, or the program under test stalls.
void EmulatedUsbBrick::answer(UMockdevIoctlClient* client) {
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  GError* gerror = nullptr;

  // Before the check for a gone device: finished URBs have to stay reapable after an unplug.
  if (request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB) return reapUrb(client);
  {
    // usbfs lets a program reap what finished after a disconnect, and nothing else.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!plugged_) {
      ++refusedAsGone_;
      umockdev_ioctl_client_complete(client, -1, ENODEV);
      return;
    }
  }
  if (request == USBDEVFS_GET_CAPABILITIES) {
    UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(std::uint32_t), &gerror);
    if (caps == nullptr) {
      g_clear_error(&gerror);
      umockdev_ioctl_client_complete(client, -1, EFAULT);
      return;
    }
    *reinterpret_cast<std::uint32_t*>(caps->data) = kCapabilities;
    umockdev_ioctl_client_complete(client, 0, 0);
    g_object_unref(caps);
    return;
  }
  if (request == USBDEVFS_SUBMITURB) return submitUrb(client);
  if (request == USBDEVFS_DISCARDURB) return discardUrb(client);

  if (request == USBDEVFS_CLAIMINTERFACE || request == USBDEVFS_RELEASEINTERFACE) {
    int result = 0, errorNumber = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (request == USBDEVFS_CLAIMINTERFACE) {
        if (claimError_ != 0) {
          result = -1;
          errorNumber = claimError_;
        } else if (!claimFor(client)) {
          result = -1;
          errorNumber = EBUSY;  // another descriptor holds it
        }
      } else if (claimHolder_ == client) {
        claimHolder_ = nullptr;
        ++releaseCount_;
      } else {
        result = -1;
        errorNumber = EINVAL;  // not claimed through this descriptor
      }
    }
    // Wakes those waiting for a claim or a release; the client is completed after that, outside
    // the lock.
    changed_.notify_all();
    umockdev_ioctl_client_complete(client, result, errorNumber);
    return;
  }
  if (request == USBDEVFS_CLEAR_HALT) {
    bool later = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++clearHaltCount_;
      ++blockingClearCount_;
      // Decided under the lock and kept in a local, so that exactly one side completes the client:
      // this function or the timer thread.
      later = clearHaltDelay_.count() > 0;
      if (later) {
        // Answered by the timer thread: the handler itself must never wait.
        pendingClears_.push_back({static_cast<UMockdevIoctlClient*>(g_object_ref(client)),
                                  std::chrono::steady_clock::now() + clearHaltDelay_});
      } else {
        clearHalt(true);
      }
    }
    // The timer thread may be asleep for up to an hour and has to learn of the new due time.
    changed_.notify_all();
    if (!later) umockdev_ioctl_client_complete(client, 0, 0);
    return;
  }
  if (request == USBDEVFS_RESETEP) return resetEndpoint(client);
  if (request == USBDEVFS_GETDRIVER) {
    umockdev_ioctl_client_complete(client, -1, ENODATA);  // no kernel driver holds the brick
    return;
  }
  // The usual errno for an ioctl that a device does not know.
  umockdev_ioctl_client_complete(client, -1, ENOTTY);
}

// Takes over a URB and decides its fate: refused, finished at once, or left waiting. The submit
// itself succeeds even for a transfer that fails, since the failure is in the URB's status and is
// seen at the reap.
void EmulatedUsbBrick::submitUrb(UMockdevIoctlClient* client) {
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  // The URB's address in the program, as a later discard names it: resolving rewrites it locally.
  const std::uintptr_t clientAddress = *reinterpret_cast<std::uintptr_t*>(arg->data);
  GError* gerror = nullptr;
  UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &gerror);
  if (urbData == nullptr) {
    g_clear_error(&gerror);
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return;
  }
  usbdevfs_urb* urb = urbOf(urbData);
  UMockdevIoctlData* buffer = nullptr;
  if (urb->buffer_length > 0) {
    // Follows the URB's buffer pointer into the program's memory. A URB without data keeps a null
    // buffer, which the code for control and IN transfers checks for.
    buffer = umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer),
                                         static_cast<std::size_t>(urb->buffer_length), &gerror);
    if (buffer == nullptr) {
      g_clear_error(&gerror);
      g_object_unref(urbData);
      umockdev_ioctl_client_complete(client, -1, EFAULT);
      return;
    }
    // The URB's data keeps its buffer, and the pending URB keeps that.
    g_object_unref(buffer);
  }
  // resolve() hands over a reference: the pending URB takes it.
  Urb pending{urbData, clientAddress, {}, buffer};
  std::function<void(const Telegram&)> observer;
  Telegram telegram;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A bulk transfer claims the interface if nobody has it, and fails with EBUSY if another
    // client does. Control transfers need no claim.
    if (!plugged_ || (urb->type == USBDEVFS_URB_TYPE_BULK && !claimFor(client))) {
      refusedAsGone_ += !plugged_;
      g_object_unref(pending.data);
      umockdev_ioctl_client_complete(client, -1, plugged_ ? EBUSY : ENODEV);
      return;
    }
    // Tested before the stale toggle: a transfer refused by the halt does not use up the one drop
    // that follows a clear.
    if (urb->type == USBDEVFS_URB_TYPE_BULK && (urb->endpoint & 0x80) == 0 && halted_) {
      urb->status = -EPIPE;  // a halted endpoint takes nothing
      urb->actual_length = 0;
      reapable_.push_back(pending);
    } else if (urb->type == USBDEVFS_URB_TYPE_BULK && (urb->endpoint & 0x80) == 0 && hostToggleStale_) {
      // Sent with the toggle the device no longer expects: acknowledged, dropped, and the next
      // one is in step again.
      hostToggleStale_ = false;
      ++droppedAsRepeats_;
      urb->status = 0;
      urb->actual_length = urb->buffer_length;
      reapable_.push_back(pending);
    } else if (urb->type == USBDEVFS_URB_TYPE_BULK && (urb->endpoint & 0x80) == 0) {
      telegram.assign(buffer->data, buffer->data + urb->buffer_length);
      observer = observer_;
      if (telegram.size() < 2 || telegram[1] != kOpcodeSetOutputState) {
        // Kept apart, so that the motor frames read as they always did.
        otherTelegrams_.push_back(telegram);
      } else {
        telegrams_.push_back(telegram);
        telegramTimes_.push_back(std::chrono::steady_clock::now());
      }
      // The reply's delay runs from here, so it can be ready before a delayed or stalled OUT
      // transfer is itself finished.
      queueReplyTo(std::vector<std::uint8_t>(buffer->data, buffer->data + urb->buffer_length));
      urb->status = 0;
      urb->actual_length = urb->buffer_length;
      if (stalled_ || delay_.count() > 0) {
        pending.due = std::chrono::steady_clock::now() + delay_;
        waitingOut_.push_back(pending);
      } else {
        reapable_.push_back(pending);
      }
    } else if (urb->type == USBDEVFS_URB_TYPE_BULK) {
      // Left without a status until a reply, a discard or an unplug finishes it.
      waitingIn_.push_back(pending);
      ++inReads_;
    } else if (answerControl(urb, buffer)) {
      reapable_.push_back(pending);
    } else {
      // answerControl() returned false: a slow clear, finished by the timer thread.
      pending.due = std::chrono::steady_clock::now() + clearHaltDelay_;
      waitingClears_.push_back(pending);
    }
    // Serves both cases: a new reply may meet a waiting IN transfer, and a new IN transfer may
    // meet a reply that is already due.
    deliverReplies();
    updateReadiness();
  }
  changed_.notify_all();
  // The telegram is filled only for an accepted OUT transfer, so other URBs do not reach the
  // observer.
  if (observer && !telegram.empty()) observer(telegram);
  umockdev_ioctl_client_complete(client, 0, 0);
}

// String descriptors (GET_DESCRIPTOR on endpoint 0) and the clear of the OUT endpoint's halt
// (CLEAR_FEATURE(ENDPOINT_HALT), late when the clears are slow); every other control request stalls.
// A status set before the submit is answered is the one the program reads at the reap (umockdev
// does not copy a URB it already wrote back again): a clear that finishes later sets it only then.
bool EmulatedUsbBrick::answerControl(usbdevfs_urb* urb, UMockdevIoctlData* buffer) {
  // The packet's 16-bit fields have their low byte first: 02 01 00 00 01 00 00 00 is a clear of
  // feature 0 on endpoint 0x01.
  if (buffer != nullptr && static_cast<std::size_t>(urb->buffer_length) >= kSetupPacketLength) {
    const std::uint8_t* setup = buffer->data;
    const unsigned feature = setup[2] | (setup[3] << 8);
    const unsigned endpoint = setup[4] | (setup[5] << 8);
    if (setup[0] == kRequestTypeToEndpoint && setup[1] == kRequestClearFeature && feature == 0 &&
        endpoint == kOutEndpoint) {
      ++clearHaltCount_;
      urb->actual_length = 0;
      // False means not finished yet: the caller queues the URB, and its status stays untouched
      // until then.
      if (clearHaltDelay_.count() > 0) return false;
      clearHalt(false);
      urb->status = 0;
      return true;
    }
  }
  // The stall is the default; only a string descriptor that is found replaces it below.
  urb->status = -EPIPE;
  urb->actual_length = 0;
  if (buffer == nullptr || static_cast<std::size_t>(urb->buffer_length) < kSetupPacketLength) return true;
  const std::uint8_t* setup = buffer->data;
  const std::size_t wanted = setup[6] | (setup[7] << 8);
  // Byte 3 holds the descriptor type and byte 2 its index.
  if (setup[1] != kRequestGetDescriptor || setup[3] != kDescriptorTypeString) return true;
  const std::optional<std::vector<std::uint8_t>> reply = stringDescriptor(setup[2], description_);
  if (!reply) return true;
  // The shortest of the three wins: for a 26-byte descriptor, 255 wanted and a 263-byte buffer,
  // min(26, 255, 263 - 8) = 26. The length reported leaves out the setup packet.
  const std::size_t length = std::min({reply->size(), wanted,
                                       static_cast<std::size_t>(urb->buffer_length) - kSetupPacketLength});
  std::memcpy(buffer->data + kSetupPacketLength, reply->data(), length);
  urb->status = 0;
  urb->actual_length = static_cast<int>(length);
  return true;
}

// USBDEVFS_RESETEP: the host's data toggle back to DATA0. usbfs takes it only through a
// descriptor that holds the endpoint's interface.
void EmulatedUsbBrick::resetEndpoint(UMockdevIoctlClient* client) {
  GError* gerror = nullptr;
  UMockdevIoctlData* arg =
      umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(unsigned int), &gerror);
  if (arg == nullptr) {
    g_clear_error(&gerror);
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return;
  }
  const unsigned int endpoint = *reinterpret_cast<unsigned int*>(arg->data);
  g_object_unref(arg);
  int errorNumber = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked before the claim, so that a wrong endpoint does not leave the interface claimed. The
    // IN endpoint is accepted but has no toggle state here.
    if (endpoint != kOutEndpoint && endpoint != kInEndpoint) {
      errorNumber = EINVAL;  // no such endpoint on the brick
    } else if (!claimFor(client)) {
      errorNumber = EBUSY;
    } else if (endpoint == kOutEndpoint) {
      ++toggleResetCount_;
      hostToggleStale_ = false;
    }
  }
  changed_.notify_all();
  umockdev_ioctl_client_complete(client, errorNumber == 0 ? 0 : -1, errorNumber);
}

// The bulk endpoints belong to interface 0: a descriptor that has not claimed it gets it claimed
// by usbfs on its first transfer, unless another one holds it.
bool EmulatedUsbBrick::claimFor(UMockdevIoctlClient* client) {
  // The caller holds mutex_. Asking again as the holder succeeds and counts nothing.
  if (claimHolder_ == client) return true;
  if (claimHolder_ != nullptr) return false;
  claimHolder_ = client;
  ++claimCount_;
  claimTime_ = std::chrono::steady_clock::now();
  return true;
}

// The caller holds mutex_. The reply is made from the description as it is now; a telegram that
// wants no reply queues nothing.
void EmulatedUsbBrick::queueReplyTo(const Telegram& telegram) {
  if (!answering_) return;
  if (std::optional<Telegram> reply = replyTo(telegram, description_)) {
    replies_.push_back({*reply, std::chrono::steady_clock::now() + replyDelay_});
  }
}

// Replies come in order, each once it is due, to the IN transfers waiting for one.
void EmulatedUsbBrick::deliverReplies() {
  const auto now = std::chrono::steady_clock::now();
  // The caller holds mutex_. A reply that is not due holds back those behind it, which keeps the
  // order.
  while (!replies_.empty() && replies_.front().due <= now && !waitingIn_.empty()) {
    Urb urb = waitingIn_.front();
    waitingIn_.pop_front();
    const Telegram& reply = replies_.front().telegram;
    usbdevfs_urb* in = urbOf(urb.data);
    // A reply longer than the program's buffer is cut, and the rest is gone, since the reply is
    // removed as a whole.
    const std::size_t length = std::min<std::size_t>(reply.size(), static_cast<std::size_t>(in->buffer_length));
    if (urb.buffer != nullptr) std::memcpy(urb.buffer->data, reply.data(), length);
    in->status = 0;
    in->actual_length = static_cast<int>(length);
    // Only after the copy: `reply` refers into this entry.
    replies_.pop_front();
    reapable_.push_back(urb);
  }
  // The reply to KEEPALIVE (its sleep time, 0: never), which the program never asks for.
  static const Telegram kStray = {0x02, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x00};
  // Real replies that are due have gone out first; the stray one fills the IN transfers left over.
  while (flooding_ && !waitingIn_.empty() && (replies_.empty() || replies_.front().due > now)) {
    Urb urb = waitingIn_.front();
    waitingIn_.pop_front();
    usbdevfs_urb* in = urbOf(urb.data);
    const std::size_t length = std::min<std::size_t>(kStray.size(), static_cast<std::size_t>(in->buffer_length));
    if (urb.buffer != nullptr) std::memcpy(urb.buffer->data, kStray.data(), length);
    in->status = 0;
    in->actual_length = static_cast<int>(length);
    reapable_.push_back(urb);
  }
}

// Hands back the oldest finished URB. It does not wait, not even for USBDEVFS_REAPURB: with
// nothing finished the answer is EAGAIN, or ENODEV once the brick is gone.
void EmulatedUsbBrick::reapUrb(UMockdevIoctlClient* client) {
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  GError* gerror = nullptr;
  // The argument points to where the client wants the finished URB's address.
  UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &gerror);
  if (slot == nullptr) {
    g_clear_error(&gerror);
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return;
  }
  Urb finished{};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reapable_.empty()) {
      const int errorNumber = plugged_ ? EAGAIN : ENODEV;
      refusedAsGone_ += errorNumber == ENODEV;
      umockdev_ioctl_client_complete(client, -1, errorNumber);
      g_object_unref(slot);
      return;
    }
    finished = reapable_.front();
    reapable_.pop_front();
    // Taking the last finished URB makes the node not ready again, so the program's poll goes back
    // to waiting.
    updateReadiness();
  }
  // The program must get its own URB's address back; umockdev translates it from the resolved
  // data, so that data has to live until the client is completed.
  umockdev_ioctl_data_set_ptr(slot, 0, finished.data);
  umockdev_ioctl_client_complete(client, 0, 0);
  g_object_unref(slot);
  // Ends the reference that the URB has carried since submitUrb().
  g_object_unref(finished.data);
}

void EmulatedUsbBrick::discardUrb(UMockdevIoctlClient* client) {
  // The argument is the URB's address itself.
  const std::uintptr_t address = *reinterpret_cast<std::uintptr_t*>(umockdev_ioctl_client_get_arg(client)->data);
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only waiting URBs can be discarded. A discarded one is not dropped but finishes with
    // -ENOENT, and the program still has to reap it.
    for (auto* waiting : {&waitingIn_, &waitingOut_, &waitingClears_}) {
      for (auto it = waiting->begin(); it != waiting->end() && !found; ++it) {
        if (it->clientAddress != address) continue;
        urbOf(it->data)->status = -ENOENT;
        urbOf(it->data)->actual_length = 0;
        reapable_.push_back(*it);
        // Makes the iterator invalid, so the loop is left right after.
        waiting->erase(it);
        found = true;
        break;
      }
    }
    if (found) updateReadiness();
  }
  changed_.notify_all();
  if (found) {
    umockdev_ioctl_client_complete(client, 0, 0);
  } else {
    // Not waiting: already finished, or never submitted.
    umockdev_ioctl_client_complete(client, -1, EINVAL);
  }
}

}  // namespace emulated_brick
