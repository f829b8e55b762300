// The stick's arming after stops.
#include "gamepad/stick_arming.h"

namespace gamepad {

void StickArming::reset(StickPosition stick) {
  stick_ = stick;
  armed_ = stick.centred;
}

std::optional<nxt_link::DriveState> StickArming::moved(StickPosition stick) {
  stick_ = stick;
  if (!armed_) {
    armed_ = stick.centred;
    return std::nullopt;
  }
  return stick.centred ? nxt_link::kStopped : stick.powers;
}

}  // namespace gamepad
