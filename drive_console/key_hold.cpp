// Held drive keys: presses and repeats move the deadline, releases and the deadline let go.
#include "drive_console/key_hold.h"

#include "drive_console/key_decoder.h"
#include "drive_console/key_table.h"

namespace drive_console {
namespace {

bool drives(int code) { return code == '8' || code == '4' || code == '6'; }

}  // namespace

bool KeyHold::letsGo(int code, Clock::time_point now) {
  if (drives(code)) {
    deadline_ = now + (code == held_ ? kRepeatGap : firstGap_);
    held_ = code;
    return false;
  }
  if (code == '5' || code == kKeyEnter || code == kCtrlC) {
    held_ = 0;  // they stop by themselves
    return false;
  }
  if (held_ == 0) return false;
  const bool release = isRelease(code) || code == kFocusOut;
  // Another drive key let go after this one took over says nothing about this one.
  if (!release || (isRelease(code) && drives(releasedKey(code)) && releasedKey(code) != held_)) return false;
  held_ = 0;
  return true;
}

std::optional<KeyHold::Clock::time_point> KeyHold::deadline() const {
  if (held_ == 0) return std::nullopt;
  return deadline_;
}

bool KeyHold::ranOut(Clock::time_point now) {
  if (held_ == 0 || now < deadline_) return false;
  held_ = 0;
  return true;
}

}  // namespace drive_console
