// Terminal bytes to keys: an escape sequence is one key of its own, never the digits inside it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace drive_console {

// A key with no code of its own (a function, navigation or modified key, a lone Esc): it acts as
// any unlisted key does.
constexpr int kOtherKey = 0x100;

// What the keyboard protocol of progressive enhancement (CSI u) and a terminal's reports decode
// to, beside the keys: none of them is a key press, and without --hold none of them acts.
constexpr int kCtrlC = 0x101;           // Ctrl-C sent as a sequence: it interrupts, as the byte does
constexpr int kFocusIn = 0x102;         // CSI I
constexpr int kFocusOut = 0x103;        // CSI O: the terminal lost the focus, a release of every key
constexpr int kDeviceAttributes = 0x104;  // CSI ? ... c, the answer every terminal gives to CSI c
// CSI ? flags u, the answer to CSI ? u: kProtocolFlags plus the flags.
constexpr int kProtocolFlags = 0x10000;
constexpr int kMaxProtocolFlags = 0xFFFF;
// A key let go: kRelease plus the key it is, '8', '4', '6', '5', Enter, or kOtherKey.
constexpr int kRelease = 0x20000;

// Whether a decoded code is a report or a release rather than a key pressed.
inline bool isReportOrRelease(int code) {
  return code == kFocusIn || code == kFocusOut || code == kDeviceAttributes || code >= kProtocolFlags;
}
inline bool isRelease(int code) { return code >= kRelease; }
inline int releasedKey(int code) { return code - kRelease; }
inline bool isProtocolFlags(int code) { return code >= kProtocolFlags && code < kRelease; }
inline int protocolFlags(int code) { return code - kProtocolFlags; }

// How long a pending Esc waits for the rest of its sequence, which ssh may deliver in parts.
constexpr std::chrono::milliseconds kEscapeWait{300};

// A CSI sequence (Esc [, parameter and intermediate bytes, one final byte), the Linux console's
// F1 to F5 (Esc [ [ and one final byte) or an SS3 sequence (Esc O and one byte) is one other key,
// except the numeric keypad in application mode: Esc O x, t, v, u are 8, 4, 6, 5 and Esc O M is
// Enter. The keyboard protocol's CSI code[:alternates][;modifiers[:event]] u and the legacy forms
// with an event field (CSI 1;1:3A, CSI 15;1:3~) carry a key and whether it was pressed, repeated
// (both a press) or released: 8, 4, 6, 5 and the keypad's digits (57399 to 57408) are their
// digits, 13 and the keypad's Enter (57414) Enter, Ctrl with c is kCtrlC; Alt with a key is a lone
// Esc and the key, as the legacy Alt form is; the lock bits of the modifiers (Caps 64, Num 128)
// count for nothing; any other key or modifier is one other key. The terminal's answers and focus
// reports decode to their own codes. A UTF-8 character of 2 to 4 bytes is one other key too. The bytes of one key make that
// one key however the reads split them. A byte that cannot go on a pending sequence or character
// (a control byte, an Esc, a digit after a UTF-8 lead byte) cuts it off and acts as itself, as
// does any byte after Esc but [ and O (an Alt key).
class KeyDecoder {
 public:
  // Feeds one byte; appends the keys it completes.
  void feed(unsigned char byte, std::vector<int>& keys);
  // The wait after the last byte ran out: what is pending is one other key.
  void waitRanOut(std::vector<int>& keys);
  // Whether bytes wait for the rest of a sequence.
  bool pending() const { return state_ != State::Ground; }

 private:
  enum class State { Ground, Escape, ControlSequence, LinuxFunctionKey, SingleShift, Utf8Character };

  void start(unsigned char byte, std::vector<int>& keys);
  void cutOff(unsigned char byte, std::vector<int>& keys);
  void finishControlSequence(unsigned char final, std::vector<int>& keys) const;

  State state_ = State::Ground;
  std::size_t length_ = 0;  // bytes of the pending sequence, its Esc included
  std::size_t continuationsOwed_ = 0;  // of the pending UTF-8 character
  std::string parameters_;  // of the pending control sequence
};

}  // namespace drive_console
