// evdev frames in, the stick's powers and the keys the D-pad and the buttons stand for out.
#include "gamepad/pad_state.h"

#include <linux/input-event-codes.h>

namespace gamepad {
namespace {

constexpr int kPressed = 1;  // 0 is a release, 2 an autorepeat

}  // namespace

PadState::PadState(const PadLayout& layout, std::int8_t power) : layout_(layout), power_(power) {
  stick_ = position();
  dpadKey_ = dpadKey();
  leftShoulderShown_ = layout_.leftShoulder;
}

StickPosition PadState::position() const {
  const double right = layout_.x ? axisPosition(layout_.x->value, layout_.x->range) : 0.0;
  const double ahead = layout_.y ? -axisPosition(layout_.y->value, layout_.y->range) : 0.0;
  return {mixStick(ahead, right, power_), right == 0.0 && ahead == 0.0};
}

PadKey PadState::dpadKey() const {
  const bool up = layout_.hatY < 0 || layout_.dpadUp;
  const bool down = layout_.hatY > 0 || layout_.dpadDown;
  const bool left = layout_.hatX < 0 || layout_.dpadLeft;
  const bool right = layout_.hatX > 0 || layout_.dpadRight;
  // Down before up: should both ever be held, the stop wins.
  if (down) return PadKey::Stop;
  if (up) return PadKey::Ahead;
  if (left != right) return left ? PadKey::Left : PadKey::Right;
  return PadKey::Stop;
}

void PadState::feed(const PadEvent& event, std::vector<PadAction>& actions) {
  if (event.type == EV_ABS) {
    switch (event.code) {
      case ABS_X:
        if (layout_.x) layout_.x->value = event.value;
        break;
      case ABS_Y:
        if (layout_.y) layout_.y->value = event.value;
        break;
      case ABS_HAT0X:
        layout_.hatX = event.value;
        break;
      case ABS_HAT0Y:
        layout_.hatY = event.value;
        break;
      default:
        break;
    }
    return;
  }
  if (event.type == EV_KEY) {
    const bool down = event.value != 0;
    switch (event.code) {
      case BTN_DPAD_UP:
        layout_.dpadUp = down;
        break;
      case BTN_DPAD_DOWN:
        layout_.dpadDown = down;
        break;
      case BTN_DPAD_LEFT:
        layout_.dpadLeft = down;
        break;
      case BTN_DPAD_RIGHT:
        layout_.dpadRight = down;
        break;
      case BTN_TL:
        layout_.leftShoulder = down;
        break;
      case BTN_START:
        if (event.value == kPressed) startPressed_ = true;
        break;
      default:
        if (event.code == (layout_.hasSouth ? BTN_SOUTH : BTN_TRIGGER) && event.value == kPressed) stopPressed_ = true;
        break;
    }
    return;
  }
  if (event.type != EV_SYN || event.code != SYN_REPORT) return;
  // The shoulder first: pressed, it lets the stick of the same frame drive; let go, it stops it.
  if (layout_.leftShoulder != leftShoulderShown_) {
    leftShoulderShown_ = layout_.leftShoulder;
    actions.push_back({PadAction::Kind::Shoulder, {}, PadKey::Stop, leftShoulderShown_});
  }
  const StickPosition stick = position();
  if (stick != stick_) {
    stick_ = stick;
    actions.push_back({PadAction::Kind::Stick, stick, PadKey::Stop});
  }
  const PadKey dpad = dpadKey();
  if (dpad != dpadKey_) {
    dpadKey_ = dpad;
    actions.push_back({PadAction::Kind::Key, {}, dpad});
  }
  // The buttons after the stick and the D-pad: a stop or the end in the same frame goes last.
  if (stopPressed_) actions.push_back({PadAction::Kind::Key, {}, PadKey::Stop});
  if (startPressed_) actions.push_back({PadAction::Kind::Key, {}, PadKey::End});
  stopPressed_ = false;
  startPressed_ = false;
}

}  // namespace gamepad
