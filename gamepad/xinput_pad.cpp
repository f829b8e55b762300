// XInput's polled states to the stick's powers and the pad's keys, with the Linux program's rules.
#include "gamepad/xinput_pad.h"

namespace gamepad {
namespace {

// Centred on 0, as XInput's dead zone is: -32768 lies past the range's end and counts as full.
constexpr AxisRange kThumbRange{-32767, 32767, kXInputLeftThumbDeadZone};

PadKey dpadKeyOf(std::uint16_t buttons) {
  if (buttons & kXInputDpadDown) return PadKey::Stop;
  if (buttons & kXInputDpadUp) return PadKey::Ahead;
  const bool left = (buttons & kXInputDpadLeft) != 0;
  const bool right = (buttons & kXInputDpadRight) != 0;
  if (left != right) return left ? PadKey::Left : PadKey::Right;
  return PadKey::Stop;
}

bool pressed(std::uint16_t before, std::uint16_t now, std::uint16_t button) {
  return (before & button) == 0 && (now & button) != 0;
}

}  // namespace

StickPosition xinputStick(const XInputGamepad& pad, std::int8_t power) {
  const double right = axisPosition(pad.thumbLX, kThumbRange);
  const double ahead = axisPosition(pad.thumbLY, kThumbRange);
  return {mixStick(ahead, right, power), right == 0.0 && ahead == 0.0};
}

XInputPadState::XInputPadState(const XInputGamepad& first, std::int8_t power)
    : last_(first), power_(power), stick_(xinputStick(first, power)), dpadKey_(dpadKeyOf(first.buttons)) {}

void XInputPadState::feed(const XInputGamepad& now, std::vector<PadAction>& actions) {
  const XInputGamepad before = last_;
  last_ = now;
  if (((before.buttons ^ now.buttons) & kXInputLeftShoulder) != 0) {
    actions.push_back({PadAction::Kind::Shoulder, {}, PadKey::Stop, leftShoulder()});
  }
  const StickPosition stick = xinputStick(now, power_);
  if (stick != stick_) {
    stick_ = stick;
    actions.push_back({PadAction::Kind::Stick, stick, PadKey::Stop});
  }
  const PadKey dpad = dpadKeyOf(now.buttons);
  if (dpad != dpadKey_) {
    dpadKey_ = dpad;
    actions.push_back({PadAction::Kind::Key, {}, dpad});
  }
  if (pressed(before.buttons, now.buttons, kXInputA)) actions.push_back({PadAction::Kind::Key, {}, PadKey::Stop});
  if (pressed(before.buttons, now.buttons, kXInputStart)) actions.push_back({PadAction::Kind::Key, {}, PadKey::End});
}

bool parseXInputSlot(const std::string& which, std::optional<int>& slot, std::string& error) {
  slot.reset();
  if (which.empty()) return true;
  if (which.size() == 1 && which[0] >= '0' && which[0] < '0' + kXInputSlots) {
    slot = which[0] - '0';
    return true;
  }
  error = "--gamepad=" + which + ": on Windows a controller is its XInput slot, 0 to 3";
  return false;
}

std::optional<int> chooseXInputSlot(std::optional<int> wanted, const std::array<bool, kXInputSlots>& connected,
                                    std::string& error) {
  if (wanted) {
    if (connected[static_cast<std::size_t>(*wanted)]) return wanted;
    error = "no gamepad found in XInput's slot " + std::to_string(*wanted) + ": connect one there, or give none for the first connected";
    return std::nullopt;
  }
  for (int slot = 0; slot < kXInputSlots; ++slot) {
    if (connected[static_cast<std::size_t>(slot)]) return slot;
  }
  error = "no gamepad found: connect an XInput controller, by USB or paired";
  return std::nullopt;
}

}  // namespace gamepad
