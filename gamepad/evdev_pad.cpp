// libevdev over a pad's node: open, grab, read, resync after a drop.
#include "gamepad/evdev_pad.h"

#include <errno.h>
#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <poll.h>
#include <string.h>

namespace gamepad {
namespace {

std::optional<PadLayout::Axis> axis(libevdev* device, unsigned code) {
  const input_absinfo* info = libevdev_get_abs_info(device, code);
  if (info == nullptr) return std::nullopt;
  return PadLayout::Axis{{info->minimum, info->maximum, info->flat}, info->value};
}

}  // namespace

std::unique_ptr<EvdevPad> EvdevPad::open(const std::string& path, OpenFailure& failure) {
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    failure.kind = errno == EACCES || errno == EPERM ? OpenFailure::Kind::NoAccess : OpenFailure::Kind::Other;
    failure.error = strerror(errno);
    return nullptr;
  }
  libevdev* device = nullptr;
  if (const int rc = libevdev_new_from_fd(fd.get(), &device); rc < 0) {
    failure = {OpenFailure::Kind::Other, std::string("not an input device: ") + strerror(-rc)};
    return nullptr;
  }
  std::unique_ptr<EvdevPad> pad(new EvdevPad(std::move(fd), device));
  if (const int rc = libevdev_grab(device, LIBEVDEV_GRAB); rc < 0) {
    failure = {rc == -EBUSY ? OpenFailure::Kind::Busy : OpenFailure::Kind::Other,
               std::string("EVIOCGRAB: ") + strerror(-rc)};
    return nullptr;
  }
  return pad;
}

EvdevPad::~EvdevPad() {
  // Closing the node would release the grab too; a pad that is gone refuses this, which is fine.
  libevdev_grab(device_, LIBEVDEV_UNGRAB);
  libevdev_free(device_);
}

PadLayout EvdevPad::layout() const {
  PadLayout layout;
  layout.x = axis(device_, ABS_X);
  layout.y = axis(device_, ABS_Y);
  layout.hatX = libevdev_get_event_value(device_, EV_ABS, ABS_HAT0X);
  layout.hatY = libevdev_get_event_value(device_, EV_ABS, ABS_HAT0Y);
  layout.dpadUp = libevdev_get_event_value(device_, EV_KEY, BTN_DPAD_UP) != 0;
  layout.dpadDown = libevdev_get_event_value(device_, EV_KEY, BTN_DPAD_DOWN) != 0;
  layout.dpadLeft = libevdev_get_event_value(device_, EV_KEY, BTN_DPAD_LEFT) != 0;
  layout.dpadRight = libevdev_get_event_value(device_, EV_KEY, BTN_DPAD_RIGHT) != 0;
  layout.hasSouth = libevdev_has_event_code(device_, EV_KEY, BTN_SOUTH) != 0;
  layout.hasLeftShoulder = libevdev_has_event_code(device_, EV_KEY, BTN_TL) != 0;
  layout.leftShoulder = libevdev_get_event_value(device_, EV_KEY, BTN_TL) != 0;
  return layout;
}

// Its queue first; when that is empty it looks at the node too (a poll that does not wait).
bool EvdevPad::eventsPending() const { return libevdev_has_event_pending(device_) > 0; }

EvdevPad::Next EvdevPad::next() {
  Next next;
  // Nothing queued and nothing to read (a poll that does not wait): no read that would only
  // find nothing.
  if (!eventsPending()) return next;
  input_event event{};
  int rc = libevdev_next_event(device_, LIBEVDEV_READ_FLAG_NORMAL, &event);
  if (rc == LIBEVDEV_READ_STATUS_SUCCESS) {
    next.kind = Next::Kind::Event;
    next.event = {event.type, event.code, event.value};
    return next;
  }
  if (rc == LIBEVDEV_READ_STATUS_SYNC) {
    next.kind = Next::Kind::Dropped;
    while ((rc = libevdev_next_event(device_, LIBEVDEV_READ_FLAG_SYNC, &event)) == LIBEVDEV_READ_STATUS_SYNC) {
      next.resynced.push_back({event.type, event.code, event.value});
    }
    return next;
  }
  if (rc != -EAGAIN && rc != -EINTR) {
    // ENODEV is the device removed; anything else is worth saying.
    next.kind = Next::Kind::Gone;
    if (rc != -ENODEV) next.error = std::string("read: ") + strerror(-rc);
    return next;
  }
  // A removed device's node hangs up; reading it may just find nothing.
  pollfd node = {fd_.get(), POLLIN, 0};
  if (poll(&node, 1, 0) == 1 && (node.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (node.revents & POLLIN) == 0) {
    next.kind = Next::Kind::Gone;
  }
  return next;
}

}  // namespace gamepad
