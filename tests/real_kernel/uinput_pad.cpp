// uinput's ioctls: the device's capabilities, its ids and physical path, its events.
#include "real_kernel/uinput_pad.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/uinput.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace real_kernel {
namespace {

// Creates a virtual gamepad through /dev/uinput and plays input frames into it. The constructor
// opens the device, declares what the pad can do and creates it; the first failure ends up in
// setupError_. A caller has to find that empty before using send or eventNode, which work on the
// same descriptor. The destructor takes the pad away again.
std::string failed(const char* what) { return std::string(what) + ": " + strerror(errno); }

}  // namespace

UinputPad::UinputPad(const UinputPadModel& model) : fd_(open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC)) {
  if (!fd_.valid()) {
    setupError_ = failed("open /dev/uinput");
    return;
  }
  const int fd = fd_.get();
  bool ok = ioctl(fd, UI_SET_EVBIT, EV_KEY) == 0 && ioctl(fd, UI_SET_EVBIT, EV_ABS) == 0 &&
            ioctl(fd, UI_SET_EVBIT, EV_SYN) == 0 && ioctl(fd, UI_SET_KEYBIT, BTN_SOUTH) == 0 &&
            ioctl(fd, UI_SET_KEYBIT, BTN_START) == 0 && ioctl(fd, UI_SET_PHYS, model.phys.c_str()) == 0;
  // UI_ABS_SETUP enables the axis as well as giving its range, so no UI_SET_ABSBIT is needed. All
  // capabilities must be in before UI_DEV_CREATE.
  for (const int code : {ABS_X, ABS_Y}) {
    uinput_abs_setup axis{};
    axis.code = static_cast<std::uint16_t>(code);
    axis.absinfo.minimum = -32768;
    axis.absinfo.maximum = 32767;
    axis.absinfo.flat = 128;
    ok = ok && ioctl(fd, UI_ABS_SETUP, &axis) == 0;
  }
  uinput_setup setup{};
  setup.id.bustype = BUS_USB;
  setup.id.vendor = model.vendor;
  setup.id.product = model.product;
  setup.id.version = model.version;
  // The struct starts zeroed and the last byte is left alone, so a name that is too long is cut
  // but stays terminated.
  strncpy(setup.name, model.name.c_str(), UINPUT_MAX_NAME_SIZE - 1);
  ok = ok && ioctl(fd, UI_DEV_SETUP, &setup) == 0 && ioctl(fd, UI_DEV_CREATE) == 0;
  // After one ioctl fails the later ones are skipped, so errno still belongs to the failure.
  if (!ok) setupError_ = failed("uinput setup");
}

UinputPad::~UinputPad() {
  if (fd_.valid() && setupError_.empty()) ioctl(fd_.get(), UI_DEV_DESTROY);
}

bool UinputPad::send(const std::vector<UinputEvent>& frame) {
  std::vector<input_event> events;
  for (const UinputEvent& event : frame) {
    input_event written{};
    written.type = event.type;
    written.code = event.code;
    written.value = event.value;
    events.push_back(written);
  }
  input_event report{};
  report.type = EV_SYN;
  report.code = SYN_REPORT;
  events.push_back(report);
  const ssize_t size = static_cast<ssize_t>(events.size() * sizeof(input_event));
  // Two events go out as three records in a single write; a short write counts as failure.
  return write(fd_.get(), events.data(), static_cast<std::size_t>(size)) == size;
}

std::string UinputPad::eventNode() const {
  char sysName[64] = {};
  // The kernel's name for the device (inputN) leads to its sysfs folder, where the eventM entry
  // has a number of its own.
  if (ioctl(fd_.get(), UI_GET_SYSNAME(sizeof sysName), sysName) < 0) return {};
  const std::string folder = std::string("/sys/devices/virtual/input/") + sysName;
  std::string node;
  if (DIR* directory = opendir(folder.c_str())) {
    while (dirent* entry = readdir(directory)) {
      if (strncmp(entry->d_name, "event", 5) == 0) node = std::string("/dev/input/") + entry->d_name;
    }
    closedir(directory);
  }
  return node;
}

}  // namespace real_kernel
