// The rules that turn a console's key records into the key codes the key table knows.
#include "drive_console/console_key_records.h"

#include "drive_console/key_decoder.h"
#include "drive_console/key_table.h"

namespace drive_console {
namespace {

constexpr char16_t kCarriageReturn = 13;
constexpr char16_t kFirstNonAscii = 0x80;
constexpr char16_t kFirstLowSurrogate = 0xDC00;
constexpr char16_t kLastLowSurrogate = 0xDFFF;

bool isModifierOrLock(std::uint16_t virtualKey) {
  switch (virtualKey) {
    case kVirtualKeyShift:
    case kVirtualKeyControl:
    case kVirtualKeyMenu:
    case kVirtualKeyCapsLock:
    case kVirtualKeyLeftWindows:
    case kVirtualKeyRightWindows:
    case kVirtualKeyNumLock:
    case kVirtualKeyScrollLock:
      return true;
    default:
      return virtualKey >= kVirtualKeyLeftShift && virtualKey <= kVirtualKeyRightAlt;
  }
}

// The key code a key-down record stands for, or nothing (0) for a record that is no key.
int keyOf(const ConsoleKeyRecord& record) {
  if (record.virtualKey == kVirtualKeyReturn || record.character == kCarriageReturn) return kKeyEnter;
  if (record.character == 0) return isModifierOrLock(record.virtualKey) ? 0 : kOtherKey;
  if (record.character >= kFirstLowSurrogate && record.character <= kLastLowSurrogate) return 0;
  if (record.character >= kFirstNonAscii) return kOtherKey;
  return record.character;
}

}  // namespace

RecordMeaning takeKeyRecord(const ConsoleKeyRecord& record, std::vector<int>& keys) {
  if (!record.keyDown) return RecordMeaning::Keys;
  if (record.character == kCtrlCCharacter) return RecordMeaning::CtrlC;
  const int key = keyOf(record);
  if (key == 0) return RecordMeaning::Keys;
  const int presses = record.repeatCount == 0 ? 1 : record.repeatCount;
  keys.insert(keys.end(), static_cast<std::size_t>(presses), key);
  return RecordMeaning::Keys;
}

}  // namespace drive_console
