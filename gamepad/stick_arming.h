// When the stick may drive: a stop from anywhere else stays a stop until the stick was seen
// centred, so a stick still pushed, or jitter, never undoes it: pure, no I/O.
#pragma once

#include <optional>

#include "gamepad/stick_mixing.h"

namespace gamepad {

class StickArming {
 public:
  // The stick where it stands when the pad is opened, at the start or when it comes back: it
  // drives at once if it is centred, otherwise once it was.
  void reset(StickPosition stick);

  // The stick moved. Returns the powers to hand on, a stop when it is centred; nothing while it
  // waits to be seen centred (then being centred lets it drive from its next move on).
  std::optional<nxt_link::DriveState> moved(StickPosition stick);

  // The stick moved while the pad acts on nothing (suspended, in the background): its position
  // is kept, nothing is handed on.
  void seen(StickPosition stick) { stick_ = stick; }

  // A stop from any other source: the stick drives again only once it was seen centred, where it
  // stands now included.
  void stopped() { armed_ = stick_.centred; }

  // The user acted on the pad after a stop (with --hold, the shoulder pressed): the stick drives at
  // once from where it stands. Returns its powers; nothing while it is centred.
  std::optional<nxt_link::DriveState> actedOn() {
    armed_ = true;
    if (stick_.centred) return std::nullopt;
    return stick_.powers;
  }

  bool armed() const { return armed_; }

 private:
  StickPosition stick_;
  bool armed_ = true;
};

}  // namespace gamepad
