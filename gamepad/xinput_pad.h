// An XInput controller's states in the program's terms: the stick's powers, the D-pad and the
// buttons as keys, the left shoulder for --hold, and which slot --gamepad names: pure, no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gamepad/pad_state.h"

namespace gamepad {

// XInput's own dead zone for the left stick, XINPUT_GAMEPAD_LEFT_THUMB_DEADZONE in xinput.h.
constexpr int kXInputLeftThumbDeadZone = 7849;
constexpr int kXInputSlots = 4;  // XUSER_MAX_COUNT

// XINPUT_GAMEPAD's wButtons bits, as xinput.h numbers them.
constexpr std::uint16_t kXInputDpadUp = 0x0001;
constexpr std::uint16_t kXInputDpadDown = 0x0002;
constexpr std::uint16_t kXInputDpadLeft = 0x0004;
constexpr std::uint16_t kXInputDpadRight = 0x0008;
constexpr std::uint16_t kXInputStart = 0x0010;
constexpr std::uint16_t kXInputLeftShoulder = 0x0100;
constexpr std::uint16_t kXInputA = 0x1000;

// What an XINPUT_GAMEPAD holds that the program reads, without the Windows headers.
struct XInputGamepad {
  std::uint16_t buttons = 0;
  std::int16_t thumbLX = 0;  // right towards 32767
  std::int16_t thumbLY = 0;  // ahead towards 32767 (evdev's ABS_Y runs the other way)
};

// Where the left stick stands: each axis over -32768..32767 with XInput's dead zone as its flat,
// then mixed as on Linux.
StickPosition xinputStick(const XInputGamepad& pad, std::int8_t power);

// Successive polled states to the actions PadState gives for evdev frames, in the same order: the
// left shoulder pressed or let go, the stick's powers changed, the D-pad's key changed (up 8, left
// 4, right 6; down or let go 5; down wins over up, up over left and right), A pressed (5), Start
// pressed (Enter). A press is a button seen up in one poll and down in the next.
class XInputPadState {
 public:
  XInputPadState(const XInputGamepad& first, std::int8_t power);

  void feed(const XInputGamepad& now, std::vector<PadAction>& actions);
  StickPosition stick() const { return stick_; }
  bool leftShoulder() const { return (last_.buttons & kXInputLeftShoulder) != 0; }

 private:
  XInputGamepad last_;
  std::int8_t power_;
  StickPosition stick_;
  PadKey dpadKey_;
};

// --gamepad's value on Windows: empty is the first connected controller (`slot` left empty), "0"
// to "3" that slot. Returns false for anything else, with the line to show in `error`.
bool parseXInputSlot(const std::string& which, std::optional<int>& slot, std::string& error);

// The slot to read: `wanted` when given and connected, else the first connected one. Nothing,
// with the line to show in `error`, when there is none.
std::optional<int> chooseXInputSlot(std::optional<int> wanted, const std::array<bool, kXInputSlots>& connected,
                                    std::string& error);

}  // namespace gamepad
