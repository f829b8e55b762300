// With --hold on Windows: the console's key-up records and focus events as the releases the hold
// rules (drive_console/key_hold.h) take: pure, so that the rules run in the tests of every platform.
#pragma once

#include <cstdint>
#include <vector>

#include "drive_console/console_key_records.h"

namespace drive_console {

// The virtual-key codes of the keys that drive, on the main row and on the keypad.
constexpr std::uint16_t kVirtualKeyDigit0 = 0x30;    // '0' to '9': 0x30 to 0x39
constexpr std::uint16_t kVirtualKeyNumpad0 = 0x60;   // VK_NUMPAD0 to VK_NUMPAD9: 0x60 to 0x69

// Appends the codes one record gives with --hold: a key-down record's keys as takeKeyRecord gives
// them (the console repeats a held key as more key-down records); a key-up record of 8, 4, 6, 5 or
// Enter is that key's release, of any other key but Shift, Ctrl, Alt, the Windows and lock keys the
// release of another key (kRelease plus kOtherKey).
RecordMeaning takeHoldRecord(const ConsoleKeyRecord& record, std::vector<int>& codes);

// A FOCUS_EVENT_RECORD: the window losing the focus lets go of every key (kFocusOut), as no
// key-up record comes for a key let go in another window.
void takeFocusRecord(bool setFocus, std::vector<int>& codes);

}  // namespace drive_console
