// The brick as a configfs USB gadget with a FunctionFS function: descriptors, telegrams, faults.
#include "real_kernel/usb_gadget_brick.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/usb/functionfs.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/poll_until.h"

// Builds a USB device out of configfs and FunctionFS and answers the host's telegrams on it. The
// constructor sets the gadget up and starts two threads: one reads telegrams from the OUT endpoint
// and writes replies to the IN endpoint, the other follows the function's events on ep0. plugIn
// and unplug bind and unbind the gadget, then wait until the host side has caught up. mutex_
// guards the telegram lists, the fault limits and the event count, and changed_ announces changes
// to them. The destructor ends the threads before it takes the gadget apart.
extern char** environ;

namespace real_kernel {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGadgetDir = "/sys/kernel/config/usb_gadget/nxt-brick";
// The part before the dot picks the kernel's function driver, the part after it names the
// instance. The FunctionFS mount in setUp uses that instance name as its source, so the two must
// agree.
constexpr const char* kFunction = "ffs.nxt-brick";
constexpr const char* kFunctionFsDir = "/run/nxt-brick-ffs";
constexpr const char* kUdcDir = "/sys/class/udc";
constexpr std::uint16_t kVendorId = 0x0694;
constexpr std::uint16_t kProductId = 0x0002;
constexpr std::size_t kMaxPacket = 64;  // full speed
constexpr std::uint8_t kOpcodeSetOutputState = 0x04;
// Bounds for a kernel or udevd that does not get there, far above what a passing run takes.
constexpr auto kHostPatience = 30s;
// Interrupts the answering thread's blocking read or write on an endpoint file.
constexpr int kWakeSignal = SIGUSR1;

// The function's descriptors as FunctionFS takes them: full speed only, one vendor-specific
// interface with a bulk OUT and a bulk IN endpoint, at the addresses the brick itself has. The
// controller may give them others; the host's descriptors then show those.
struct __attribute__((packed)) FunctionDescriptors {
  // Packed, because FunctionFS parses this as a plain run of bytes: 12 for the header, 4 for the
  // count, 9 for the interface and 7 for each endpoint, 39 in all.
  usb_functionfs_descs_head_v2 header;
  __le32 fullSpeedCount;
  usb_interface_descriptor interface;
  usb_endpoint_descriptor_no_audio out;
  usb_endpoint_descriptor_no_audio in;
};

FunctionDescriptors functionDescriptors() {
  FunctionDescriptors d{};
  d.header.magic = FUNCTIONFS_DESCRIPTORS_MAGIC_V2;
  d.header.length = sizeof d;
  d.header.flags = FUNCTIONFS_HAS_FS_DESC;
  // Three descriptors follow: the interface and its two endpoints. The header's flags announce
  // full speed alone, so this is the one count FunctionFS expects.
  d.fullSpeedCount = 3;
  d.interface = {USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0, 0, 2, USB_CLASS_VENDOR_SPEC, 0, 0, 0};
  d.out = {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, 0x01 | USB_DIR_OUT, USB_ENDPOINT_XFER_BULK, kMaxPacket, 0};
  d.in = {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, 0x02 | USB_DIR_IN, USB_ENDPOINT_XFER_BULK, kMaxPacket, 0};
  return d;
}

// No strings: the interface names none.
struct __attribute__((packed)) FunctionStrings {
  usb_functionfs_strings_head header;
};

// Opens without O_CREAT, so a missing attribute is an error and no file is made in its place. The
// value goes out in one write, since configfs takes each write as a complete value. `error` is
// touched only on failure.
bool writeFile(const std::string& path, const std::string& text, std::string& error) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "open " + path + ": " + strerror(errno);
    return false;
  }
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (!written) error = "write " + path + ": " + strerror(errno);
  close(fd);
  return written;
}

// A file that cannot be opened reads as empty. A device that leaves sysfs during a scan therefore
// just fails to match.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string firstLine(const std::string& path) {
  std::string text = readFile(path);
  return text.substr(0, text.find('\n'));
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* entry = readdir(d)) {
      if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    }
    closedir(d);
  }
  return names;
}

// Gives the form sysfs uses for ids, four lower-case digits with leading zeros: 0x0694 becomes
// "0694". hostDevicePath compares these as text.
std::string hex4(std::uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value);
  return text;
}

// Waits, within a bound, until udevd has handled every event the kernel has sent so far.
bool settleUdev(std::string& error) {
  const char* argv[] = {"udevadm", "settle", "--timeout=30", nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "udevadm", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    error = "cannot run udevadm settle";
    return false;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = "udevadm settle did not finish";
    return false;
  }
  return true;
}

// Does nothing, but has to exist: an ignored signal would not interrupt a blocked read or write.
void onWakeSignal(int) {}

}  // namespace

// The signal handler and the stop pipe come before the threads, because the destructor needs both
// to end them. When setUp fails no thread starts, and plugIn hands out the stored error.
UsbGadgetBrick::UsbGadgetBrick(emulated_brick::BrickDescription description)
    : description_(std::move(description)), gadgetDir_(kGadgetDir), functionFsDir_(kFunctionFsDir) {
  struct sigaction action {};
  action.sa_handler = onWakeSignal;  // no SA_RESTART: the blocked call returns EINTR
  sigaction(kWakeSignal, &action, nullptr);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) == 0) {
    stopRead_.reset(ends[0]);
    stopWrite_.reset(ends[1]);
  }
  if (!setUp()) return;
  reader_ = std::thread([this] { readTelegrams(); });
  events_ = std::thread([this] { handleEvents(); });
}

// Stops at the first step that fails and leaves what it has made so far; the destructor does the
// removing. The order matters: directories before their attributes, the function before its link
// and its mount, the mount before ep0.
bool UsbGadgetBrick::setUp() {
  std::string& error = setupError_;
  if (access("/sys/kernel/config/usb_gadget", F_OK) != 0) {
    error = "no configfs gadget support (libcomposite not loaded, or configfs not mounted)";
    return false;
  }
  const std::string function = gadgetDir_ + "/functions/" + kFunction;
  const std::string config = gadgetDir_ + "/configs/c.1";
  // In configfs a mkdir creates the object, and the kernel fills in its attribute files. A
  // directory that already exists makes this fail.
  if (mkdir(gadgetDir_.c_str(), 0755) != 0 || mkdir((gadgetDir_ + "/strings/0x409").c_str(), 0755) != 0 ||
      mkdir(config.c_str(), 0755) != 0 || mkdir(function.c_str(), 0755) != 0) {
    error = "cannot create the gadget in configfs: " + std::string(strerror(errno));
    return false;
  }
  if (!writeFile(gadgetDir_ + "/idVendor", "0x" + hex4(kVendorId), error) ||
      !writeFile(gadgetDir_ + "/idProduct", "0x" + hex4(kProductId), error) ||
      !writeFile(gadgetDir_ + "/bcdUSB", "0x0200", error)) {
    return false;
  }
  // Without a serial the attribute stays unset, and hostDevicePath then goes by the ids alone.
  if (!description_.serial.empty() &&
      !writeFile(gadgetDir_ + "/strings/0x409/serialnumber", description_.serial, error)) {
    return false;
  }
  if (symlink(function.c_str(), (config + "/" + kFunction).c_str()) != 0) {
    error = "cannot add the function to the configuration: " + std::string(strerror(errno));
    return false;
  }
  // The result does not matter: the directory may already be there, and if it is missing the mount
  // fails.
  mkdir(functionFsDir_.c_str(), 0755);
  if (mount("nxt-brick", functionFsDir_.c_str(), "functionfs", 0, nullptr) != 0) {
    error = "cannot mount FunctionFS: " + std::string(strerror(errno));
    return false;
  }
  mounted_ = true;
  control_.reset(open((functionFsDir_ + "/ep0").c_str(), O_RDWR | O_CLOEXEC));
  const FunctionDescriptors descriptors = functionDescriptors();
  FunctionStrings strings{};
  strings.header = {FUNCTIONFS_STRINGS_MAGIC, sizeof strings, 0, 0};
  // FunctionFS wants the descriptors first and then a strings block, even one with no strings in
  // it. ep0 stays open afterwards, for handleEvents.
  if (!control_.valid() || write(control_.get(), &descriptors, sizeof descriptors) != sizeof descriptors ||
      write(control_.get(), &strings, sizeof strings) != sizeof strings) {
    error = "FunctionFS refused the descriptors: " + std::string(strerror(errno));
    return false;
  }
  // The endpoint files appear once the descriptors are in, numbered in their order.
  outFile_.reset(open((functionFsDir_ + "/ep1").c_str(), O_RDWR | O_CLOEXEC));
  inFile_.reset(open((functionFsDir_ + "/ep2").c_str(), O_RDWR | O_CLOEXEC));
  if (!outFile_.valid() || !inFile_.valid()) {
    error = "no endpoint files in FunctionFS: " + std::string(strerror(errno));
    return false;
  }
  return true;
}

UsbGadgetBrick::~UsbGadgetBrick() {
  std::string ignored;
  // Unplugged while both threads still run, so the host sees an ordinary disconnect.
  if (!hostDevicePath().empty()) unplug(ignored);
  {
    // Set under the mutex so that the reader cannot test its condition, miss the notification and
    // then sleep on.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // Wakes the poll in handleEvents, which has no timeout.
  if (write(stopWrite_.get(), "x", 1) < 0) {
  }
  if (events_.joinable()) events_.join();
  // The reader may sit in a read or write on an endpoint file, which only a signal interrupts; a
  // signal that comes just before the call is lost, so it is sent until the thread is gone.
  if (reader_.joinable()) {
    std::atomic<bool> done{false};
    std::thread waker([&] {
      while (!done) {
        pthread_kill(reader_.native_handle(), kWakeSignal);
        std::this_thread::sleep_for(10ms);
      }
    });
    reader_.join();
    done = true;
    waker.join();
  }
  // Open endpoint files would keep the mount busy, so they close before umount. Then configfs is
  // undone from the inside out: the link goes before the configuration and the function it joins,
  // and the gadget's own directory goes last. Results are not looked at, as setUp may have stopped
  // at any step.
  outFile_.reset();
  inFile_.reset();
  control_.reset();
  if (mounted_) umount(functionFsDir_.c_str());
  rmdir(functionFsDir_.c_str());
  unlink((gadgetDir_ + "/configs/c.1/" + kFunction).c_str());
  rmdir((gadgetDir_ + "/configs/c.1").c_str());
  rmdir((gadgetDir_ + "/functions/" + kFunction).c_str());
  rmdir((gadgetDir_ + "/strings/0x409").c_str());
  rmdir(gadgetDir_.c_str());
}

bool UsbGadgetBrick::plugIn(std::string& error) {
  if (!setupError_.empty()) {
    error = setupError_;
    return false;
  }
  const std::vector<std::string> controllers = entries(kUdcDir);
  if (controllers.empty()) {
    error = "no USB device controller (dummy_hcd not loaded)";
    return false;
  }
  int enablesBefore = 0;
  {
    // Read before the gadget is bound, because ENABLE may arrive before the wait below begins.
    // Comparing with the old count also keeps an earlier plugIn's event from satisfying this one.
    std::lock_guard<std::mutex> lock(mutex_);
    enablesBefore = enables_;
  }
  if (!writeFile(gadgetDir_ + "/UDC", controllers.front(), error)) return false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, kHostPatience, [&] { return enables_ > enablesBefore; })) {
      error = "the host never configured the gadget";
      return false;
    }
  }
  // ENABLE is the gadget's view; the host's sysfs entry and udevd's work on it may still be on
  // their way.
  return waitForHostDevice(true, error) && settleUdev(error);
}

bool UsbGadgetBrick::unplug(std::string& error) {
  // The kernel strips the newline and takes the empty name that remains as the order to unbind.
  if (!writeFile(gadgetDir_ + "/UDC", "\n", error)) return false;
  return waitForHostDevice(false, error) && settleUdev(error);
}

bool UsbGadgetBrick::waitForHostDevice(bool present, std::string& error) const {
  // With `present` true this waits for a path that is not empty, with false for an empty one.
  if (test_support::pollUntil([&] { return hostDevicePath().empty() != present; }, kHostPatience,
                              std::chrono::milliseconds(20))) {
    return true;
  }
  error = present ? "the host never showed the device in sysfs" : "the host still shows the device in sysfs";
  return false;
}

// Scans afresh on each call, since a replug can change the device's place. Devices have names such
// as "1-1" and their interfaces "1-1:1.0". The first device whose ids and serial match is taken.
std::string UsbGadgetBrick::hostDevicePath() const {
  const std::string devices = "/sys/bus/usb/devices";
  for (const std::string& name : entries(devices)) {
    if (name.find(':') != std::string::npos) continue;  // an interface
    const std::string path = devices + "/" + name;
    if (firstLine(path + "/idVendor") != hex4(kVendorId) || firstLine(path + "/idProduct") != hex4(kProductId)) continue;
    if (description_.serial.empty() || firstLine(path + "/serial") == description_.serial) return path;
  }
  return "";
}

std::string UsbGadgetBrick::deviceNode() const {
  const std::string path = hostDevicePath();
  if (path.empty()) return "";
  char node[64];
  // Both numbers are padded to three digits: bus 1, device 5 gives "/dev/bus/usb/001/005".
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", std::stoi(firstLine(path + "/busnum")),
                std::stoi(firstLine(path + "/devnum")));
  return node;
}

std::string UsbGadgetBrick::portPath() const {
  const std::string path = hostDevicePath();
  // For an empty path rfind gives npos, and npos + 1 wraps to 0, so the result is empty too.
  return path.substr(path.rfind('/') + 1);
}

bool UsbGadgetBrick::interfaceClaimed() const {
  const std::string path = hostDevicePath();
  if (path.empty()) return false;
  char driver[256];
  // The interface is number 0 of configuration 1, hence ":1.0". Its driver link is missing while
  // nothing is bound, which reads as not claimed. readlink adds no terminator, so a byte is kept
  // free for one.
  const ssize_t length = readlink((path + "/" + portPath() + ":1.0/driver").c_str(), driver, sizeof driver - 1);
  if (length <= 0) return false;
  driver[length] = '\0';
  const std::string name = driver;
  return name.substr(name.rfind('/') + 1) == "usbfs";
}

std::vector<std::uint8_t> UsbGadgetBrick::hostEndpointAddresses() const {
  const std::string path = hostDevicePath();
  std::vector<std::uint8_t> addresses;
  if (path.empty()) return addresses;
  // The raw descriptors the kernel read from the device: device, configuration, interface, endpoints.
  const std::string raw = readFile(path + "/descriptors");
  // Each descriptor starts with its own length and then its type; an endpoint's address is the
  // third byte. After a device (18 bytes), a configuration (9) and an interface (9), the first
  // endpoint starts at 36 and the next at 43. A length of 0 would not advance, so it ends the
  // walk.
  for (std::size_t at = 0; at + 2 <= raw.size() && raw[at] != 0; at += static_cast<std::uint8_t>(raw[at])) {
    if (raw[at + 1] == USB_DT_ENDPOINT && at + 2 < raw.size()) addresses.push_back(static_cast<std::uint8_t>(raw[at + 2]));
  }
  return addresses;
}

// The reader looks at the limit before each read, so set it before the telegrams it counts arrive.
void UsbGadgetBrick::stallAfter(std::size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  stallAfter_ = count;
}

void UsbGadgetBrick::haltAfter(std::size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Compared for equality after each motor command: a count that has already been passed does not
  // halt anything.
  haltAfter_ = count;
}

bool UsbGadgetBrick::waitForHalted(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return halted_; });
}

std::vector<Telegram> UsbGadgetBrick::telegrams() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return telegrams_;
}

std::vector<Telegram> UsbGadgetBrick::otherTelegrams() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return others_;
}

bool UsbGadgetBrick::waitForTelegrams(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts motor commands only; what went to others_ does not help to reach `count`.
  return changed_.wait_for(lock, timeout, [&] { return telegrams_.size() >= count; });
}

// One bulk OUT transfer is one telegram; a telegram that wants a reply gets it on the IN endpoint.
void UsbGadgetBrick::readTelegrams() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // This is the stall: with the limit reached the reader sleeps here and leaves the host's
      // transfers pending. stopping_ lets it out for the destructor.
      changed_.wait(lock, [&] { return stopping_ || telegrams_.size() < stallAfter_; });
    }
    if (stopping_) return;
    std::uint8_t buffer[kMaxPacket];
    const ssize_t count = read(outFile_.get(), buffer, sizeof buffer);
    // The read may have returned because of the wake signal.
    if (stopping_) return;
    if (count < 0) {
      // Unplugged (the request ends with ESHUTDOWN) or interrupted: the next read waits until
      // the host configures the device again.
      if (errno != EINTR) std::this_thread::sleep_for(10ms);
      continue;
    }
    const Telegram telegram(buffer, buffer + count);
    bool halt = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Byte 0 tells whether a reply is wanted, byte 1 is the opcode. Anything too short to have
      // one goes to others_.
      if (telegram.size() >= 2 && telegram[1] == kOpcodeSetOutputState) {
        telegrams_.push_back(telegram);
        halt = telegrams_.size() == haltAfter_;
      } else {
        others_.push_back(telegram);
      }
    }
    // Announced before the reply is written, so a waiter in waitForTelegrams can wake while the
    // reply is still to come.
    changed_.notify_all();
    if (std::optional<Telegram> reply = emulated_brick::replyTo(telegram, description_)) {
      if (write(inFile_.get(), reply->data(), reply->size()) < 0) {
      }
    }
    // Done after the reply, so with haltAfter(3) the third motor command is still recorded and
    // answered before the endpoint halts.
    if (halt) {
      // FunctionFS halts an endpoint when its file is used against its direction.
      const std::uint8_t byte = 0;
      // The byte goes nowhere; EBADMSG is how FunctionFS reports that it has halted the endpoint.
      // Any other outcome leaves halted_ false.
      const bool refused = write(outFile_.get(), &byte, 1) < 0 && errno == EBADMSG;
      std::lock_guard<std::mutex> lock(mutex_);
      halted_ = refused;
    }
    changed_.notify_all();
  }
}

// The function's events on ep0: ENABLE once the host set the configuration. Requests to the
// interface are none of the brick's business and are stalled.
void UsbGadgetBrick::handleEvents() {
  for (;;) {
    pollfd watched[2] = {{stopRead_.get(), POLLIN, 0}, {control_.get(), POLLIN, 0}};
    if (poll(watched, 2, -1) < 0) continue;
    // The stop pipe is checked first, so a pending ep0 event cannot delay the end of the thread.
    if (watched[0].revents) return;
    usb_functionfs_event events[4];
    const ssize_t count = read(control_.get(), events, sizeof events);
    if (count <= 0) {
      if (count < 0 && errno == EINTR) continue;
      return;
    }
    // One read can return several events, each of a fixed size, so the byte count gives their
    // number.
    for (std::size_t i = 0; i < static_cast<std::size_t>(count) / sizeof events[0]; ++i) {
      if (events[i].type == FUNCTIONFS_ENABLE) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++enables_;
      } else if (events[i].type == FUNCTIONFS_SETUP) {
        // Against the request's direction: FunctionFS answers it with a stall.
        if (events[i].u.setup.bRequestType & USB_DIR_IN) {
          if (read(control_.get(), nullptr, 0) < 0) {
          }
        } else if (write(control_.get(), nullptr, 0) < 0) {
        }
      }
      changed_.notify_all();
    }
  }
}

}  // namespace real_kernel
