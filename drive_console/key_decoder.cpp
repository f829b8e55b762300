// The escape-sequence grammar of Linux terminals and UTF-8, as far as telling keys apart needs it.
#include "drive_console/key_decoder.h"

#include <algorithm>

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

// The keyboard protocol's key codes that drive: the keypad's digits and Enter, and Enter itself.
constexpr int kKeypadZero = 57399;
constexpr int kKeypadNine = 57408;
constexpr int kKeypadEnter = 57414;
constexpr int kLetterC = 'c';
// The modifier bits, one less than the field's value; the lock bits are not keys held.
constexpr int kAlt = 2, kControl = 4;
constexpr int kLockBits = 64 | 128;
constexpr int kPress = 1, kRepeat = 2, kReleased = 3;
// More than any key code or modifier field a terminal sends; past it a number is not one.
constexpr long kLargestNumber = 0x10FFFF;

// A semicolon-separated field of colon-separated numbers: absent or empty ones are -1; false for
// any other byte, or a number too large to be one.
bool splitNumbers(const std::string& field, std::vector<long>& numbers) {
  numbers.assign(1, -1);
  for (const char byte : field) {
    if (byte == ':') {
      numbers.push_back(-1);
    } else if (byte >= '0' && byte <= '9') {
      long& number = numbers.back();
      number = (number < 0 ? 0 : number * 10) + (byte - '0');
      if (number > kLargestNumber) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool splitFields(const std::string& parameters, std::vector<std::vector<long>>& fields) {
  fields.clear();
  std::size_t from = 0;
  for (;;) {
    const std::size_t end = parameters.find(';', from);
    fields.emplace_back();
    if (!splitNumbers(parameters.substr(from, end == std::string::npos ? std::string::npos : end - from),
                      fields.back())) {
      return false;
    }
    if (end == std::string::npos) return true;
    from = end + 1;
  }
}

long numberAt(const std::vector<std::vector<long>>& fields, std::size_t field, std::size_t sub, long absent) {
  if (field >= fields.size() || sub >= fields[field].size() || fields[field][sub] < 0) return absent;
  return fields[field][sub];
}

// A protocol key code as a key of the table: digits and Enter as themselves, others one other key.
int protocolKey(long code) {
  if (code >= '0' && code <= '9') return static_cast<int>(code);
  if (code >= kKeypadZero && code <= kKeypadNine) return static_cast<int>('0' + (code - kKeypadZero));
  if (code == kKeyEnter || code == kKeypadEnter) return kKeyEnter;
  return kOtherKey;
}

bool isLegacyFinal(unsigned char final) {
  return final == '~' || (final >= 'A' && final <= 'H') || final == 'P' || final == 'Q' || final == 'S';
}

}  // namespace

void KeyDecoder::finishControlSequence(unsigned char final, std::vector<int>& keys) const {
  const std::string& p = parameters_;
  if (p.empty() && final == 'I') return keys.push_back(kFocusIn);
  if (p.empty() && final == 'O') return keys.push_back(kFocusOut);
  if (!p.empty() && p[0] == '?') {
    std::vector<long> flags;
    if (final == 'c') return keys.push_back(kDeviceAttributes);
    if (final == 'u' && p.size() > 1 && splitNumbers(p.substr(1), flags) && flags.size() == 1) {
      return keys.push_back(kProtocolFlags + static_cast<int>(std::min<long>(flags[0], kMaxProtocolFlags)));
    }
    return keys.push_back(kOtherKey);
  }
  std::vector<std::vector<long>> fields;
  if (p.empty() || p[0] < '0' || p[0] > '9' || !splitFields(p, fields)) return keys.push_back(kOtherKey);
  if (final != 'u' && !isLegacyFinal(final)) return keys.push_back(kOtherKey);
  const long event = numberAt(fields, 1, 1, kPress);
  const long code = final == 'u' ? numberAt(fields, 0, 0, -1) : -1;  // a legacy key is none of ours
  if (event == kReleased) return keys.push_back(kRelease + protocolKey(code));
  if (event != kPress && event != kRepeat) return keys.push_back(kOtherKey);
  const long modifiers = (std::max<long>(numberAt(fields, 1, 0, 1), 1) - 1) & ~static_cast<long>(kLockBits);
  if (modifiers == 0) return keys.push_back(protocolKey(code));
  if (modifiers == kAlt) {
    keys.push_back(kOtherKey);  // as the legacy Alt form: a lone Esc, then the key
    return keys.push_back(protocolKey(code));
  }
  if (modifiers == kControl && code == kLetterC) return keys.push_back(kCtrlC);
  keys.push_back(kOtherKey);
}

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
        parameters_.clear();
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
        return finishControlSequence(byte, keys);
      }
      if (!isParameterOrIntermediate(byte)) return cutOff(byte, keys);
      parameters_.push_back(static_cast<char>(byte));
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
