// XInputGetState on a 10 ms timer, through the shared rules of gamepad/xinput_pad.h.
#include "gamepad/windows_xinput_pad.h"

#include <xinput.h>

#include <array>

namespace gamepad {
namespace {

// SetWaitableTimer counts in 100 ns; a negative due time is relative.
constexpr LONGLONG kHundredNanosecondsAMillisecond = 10000;

std::optional<XInputGamepad> readSlot(int slot, DWORD* packet = nullptr) {
  XINPUT_STATE state{};
  if (XInputGetState(static_cast<DWORD>(slot), &state) != ERROR_SUCCESS) return std::nullopt;
  if (packet) *packet = state.dwPacketNumber;
  return XInputGamepad{state.Gamepad.wButtons, state.Gamepad.sThumbLX, state.Gamepad.sThumbLY};
}

std::string slotName(int slot) { return "the controller in XInput's slot " + std::to_string(slot); }

}  // namespace

std::vector<int> WindowsXInputPad::connectedSlots() {
  std::vector<int> slots;
  for (int slot = 0; slot < kXInputSlots; ++slot) {
    if (readSlot(slot)) slots.push_back(slot);
  }
  return slots;
}

std::unique_ptr<WindowsXInputPad> WindowsXInputPad::open(std::optional<int> wanted, std::int8_t power,
                                                         std::string& error) {
  std::array<bool, kXInputSlots> connected{};
  for (int slot = 0; slot < kXInputSlots; ++slot) connected[static_cast<std::size_t>(slot)] = readSlot(slot).has_value();
  const std::optional<int> slot = chooseXInputSlot(wanted, connected, error);
  if (!slot) return nullptr;
  DWORD packet = 0;
  const std::optional<XInputGamepad> first = readSlot(*slot, &packet);
  if (!first) {
    error = "no gamepad found: " + slotName(*slot) + " went away as it was opened";
    return nullptr;
  }
  const HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  LARGE_INTEGER due;
  due.QuadPart = -kXInputPollMs * kHundredNanosecondsAMillisecond;
  if (timer == nullptr || !SetWaitableTimer(timer, &due, kXInputPollMs, nullptr, nullptr, FALSE)) {
    error = "gamepad: the poll timer failed, error " + std::to_string(GetLastError());
    if (timer != nullptr) CloseHandle(timer);
    return nullptr;
  }
  std::unique_ptr<WindowsXInputPad> pad(new WindowsXInputPad(*slot, timer, *first, power));
  pad->packet_ = packet;
  return pad;
}

WindowsXInputPad::~WindowsXInputPad() {
  CancelWaitableTimer(timer_);
  CloseHandle(timer_);
}

XInputRead WindowsXInputPad::poll() {
  XInputRead read;
  DWORD packet = 0;
  const std::optional<XInputGamepad> now = readSlot(slot_, &packet);
  if (!now) {
    if (!away_) {
      away_ = true;
      read.kind = XInputRead::Kind::Gone;
      read.text = slotName(slot_) + " went away";
    }
    return read;
  }
  if (away_) {
    away_ = false;
    state_ = XInputPadState(*now, power_);
    packet_ = packet;
    read.kind = XInputRead::Kind::Back;
    read.text = slotName(slot_) + " is back";
    read.stick = state_.stick();
    return read;
  }
  // The packet number moves only when the state changed.
  if (packet == packet_) return read;
  packet_ = packet;
  state_.feed(*now, read.actions);
  return read;
}

}  // namespace gamepad
