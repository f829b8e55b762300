// sd-device's enumerator and monitor over the input subsystem.
#include "gamepad/udev_pads.h"

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-device.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace gamepad {
namespace {

constexpr const char* kEventNodePrefix = "/dev/input/event";

struct DeviceUnref {
  void operator()(sd_device* device) const { sd_device_unref(device); }
};
using DevicePtr = std::unique_ptr<sd_device, DeviceUnref>;

std::string property(sd_device* device, const char* key) {
  const char* value = nullptr;
  return sd_device_get_property_value(device, key, &value) >= 0 && value != nullptr ? value : "";
}

std::string attribute(sd_device* device, const char* name) {
  const char* value = nullptr;
  if (sd_device_get_sysattr_value(device, name, &value) < 0 || value == nullptr) return "";
  std::string text = value;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

int hexAttribute(sd_device* device, const char* name) {
  return static_cast<int>(std::strtol(attribute(device, name).c_str(), nullptr, 16));
}

bool openable(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// A pad's listing from its event node's device; nothing for any other device.
bool describePad(sd_device* device, PadListing& pad) {
  const char* devname = nullptr;
  const char* syspath = nullptr;
  if (sd_device_get_devname(device, &devname) < 0 || devname == nullptr ||
      std::strncmp(devname, kEventNodePrefix, std::strlen(kEventNodePrefix)) != 0) {
    return false;
  }
  if (property(device, "ID_INPUT_JOYSTICK") != "1") return false;
  sd_device_get_syspath(device, &syspath);
  pad.path = devname;
  pad.sysPath = syspath != nullptr ? syspath : "";
  // The name and the ids belong to the input device the event node hangs off.
  sd_device* parent = nullptr;
  if (sd_device_get_parent_with_subsystem_devtype(device, "input", nullptr, &parent) >= 0 && parent != nullptr) {
    pad.name = attribute(parent, "name");
    pad.identity.uniq = attribute(parent, "uniq");
    pad.identity.phys = attribute(parent, "phys");
    pad.identity.vendor = hexAttribute(parent, "id/vendor");
    pad.identity.product = hexAttribute(parent, "id/product");
    pad.identity.version = hexAttribute(parent, "id/version");
    pad.identity.name = pad.name;
    const char* parentPath = nullptr;
    if (sd_device_get_syspath(parent, &parentPath) >= 0 && parentPath != nullptr) {
      // Above "/input/inputN", whose number changes on every plug.
      std::string port = parentPath;
      const std::size_t input = port.rfind("/input/input");
      pad.identity.port = input == std::string::npos ? port : port.substr(0, input);
    }
  }
  const std::string idPath = property(device, "ID_PATH");
  if (!idPath.empty()) pad.identity.port = idPath;
  pad.accessible = openable(pad.path);
  return true;
}

int nodeNumber(const std::string& path) { return std::atoi(path.c_str() + std::strlen(kEventNodePrefix)); }

}  // namespace

std::vector<PadListing> findPads() {
  std::vector<PadListing> pads;
  sd_device_enumerator* enumerator = nullptr;
  if (sd_device_enumerator_new(&enumerator) < 0) return pads;
  // Devices udev has not processed (no database entry, as in a container without udevd, or just
  // plugged in) count too.
  sd_device_enumerator_allow_uninitialized(enumerator);
  sd_device_enumerator_add_match_subsystem(enumerator, "input", 1);
  for (sd_device* device = sd_device_enumerator_get_device_first(enumerator); device != nullptr;
       device = sd_device_enumerator_get_device_next(enumerator)) {
    PadListing pad;
    if (describePad(device, pad)) pads.push_back(pad);
  }
  sd_device_enumerator_unref(enumerator);
  std::sort(pads.begin(), pads.end(),
            [](const PadListing& a, const PadListing& b) { return nodeNumber(a.path) < nodeNumber(b.path); });
  return pads;
}

PadMonitor::PadMonitor() {
  if (sd_event_new(&event_) < 0) {
    event_ = nullptr;
    return;
  }
  if (sd_device_monitor_new(&monitor_) < 0 || sd_device_monitor_attach_event(monitor_, event_) < 0 ||
      sd_device_monitor_filter_add_match_subsystem_devtype(monitor_, "input", nullptr) < 0 ||
      sd_device_monitor_start(monitor_, onDevice, this) < 0) {
    if (monitor_ != nullptr) sd_device_monitor_unref(monitor_);
    monitor_ = nullptr;
    sd_event_unref(event_);
    event_ = nullptr;
  }
}

PadMonitor::~PadMonitor() {
  if (monitor_ != nullptr) sd_device_monitor_unref(monitor_);
  if (event_ != nullptr) sd_event_unref(event_);
}

int PadMonitor::fd() const { return event_ != nullptr ? sd_event_get_fd(event_) : -1; }

std::vector<PadMonitor::Change> PadMonitor::receive() {
  // One poll that does not wait is cheaper than a turn of the event loop, and nearly always
  // finds nothing.
  pollfd announcements = {fd(), POLLIN, 0};
  if (event_ != nullptr && poll(&announcements, 1, 0) == 1) {
    while (sd_event_run(event_, 0) > 0) {
    }
  }
  std::vector<Change> changes;
  changes.swap(received_);
  return changes;
}

int PadMonitor::onDevice(sd_device_monitor*, sd_device* device, void* self) {
  sd_device_action_t action = _SD_DEVICE_ACTION_INVALID;
  const char* syspath = nullptr;
  if (sd_device_get_action(device, &action) < 0 || sd_device_get_syspath(device, &syspath) < 0) return 0;
  Change change;
  change.sysPath = syspath;
  if (action == SD_DEVICE_REMOVE) {
    static_cast<PadMonitor*>(self)->received_.push_back(change);
    return 0;
  }
  if (action != SD_DEVICE_ADD) return 0;
  change.added = true;
  // The announcement carries the properties, not the attributes: read the device afresh.
  sd_device* fresh = nullptr;
  if (sd_device_new_from_syspath(&fresh, syspath) >= 0) {
    DevicePtr owned(fresh);
    change.isPad = describePad(fresh, change.pad);
  }
  if (!change.isPad) change.isPad = describePad(device, change.pad);
  static_cast<PadMonitor*>(self)->received_.push_back(change);
  return 0;
}

}  // namespace gamepad
