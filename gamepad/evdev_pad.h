// One gamepad's event node read through libevdev: the only file that includes it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "gamepad/pad_state.h"

struct libevdev;

namespace gamepad {

class EvdevPad {
 public:
  struct OpenFailure {
    enum class Kind { NoAccess, Busy, Other };
    Kind kind = Kind::Other;
    std::string error;  // what the system said
  };

  // Opens the node and grabs the pad (EVIOCGRAB), so that no other program acts on its events.
  // Returns nothing, with why in `failure`.
  static std::unique_ptr<EvdevPad> open(const std::string& path, OpenFailure& failure);
  ~EvdevPad();
  EvdevPad(const EvdevPad&) = delete;
  EvdevPad& operator=(const EvdevPad&) = delete;

  int fd() const { return fd_.get(); }
  // What the device has, and where its controls stand now.
  PadLayout layout() const;

  struct Next {
    enum class Kind {
      Event,    // `event`
      Dropped,  // the kernel dropped events; `resynced` brings the state up to date
      None,     // nothing more now
      Gone,     // the device went away, or cannot be read: then `error` says why
    };
    Kind kind = Kind::None;
    PadEvent event;
    std::vector<PadEvent> resynced;
    std::string error;
  };
  // The next event, without blocking.
  Next next();
  // Events read from the node and not yet taken with next().
  bool eventsPending() const;

 private:
  EvdevPad(common::UniqueFd fd, libevdev* device) : fd_(std::move(fd)), device_(device) {}

  common::UniqueFd fd_;
  libevdev* device_;
};

}  // namespace gamepad
