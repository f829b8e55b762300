// An XInput controller read through XInput 1.4, polled on a waitable timer: the only file that
// includes xinput.h.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gamepad/xinput_pad.h"

namespace gamepad {

// XInput has no notification: the controller is read every 10 ms, from the start line to the end.
constexpr int kXInputPollMs = 10;

struct XInputRead {
  enum class Kind {
    Actions,  // `actions`: what changed since the last poll (may be none)
    Gone,     // the controller went away: `text` says so
    Back,     // a controller is in the slot again: `text` says so, `stick` where it stands
  };
  Kind kind = Kind::Actions;
  std::vector<PadAction> actions;
  std::string text;
  StickPosition stick;
};

class WindowsXInputPad {
 public:
  // The controller in `wanted` (0 to 3), or without it the first connected one (parseXInputSlot
  // reads --gamepad's value). Returns nothing, with the one line to show in `error`, when there is
  // none, or the timer cannot be made.
  static std::unique_ptr<WindowsXInputPad> open(std::optional<int> wanted, std::int8_t power, std::string& error);
  // The slots (0 to 3) a controller is connected in now, for --list.
  static std::vector<int> connectedSlots();
  ~WindowsXInputPad();
  WindowsXInputPad(const WindowsXInputPad&) = delete;
  WindowsXInputPad& operator=(const WindowsXInputPad&) = delete;

  // Signalled every kXInputPollMs: then poll().
  HANDLE waitHandle() const { return timer_; }
  // Reads the controller once. XInput gives no identity: one that comes back in the same slot
  // counts as the same controller.
  XInputRead poll();
  StickPosition stick() const { return state_.stick(); }
  // The controller went away and has not come back.
  bool away() const { return away_; }
  int slot() const { return slot_; }

 private:
  WindowsXInputPad(int slot, HANDLE timer, const XInputGamepad& first, std::int8_t power)
      : slot_(slot), timer_(timer), power_(power), state_(first, power) {}

  int slot_;
  HANDLE timer_;
  std::int8_t power_;
  XInputPadState state_;
  bool away_ = false;
  DWORD packet_ = 0;
};

}  // namespace gamepad
