// The escape-sequence grammar of Linux terminals, as far as telling keys apart needs it.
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
