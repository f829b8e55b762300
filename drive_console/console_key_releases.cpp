// Key-up records and focus events to the releases of the hold rules.
#include "drive_console/console_key_releases.h"

#include "drive_console/key_decoder.h"
#include "drive_console/key_table.h"

namespace drive_console {
namespace {

bool isDriveDigit(int digit) { return digit == 8 || digit == 4 || digit == 6 || digit == 5; }

// The key a key-up record lets go of; 0 for none. The record's character where it has one, else
// its virtual key: the key-up record's character rests on documentation alone (KEY_EVENT_RECORD
// says nothing of it for key-up records), so the virtual key of a digit is taken too.
int releasedKeyOf(const ConsoleKeyRecord& record) {
  std::vector<int> asPressed;
  ConsoleKeyRecord down = record;
  down.keyDown = true;
  down.repeatCount = 1;
  if (takeKeyRecord(down, asPressed) == RecordMeaning::CtrlC || asPressed.empty()) return 0;
  const int key = asPressed.front();
  if (key == '8' || key == '4' || key == '6' || key == '5' || key == kKeyEnter) return key;
  if (record.character == 0) {
    for (const std::uint16_t first : {kVirtualKeyDigit0, kVirtualKeyNumpad0}) {
      const int digit = record.virtualKey - first;
      if (digit >= 0 && digit <= 9 && isDriveDigit(digit)) return '0' + digit;
    }
  }
  return kOtherKey;
}

}  // namespace

RecordMeaning takeHoldRecord(const ConsoleKeyRecord& record, std::vector<int>& codes) {
  if (record.keyDown) return takeKeyRecord(record, codes);
  if (const int key = releasedKeyOf(record); key != 0) codes.push_back(kRelease + key);
  return RecordMeaning::Keys;
}

void takeFocusRecord(bool setFocus, std::vector<int>& codes) { codes.push_back(setFocus ? kFocusIn : kFocusOut); }

}  // namespace drive_console
