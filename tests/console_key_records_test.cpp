// Console key records to keys: which records are keys, how many, and which are nothing.
#include "drive_console/console_key_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drive_console/key_decoder.h"
#include "drive_console/key_table.h"

namespace {

using drive_console::ConsoleKeyRecord;
using drive_console::kOtherKey;
using drive_console::RecordMeaning;

// Virtual-key codes of keys the rules do not name, as WinUser.h numbers them.
constexpr std::uint16_t kVirtualKey8 = 0x38;
// Virtual-key codes overlap character codes: 0x64 is 'd' and 0x76 is 'v' in ASCII. A code passed
// on as if it were a character would give the wrong key.
constexpr std::uint16_t kVirtualKeyNumpad4 = 0x64;
constexpr std::uint16_t kVirtualKeyUp = 0x26;
constexpr std::uint16_t kVirtualKeyF7 = 0x76;
constexpr std::uint16_t kVirtualKeyHome = 0x24;
constexpr std::uint16_t kVirtualKeyClear = 0x0C;  // the keypad's 5 with Num Lock off
constexpr std::uint16_t kVirtualKeyA = 0x41;
constexpr std::uint16_t kVirtualKeyC = 0x43;

// The fields go in the order down or up, repeat count, virtual key, character. A character of 0 is
// for keys that give none, such as the arrows and Shift.
ConsoleKeyRecord down(std::uint16_t virtualKey, char16_t character, std::uint16_t repeatCount = 1) {
  return ConsoleKeyRecord{true, repeatCount, virtualKey, character};
}

TEST(ConsoleKeyRecords, EachRecordGivesItsKeys) {
  struct Case {
    const char* name;
    ConsoleKeyRecord record;
    // The whole expected result, in order: a repeat count of 3 gives three entries, a count of 0
    // still gives one, and an empty list means the record adds nothing.
    std::vector<int> keys;
  };
  const std::vector<Case> cases = {
      {"8 on the main row", down(kVirtualKey8, u'8'), {'8'}},
      {"4 on the keypad, Num Lock on", down(kVirtualKeyNumpad4, u'4'), {'4'}},
      {"6 held: a repeat count of 3", down(0x36, u'6', 3), {'6', '6', '6'}},
      {"a repeat count of 0 is one press", down(0x35, u'5', 0), {'5'}},
      {"Enter", down(drive_console::kVirtualKeyReturn, u'\r'), {drive_console::kKeyEnter}},
      {"Ctrl-Enter gives a line feed: still Enter", down(drive_console::kVirtualKeyReturn, u'\n'),
       {drive_console::kKeyEnter}},
      {"Ctrl-M gives a carriage return: Enter, as on a terminal", down(0x4D, u'\r'), {drive_console::kKeyEnter}},
      {"an ASCII letter is its own code", down(kVirtualKeyA, u'a'), {'a'}},
      {"a shifted character is its own code", down(kVirtualKey8, u'*'), {'*'}},
      {"a character beyond ASCII is one other key", down(0xDE, u'\u00e4'), {kOtherKey}},
      {"the first half of a character beyond the BMP is one other key", down(0, u'\xd83d'), {kOtherKey}},
      {"its second half is nothing", down(0, u'\xde00'), {}},
      {"Up", down(kVirtualKeyUp, 0), {kOtherKey}},
      {"F7 held: each repeat one other key, never a digit", down(kVirtualKeyF7, 0, 2), {kOtherKey, kOtherKey}},
      {"Home", down(kVirtualKeyHome, 0), {kOtherKey}},
      {"the keypad's 5 with Num Lock off", down(kVirtualKeyClear, 0), {kOtherKey}},
      {"Shift", down(drive_console::kVirtualKeyShift, 0), {}},
      {"Ctrl", down(drive_console::kVirtualKeyControl, 0), {}},
      {"Alt", down(drive_console::kVirtualKeyMenu, 0), {}},
      {"right Alt", down(drive_console::kVirtualKeyRightAlt, 0), {}},
      {"left Shift", down(drive_console::kVirtualKeyLeftShift, 0), {}},
      {"a Windows key", down(drive_console::kVirtualKeyLeftWindows, 0), {}},
      {"Caps Lock", down(drive_console::kVirtualKeyCapsLock, 0), {}},
      {"Num Lock", down(drive_console::kVirtualKeyNumLock, 0), {}},
      {"Scroll Lock", down(drive_console::kVirtualKeyScrollLock, 0), {}},
      {"a key-up record", ConsoleKeyRecord{false, 1, kVirtualKey8, u'8'}, {}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // A fresh vector for each row, because takeKeyRecord appends and leaves what is already there.
    std::vector<int> keys;
    // The meaning is Keys even for the rows that add nothing, such as Shift or a key-up, so a
    // caller has to look at the vector to learn whether a key came.
    EXPECT_EQ(drive_console::takeKeyRecord(row.record, keys), RecordMeaning::Keys);
    EXPECT_EQ(keys, row.keys);
  }
}

TEST(ConsoleKeyRecords, TheCharacter3IsCtrlCAndNoKey) {
  // The vector starts with one key, so the checks below can tell a call that adds nothing from one
  // that clears the list.
  std::vector<int> keys{'8'};
  // Ctrl-C is told through the return value alone. Were the character 3 also appended, it would be
  // handled as a key press as well.
  EXPECT_EQ(drive_console::takeKeyRecord(down(kVirtualKeyC, drive_console::kCtrlCCharacter), keys),
            RecordMeaning::CtrlC);
  EXPECT_EQ(keys, std::vector<int>{'8'});
  // Released, it is nothing: the press was the one Ctrl-C.
  EXPECT_EQ(drive_console::takeKeyRecord(ConsoleKeyRecord{false, 1, kVirtualKeyC, drive_console::kCtrlCCharacter}, keys),
            RecordMeaning::Keys);
  EXPECT_EQ(keys, std::vector<int>{'8'});
}

// The records a console gives for a shifted character: Shift, then the character, then the
// releases. One key in all, which the key table does not list: one re-send.
TEST(ConsoleKeyRecords, AShiftedCharacterIsOneKey) {
  const std::vector<ConsoleKeyRecord> records = {
      down(drive_console::kVirtualKeyShift, 0),
      down(kVirtualKey8, u'*'),
      ConsoleKeyRecord{false, 1, kVirtualKey8, u'*'},
      ConsoleKeyRecord{false, 1, drive_console::kVirtualKeyShift, 0},
  };
  std::vector<int> keys;
  // One vector collects over all four records, so its size is the count for the whole run: only
  // the second record adds a key, '*'.
  for (const ConsoleKeyRecord& record : records) drive_console::takeKeyRecord(record, keys);
  // This has to be an ASSERT, since front() on an empty vector is undefined.
  ASSERT_EQ(keys.size(), 1u);
  // The record carries the virtual key of 8 but the character '*'. The character decides, so a
  // shifted 8 does not drive.
  EXPECT_FALSE(drive_console::lookUpKey(keys.front()).has_value());
}

}  // namespace
