// The gamepads among the input devices, and their coming and going, through sd-device: the only
// file that includes it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "gamepad/pad_listing.h"

typedef struct sd_event sd_event;
typedef struct sd_device_monitor sd_device_monitor;
typedef struct sd_device sd_device;

namespace gamepad {

// Every event node udev marks as a joystick or gamepad (ID_INPUT_JOYSTICK), by node number.
std::vector<PadListing> findPads();

// Added and removed input devices, as udev announces them.
class PadMonitor {
 public:
  struct Change {
    bool added = false;  // else removed
    std::string sysPath;
    bool isPad = false;  // added: udev marks it as a joystick or gamepad
    PadListing pad;      // added, when it is a pad
  };

  // Without a monitor (no netlink, say), valid() is false and no change ever comes.
  PadMonitor();
  ~PadMonitor();
  PadMonitor(const PadMonitor&) = delete;
  PadMonitor& operator=(const PadMonitor&) = delete;

  bool valid() const { return event_ != nullptr; }
  // What to poll for the next changes.
  int fd() const;
  // The changes announced since the last call, without blocking.
  std::vector<Change> receive();

 private:
  static int onDevice(sd_device_monitor* monitor, sd_device* device, void* self);

  sd_event* event_ = nullptr;
  sd_device_monitor* monitor_ = nullptr;
  std::vector<Change> received_;
};

}  // namespace gamepad
