// The escape-sequence decoder, by a table: bytes and the wait running out in, keys out.
#include "drive_console/key_decoder.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drive_console/key_table.h"

namespace {

using drive_console::KeyDecoder;
using drive_console::kKeyEnter;
constexpr int kOther = drive_console::kOtherKey;
constexpr int kCtrlC = drive_console::kCtrlC;
constexpr int kFocusIn = drive_console::kFocusIn;
constexpr int kFocusOut = drive_console::kFocusOut;
// Stands for the whole answer to CSI c: its parameters, such as 62 and 22 in the table, do not
// come through.
constexpr int kAnswer = drive_console::kDeviceAttributes;
// A release travels as one int, the key's code plus an offset, so presses and releases can share
// one vector in the order they happened.
constexpr int released(int key) { return drive_console::kRelease + key; }
// The flags are added to a base code in the same way: the answer Esc [?3u becomes the base plus 3,
// and an answer without flags the base alone.
constexpr int flags(int value) { return drive_console::kProtocolFlags + value; }

struct Case {
  const char* name;
  std::string bytes;
  bool waitRunsOut;  // after the last byte
  // Empty means the decoder is still waiting for more bytes; the check on pending below relies on
  // this.
  std::vector<int> keys;
};

// The main rule behind the rows is that no key may be swallowed. A sequence that breaks off gives
// one other key, and the byte that broke it off is then decoded afresh: Esc [ 1 Enter gives an
// other key and then Enter, so the stop still gets through. The same holds for a cut-off UTF-8
// character.
TEST(KeyDecoder, TurnsTerminalBytesIntoKeys) {
  // A string of its own rather than part of each literal, because a hex escape takes in every hex
  // digit after it: "\x1b8" would be read as one escape, not as Esc and 8. The lone lead byte
  // followed by 5 is split into two literals for the same reason.
  const std::string esc = "\x1b";
  // In the protocol rows the first number is the key, the second the modifiers plus 1, and the
  // number after the colon the event: 1 press, 2 repeat, 3 release. So 56;1:3 is 8 released
  // without modifiers. 129 - 1 = 128 is Num Lock and 65 - 1 = 64 Caps Lock, both ignored; 133 - 1
  // = 132 is Num Lock and Ctrl, which still makes Ctrl-C of key 99. In the long row Esc, [ and
  // thirty 1s are 32 bytes that come out as one other key, after which both 8s act.
  const Case cases[] = {
      {"plain keys", "84x65\r", false, {'8', '4', 'x', '6', '5', kKeyEnter}},
      {"an arrow, normal mode", esc + "[A", false, {kOther}},
      {"an arrow, application mode", esc + "OA", false, {kOther}},
      {"PageDown", esc + "[6~", false, {kOther}},
      {"F7", esc + "[18~", false, {kOther}},
      {"Ctrl-Right", esc + "[1;5C", false, {kOther}},
      {"F12", esc + "[24~", false, {kOther}},
      {"End", esc + "[4~", false, {kOther}},
      {"F1 as SS3", esc + "OP", false, {kOther}},
      {"paste markers around a key", esc + "[200~8" + esc + "[201~", false, {kOther, '8', kOther}},
      {"keypad 8 4 6 5 Enter in application mode", esc + "Ox" + esc + "Ot" + esc + "Ov" + esc + "Ou" + esc + "OM",
       false, {'8', '4', '6', '5', kKeyEnter}},
      {"Alt-8: a lone Esc, then 8", esc + "8", false, {kOther, '8'}},
      {"Alt-5", esc + "5", false, {kOther, '5'}},
      {"Alt-Enter", esc + "\r", false, {kOther, kKeyEnter}},
      {"Enter cuts a pending sequence off", esc + "[1\r", false, {kOther, kKeyEnter}},
      {"Enter after Esc O", esc + "O\r", false, {kOther, kKeyEnter}},
      {"Esc inside a sequence starts the next", esc + "[1" + esc + "[B5", false, {kOther, kOther, '5'}},
      {"two Escs, then a key", esc + esc + "6", false, {kOther, kOther, '6'}},
      {"a lone Esc once the wait runs out", esc, true, {kOther}},
      {"Esc [ and the wait runs out", esc + "[", true, {kOther}},
      {"Esc alone and no wait yet: pending", esc, false, {}},
      {"digits after a cut-off sequence act", esc + "[" + std::string(30, '1') + "88", false, {kOther, '8', '8'}},
      {"DEL inside a sequence ends it and is a key", esc + "[1\x7f", false, {kOther, 0x7f}},
      {"Linux console F1", esc + "[[A", false, {kOther}},
      {"Linux console F5", esc + "[[E", false, {kOther}},
      {"Esc [ [ cut off by a 5: the 5 acts", esc + "[[5", false, {kOther, '5'}},
      {"a 2-byte UTF-8 character", "\xc3\xa9", false, {kOther}},
      {"a 3-byte UTF-8 character", "\xe2\x82\xac", false, {kOther}},
      {"a 4-byte UTF-8 character", "\xf0\x9f\x98\x80", false, {kOther}},
      {"5 after a lone lead byte acts", "\xc3" "5", false, {kOther, '5'}},
      {"Enter after two bytes of three acts", "\xe2\x82\r", false, {kOther, kKeyEnter}},
      {"Esc after a lead byte starts a sequence", "\xc3" + esc + "[A", false, {kOther, kOther}},
      {"a lone lead byte once the wait runs out", "\xc3", true, {kOther}},
      {"Alt with a UTF-8 character: a lone Esc, then the character", esc + "\xc3\xa9", false, {kOther, kOther}},
      {"a stray continuation byte is a key of its own", "\xa9", false, {0xa9}},
      // The keyboard protocol of progressive enhancement, as the terminals that speak it send it.
      {"protocol 8 4 6 5", esc + "[56u" + esc + "[52u" + esc + "[54u" + esc + "[53u", false, {'8', '4', '6', '5'}},
      {"protocol Enter", esc + "[13u", false, {kKeyEnter}},
      {"Num Lock's Enter: the lock bit counts for nothing", esc + "[13;129u", false, {kKeyEnter}},
      {"Caps Lock's 8", esc + "[56;65u", false, {'8'}},
      {"keypad 8 with Num Lock", esc + "[57407;129u", false, {'8'}},
      {"keypad 4 6 5", esc + "[57403u" + esc + "[57405u" + esc + "[57404u", false, {'4', '6', '5'}},
      {"keypad Enter", esc + "[57414u", false, {kKeyEnter}},
      {"a press with its event field", esc + "[56;1:1u", false, {'8'}},
      {"a repeat acts as a press", esc + "[56;1:2u", false, {'8'}},
      {"the release of 8", esc + "[56;1:3u", false, {released('8')}},
      {"the release of keypad 8, Num Lock on", esc + "[57407;129:3u", false, {released('8')}},
      {"a French layout's release of the key that types 8", esc + "[95;1:3u", false, {released(kOther)}},
      {"the release of Enter", esc + "[13;1:3u", false, {released(kKeyEnter)}},
      {"alternate key codes are passed over", esc + "[56:42:56;1:3u", false, {released('8')}},
      {"Alt-8 as the legacy form: a lone Esc, then 8", esc + "[56;3u", false, {kOther, '8'}},
      {"Alt-Enter", esc + "[13;3u", false, {kOther, kKeyEnter}},
      {"Ctrl-C", esc + "[99;5u", false, {kCtrlC}},
      {"Ctrl-C with Num Lock", esc + "[99;133u", false, {kCtrlC}},
      {"Ctrl-C repeated", esc + "[99;5:2u", false, {kCtrlC}},
      {"Ctrl-C released is no Ctrl-C", esc + "[99;5:3u", false, {released(kOther)}},
      {"Ctrl-Z and Ctrl-\\ are other keys", esc + "[122;5u" + esc + "[92;5u", false, {kOther, kOther}},
      {"Ctrl-8 is another key", esc + "[56;5u", false, {kOther}},
      {"Shift-8 is another key", esc + "[56;2u", false, {kOther}},
      {"Escape as a protocol key", esc + "[27u", false, {kOther}},
      {"a legacy arrow's release", esc + "[1;1:3A", false, {released(kOther)}},
      {"a legacy arrow's press with its event field", esc + "[1;1:1A", false, {kOther}},
      {"F5's release", esc + "[15;1:3~", false, {released(kOther)}},
      {"an unknown event type", esc + "[56;1:4u", false, {kOther}},
      {"a number too large", esc + "[99999999999u", false, {kOther}},
      {"an answer: the protocol's flags", esc + "[?3u", false, {flags(3)}},
      {"an answer: no flags", esc + "[?0u", false, {flags(0)}},
      {"an answer to CSI c", esc + "[?62;22c", false, {kAnswer}},
      {"focus in and out", esc + "[I" + esc + "[O", false, {kFocusIn, kFocusOut}},
      {"the answers' sequences split by Enter", esc + "[?3\r", false, {kOther, kKeyEnter}},
      {"a text press, then its release", "8" + esc + "[56;1:3u", false, {'8', released('8')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new decoder for each row, since an unfinished sequence is kept inside it and would run
    // into the next row's bytes.
    KeyDecoder decoder;
    std::vector<int> keys;
    // Where char is signed, a byte such as 0xa9 would be negative without the cast, and the row
    // for a stray continuation byte expects 0xa9 itself.
    for (char byte : c.bytes) decoder.feed(static_cast<unsigned char>(byte), keys);
    if (c.waitRunsOut) decoder.waitRanOut(keys);
    EXPECT_EQ(keys, c.keys);
    // Works because no row has both finished keys and an unfinished rest. A row like an 8 followed
    // by a lone Esc would give a key and still be pending, and would need an expectation of its
    // own.
    EXPECT_EQ(decoder.pending(), c.keys.empty() && !c.bytes.empty());
  }
}

// One read from a terminal can end in the middle of a sequence, so the state has to outlive the
// call. Esc [ 1 gives nothing yet; 8 ~ completes it as F7, one other key, and the 5 behind it is a
// key again.
TEST(KeyDecoder, SequenceSplitAcrossFeedsIsStillOneKey) {
  KeyDecoder decoder;
  std::vector<int> keys;
  for (char byte : std::string("\x1b[1")) decoder.feed(static_cast<unsigned char>(byte), keys);
  EXPECT_TRUE(keys.empty());
  EXPECT_TRUE(decoder.pending());
  for (char byte : std::string("8~5")) decoder.feed(static_cast<unsigned char>(byte), keys);
  EXPECT_EQ(keys, (std::vector<int>{kOther, '5'}));
  // The wait may run out at any time, so with nothing pending it must not add a key.
  decoder.waitRanOut(keys);
  EXPECT_EQ(keys.size(), 2u) << "nothing pending, nothing to time out";
}

}  // namespace
