// Windows console key records to keys: pure, so that the rules run in the tests of every platform.
#pragma once

#include <cstdint>
#include <vector>

namespace drive_console {

// What a console KEY_EVENT_RECORD carries that the keys need: its fields, without the Windows headers.
struct ConsoleKeyRecord {
  bool keyDown = true;
  std::uint16_t repeatCount = 1;
  std::uint16_t virtualKey = 0;
  char16_t character = 0;  // uChar.UnicodeChar: 0 for a key that gives no character
};

// The virtual-key codes the rules name, as WinUser.h numbers them.
constexpr std::uint16_t kVirtualKeyReturn = 0x0D;
constexpr std::uint16_t kVirtualKeyShift = 0x10;
constexpr std::uint16_t kVirtualKeyControl = 0x11;
constexpr std::uint16_t kVirtualKeyMenu = 0x12;  // Alt
constexpr std::uint16_t kVirtualKeyCapsLock = 0x14;
constexpr std::uint16_t kVirtualKeyLeftWindows = 0x5B;
constexpr std::uint16_t kVirtualKeyRightWindows = 0x5C;
constexpr std::uint16_t kVirtualKeyNumLock = 0x90;
constexpr std::uint16_t kVirtualKeyScrollLock = 0x91;
constexpr std::uint16_t kVirtualKeyLeftShift = 0xA0;  // to 0xA5: left and right Shift, Ctrl, Alt
constexpr std::uint16_t kVirtualKeyRightAlt = 0xA5;

// The character a console gives for Ctrl-C when processed input is off (or Wine passes it on).
constexpr char16_t kCtrlCCharacter = 3;

// What one record means.
enum class RecordMeaning { Keys, CtrlC };

// Appends the keys one record gives. A key-down record of the characters 8, 4, 6 or 5 (the main
// row or the keypad with Num Lock on) is that key, Enter (either) or the character 13 is Enter,
// another ASCII character is its own code, any other character is one other key, and so is a key
// that gives no character (arrows, F-keys, Home, the keypad with Num Lock off); each as many times
// as the record's repeat count says (a count of 0 is one press). Shift, Ctrl, Alt, the Windows
// keys and the lock keys alone give nothing, nor do key-up records, nor the second half of a
// character beyond the Basic Multilingual Plane (its first half was the one other key). The
// character 3 is Ctrl-C: it gives no key.
RecordMeaning takeKeyRecord(const ConsoleKeyRecord& record, std::vector<int>& keys);

}  // namespace drive_console
