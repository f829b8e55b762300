// The escape-sequence grammar of Linux terminals and UTF-8, as far as telling keys apart needs it.
#include "drive_console/key_decoder.h"

#include "drive_console/key_table.h"

namespace drive_console {
namespace {

constexpr unsigned char kEscape = 0x1B;
constexpr unsigned char kControlSequenceIntroducer = '[';
constexpr unsigned char kSingleShiftThree = 'O';
// Longer than any sequence a terminal sends for a key; a run without its final byte ends there.
constexpr std::size_t kMaxSequenceLength = 32;

bool isControl(unsigned char byte) { return byte < 0x20; }
bool isParameterOrIntermediate(unsigned char byte) { return byte >= 0x20 && byte <= 0x3F; }
bool isFinal(unsigned char byte) { return byte >= 0x40 && byte <= 0x7E; }
bool isUtf8Continuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

// How many continuation bytes a UTF-8 lead byte announces; 0 for a byte that leads nothing (ASCII,
// a stray continuation, or a byte that never occurs in UTF-8), which is a key by itself.
std::size_t utf8Continuations(unsigned char byte) {
  if (byte >= 0xC2 && byte <= 0xDF) return 1;
  if (byte >= 0xE0 && byte <= 0xEF) return 2;
  if (byte >= 0xF0 && byte <= 0xF4) return 3;
  return 0;
}

// The numeric keypad in application mode: its keys drive whatever mode the terminal is in.
int keypadKey(unsigned char byte) {
  switch (byte) {
    case 'x':
      return '8';
    case 't':
      return '4';
    case 'v':
      return '6';
    case 'u':
      return '5';
    case 'M':
      return kKeyEnter;
    default:
      return kOtherKey;
  }
}

}  // namespace

void KeyDecoder::start(unsigned char byte, std::vector<int>& keys) {
  if (byte == kEscape) {
    state_ = State::Escape;
    length_ = 1;
    return;
  }
  if (const std::size_t continuations = utf8Continuations(byte)) {
    state_ = State::Utf8Character;
    continuationsOwed_ = continuations;
    return;
  }
  state_ = State::Ground;
  keys.push_back(byte);
}

// A byte that cannot go on the pending sequence: the sequence so far is one key, the byte another.
void KeyDecoder::cutOff(unsigned char byte, std::vector<int>& keys) {
  keys.push_back(kOtherKey);
  start(byte, keys);
}

void KeyDecoder::feed(unsigned char byte, std::vector<int>& keys) {
  switch (state_) {
    case State::Ground:
      return start(byte, keys);
    case State::Escape:
      if (byte == kControlSequenceIntroducer) {
        state_ = State::ControlSequence;
      } else if (byte == kSingleShiftThree) {
        state_ = State::SingleShift;
      } else {
        return cutOff(byte, keys);  // an Alt key: a lone Esc, then the key itself
      }
      ++length_;
      return;
    case State::ControlSequence:
      // Esc [ [ is the Linux console's F1 to F5, one final byte still to come.
      if (byte == kControlSequenceIntroducer && length_ == 2) {
        state_ = State::LinuxFunctionKey;
        ++length_;
        return;
      }
      if (isFinal(byte)) {
        state_ = State::Ground;
        keys.push_back(kOtherKey);
        return;
      }
      if (!isParameterOrIntermediate(byte)) return cutOff(byte, keys);
      if (++length_ == kMaxSequenceLength) {
        state_ = State::Ground;
        keys.push_back(kOtherKey);
      }
      return;
    case State::LinuxFunctionKey:
      if (!isFinal(byte)) return cutOff(byte, keys);
      state_ = State::Ground;
      keys.push_back(kOtherKey);
      return;
    case State::Utf8Character:
      if (!isUtf8Continuation(byte)) return cutOff(byte, keys);
      if (--continuationsOwed_ == 0) {
        state_ = State::Ground;
        keys.push_back(kOtherKey);
      }
      return;
    case State::SingleShift:
      if (isControl(byte)) return cutOff(byte, keys);
      state_ = State::Ground;
      keys.push_back(keypadKey(byte));
      return;
  }
}

void KeyDecoder::waitRanOut(std::vector<int>& keys) {
  if (state_ == State::Ground) return;
  state_ = State::Ground;
  keys.push_back(kOtherKey);
}

}  // namespace drive_console
