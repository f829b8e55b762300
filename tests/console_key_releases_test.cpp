// --hold on Windows: console key records and focus events through the hold rules.
#include "drive_console/console_key_releases.h"

#include <gtest/gtest.h>

#include <vector>

#include "drive_console/key_decoder.h"
#include "drive_console/key_hold.h"
#include "drive_console/key_table.h"

namespace {

using drive_console::ConsoleKeyRecord;

// On the main row the virtual key equals the digit's character, 0x38 for '8'. On the keypad it
// does not: 0x68 is 'h' in ASCII, so a keypad release without a character has to be mapped back to
// its digit.
constexpr std::uint16_t kVirtualKey8 = 0x38, kVirtualKey4 = 0x34, kVirtualKey6 = 0x36;
constexpr std::uint16_t kVirtualKeyNumpad8 = 0x68, kVirtualKeyUp = 0x26, kVirtualKeyA = 0x41;

ConsoleKeyRecord down(std::uint16_t virtualKey, char16_t character) { return {true, 1, virtualKey, character}; }
ConsoleKeyRecord up(std::uint16_t virtualKey, char16_t character) { return {false, 1, virtualKey, character}; }

// A release is written as kRelease plus the key's own code, so presses and releases share one list
// of ints. The drive keys and Enter keep their identity when let go, 'a' and an arrow both become
// kRelease + kOtherKey, and Shift and Ctrl give nothing.
TEST(ConsoleKeyReleases, RecordsToCodes) {
  const int released = drive_console::kRelease;
  struct Case {
    const char* name;
    ConsoleKeyRecord record;
    std::vector<int> codes;
  };
  const std::vector<Case> cases = {
      {"8 pressed", down(kVirtualKey8, u'8'), {'8'}},
      {"8 repeated by the console", {true, 3, kVirtualKey8, u'8'}, {'8', '8', '8'}},
      {"8 let go", up(kVirtualKey8, u'8'), {released + '8'}},
      {"the keypad's 8 let go, Num Lock on", up(kVirtualKeyNumpad8, u'8'), {released + '8'}},
      {"8 let go with no character in the record", up(kVirtualKey8, 0), {released + '8'}},
      {"the keypad's 8 let go with no character", up(kVirtualKeyNumpad8, 0), {released + '8'}},
      {"4 and 6 let go", up(kVirtualKey4, u'4'), {released + '4'}},
      {"Enter let go", up(drive_console::kVirtualKeyReturn, u'\r'), {released + drive_console::kKeyEnter}},
      {"another key let go", up(kVirtualKeyA, u'a'), {released + drive_console::kOtherKey}},
      {"an arrow let go", up(kVirtualKeyUp, 0), {released + drive_console::kOtherKey}},
      {"Shift let go is nothing", up(drive_console::kVirtualKeyShift, 0), {}},
      {"Ctrl let go is nothing", up(drive_console::kVirtualKeyControl, 0), {}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    std::vector<int> codes;
    EXPECT_EQ(drive_console::takeHoldRecord(row.record, codes), drive_console::RecordMeaning::Keys);
    EXPECT_EQ(codes, row.codes);
  }
  std::vector<int> codes;
  // False is the focus lost and true the focus gained. Both calls append to the same vector, so
  // the check also covers their order.
  drive_console::takeFocusRecord(false, codes);
  drive_console::takeFocusRecord(true, codes);
  EXPECT_EQ(codes, (std::vector<int>{drive_console::kFocusOut, drive_console::kFocusIn}));
  // The focus codes have to go first, or the check that Ctrl-C adds no code would fail on them.
  codes.clear();
  EXPECT_EQ(drive_console::takeHoldRecord(down(0x43, 3), codes), drive_console::RecordMeaning::CtrlC);
  EXPECT_TRUE(codes.empty());
}

// What the hold rules make of a run of records: where the held key is let go.
TEST(ConsoleKeyReleases, RecordsThroughTheHoldRules) {
  // For FocusOut the record stays at its defaults and is not looked at; the kind alone picks the
  // call in the loop below.
  struct Event {
    enum class Kind { Record, FocusOut } kind = Kind::Record;
    ConsoleKeyRecord record;
  };
  const auto rec = [](ConsoleKeyRecord record) { return Event{Event::Kind::Record, record}; };
  const Event focusOut{Event::Kind::FocusOut, {}};
  struct Case {
    const char* name;
    std::vector<Event> events;
    // In the takeover row 6 is the held key from event 1 on, so the release of 8 at event 2 does
    // not match it and only event 3 lets go.
    std::vector<int> letsGoAt;  // the indices of the events that let the held key go
  };
  const std::vector<Case> cases = {
      // Wine's console: a key-up right after each key-down.
      {"a press and at once its release", {rec(down(kVirtualKey8, u'8')), rec(up(kVirtualKey8, u'8'))}, {1}},
      {"held with the console's repeats, then let go",
       {rec(down(kVirtualKey8, u'8')), rec(down(kVirtualKey8, u'8')), rec(down(kVirtualKey8, u'8')),
        rec(up(kVirtualKey8, u'8'))},
       {3}},
      {"another drive key takes over; the older one let go says nothing",
       {rec(down(kVirtualKey8, u'8')), rec(down(kVirtualKey6, u'6')), rec(up(kVirtualKey8, u'8')),
        rec(up(kVirtualKey6, u'6'))},
       {3}},
      {"the window loses the focus", {rec(down(kVirtualKey4, u'4')), focusOut}, {1}},
      {"Shift let go while 8 is held", {rec(down(kVirtualKey8, u'8')), rec(up(drive_console::kVirtualKeyShift, 0))}, {}},
      {"another key let go while 8 is held", {rec(down(kVirtualKey8, u'8')), rec(up(kVirtualKeyA, u'a'))}, {1}},
      {"5 stops by itself: its release is nothing more",
       {rec(down(kVirtualKey8, u'8')), rec(down(0x35, u'5')), rec(up(0x35, u'5')), rec(up(kVirtualKey8, u'8'))},
       {}},
      {"a release with nothing held", {rec(up(kVirtualKey8, u'8'))}, {}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // The hold rules carry the held key from one code to the next, so each row needs its own
    // KeyHold.
    drive_console::KeyHold hold;
    // The time stays the same for every code, so no let-go can come from time running out; only
    // the codes decide.
    const auto now = drive_console::KeyHold::Clock::time_point{};
    std::vector<int> letsGoAt;
    for (std::size_t i = 0; i < row.events.size(); ++i) {
      // Emptied for each event, so that a code is fed once and is counted under the index of the
      // event that gave it.
      std::vector<int> codes;
      if (row.events[i].kind == Event::Kind::FocusOut) {
        drive_console::takeFocusRecord(false, codes);
      } else {
        drive_console::takeHoldRecord(row.events[i].record, codes);
      }
      for (const int code : codes) {
        // Presses go through letsGo too, as it is the one call that tells the rules which key is
        // held. In the row with the 5, the 5 ends the hold without a let-go, so the later release
        // of 8 finds nothing held.
        if (hold.letsGo(code, now)) letsGoAt.push_back(static_cast<int>(i));
      }
    }
    EXPECT_EQ(letsGoAt, row.letsGoAt);
  }
}

}  // namespace
