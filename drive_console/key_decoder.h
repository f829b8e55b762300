// Terminal bytes to keys: an escape sequence is one key of its own, never the digits inside it.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

namespace drive_console {

// A key with no code of its own (a function, navigation or modified key, a lone Esc): it acts as
// any unlisted key does.
constexpr int kOtherKey = 0x100;

// How long a pending Esc waits for the rest of its sequence, which ssh may deliver in parts.
constexpr std::chrono::milliseconds kEscapeWait{300};

// A CSI sequence (Esc [, parameter and intermediate bytes, one final byte), the Linux console's
// F1 to F5 (Esc [ [ and one final byte) or an SS3 sequence (Esc O and one byte) is one other key,
// except the numeric keypad in application mode: Esc O x, t, v, u are 8, 4, 6, 5 and Esc O M is
// Enter. A UTF-8 character of 2 to 4 bytes is one other key too. The bytes of one key make that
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

  State state_ = State::Ground;
  std::size_t length_ = 0;  // bytes of the pending sequence, its Esc included
  std::size_t continuationsOwed_ = 0;  // of the pending UTF-8 character
};

}  // namespace drive_console
