// What a gamepad's evdev events mean for the vehicle, frame by frame: the stick's powers, the
// D-pad and the buttons as keys: pure, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "gamepad/stick_mixing.h"

namespace gamepad {

// One evdev event (struct input_event without its time).
struct PadEvent {
  std::uint16_t type = 0;
  std::uint16_t code = 0;
  std::int32_t value = 0;
};

// What the device has and where its controls stand when it is opened.
struct PadLayout {
  struct Axis {
    AxisRange range;
    int value = 0;
  };
  std::optional<Axis> x;  // ABS_X: right towards its maximum; none counts as centred
  std::optional<Axis> y;  // ABS_Y: ahead towards its minimum
  int hatX = 0;           // ABS_HAT0X, ABS_HAT0Y: -1, 0 or 1
  int hatY = 0;
  bool dpadUp = false, dpadDown = false, dpadLeft = false, dpadRight = false;  // BTN_DPAD_*
  bool hasSouth = false;  // BTN_SOUTH stops; without it, BTN_TRIGGER does
  bool hasLeftShoulder = false;  // BTN_TL, which --hold needs
  bool leftShoulder = false;     // held
};

// The keys the D-pad and the buttons stand for: 8, 4, 6, 5 and Enter.
enum class PadKey { Ahead, Left, Right, Stop, End };

struct PadAction {
  enum class Kind {
    Stick,  // the stick's powers (or its being centred) changed: `stick`
    Key,    // the D-pad or a button acts as `key`
    Shoulder,  // the left shoulder button was pressed or let go: `held`
  };
  Kind kind = Kind::Stick;
  StickPosition stick;
  PadKey key = PadKey::Stop;
  bool held = false;
};

class PadState {
 public:
  PadState(const PadLayout& layout, std::int8_t power);

  // Takes one event. At the frame's end (SYN_REPORT) adds what the frame did, in this order: the
  // left shoulder button, when it was pressed or let go; the stick, when its powers changed; the D-pad, when the key it stands for changed (up 8, left 4,
  // right 6; down or let go 5; on a diagonal, up or down wins); the stop button pressed (5); the
  // start button pressed (Enter).
  void feed(const PadEvent& event, std::vector<PadAction>& actions);

  StickPosition stick() const { return stick_; }
  bool leftShoulder() const { return layout_.leftShoulder; }

 private:
  StickPosition position() const;
  PadKey dpadKey() const;

  PadLayout layout_;
  std::int8_t power_;
  StickPosition stick_;
  PadKey dpadKey_;
  bool stopPressed_ = false;
  bool startPressed_ = false;
  bool leftShoulderShown_ = false;
};

}  // namespace gamepad
