// Arbitrary terminal bytes through the key decoder, the key loop's rules and the link, against a
// recording brick whose sends finish after as many steps as the input says, on a fake clock that
// moves with the keys and the steps; the input also says after which bytes the wait for the rest
// of an escape sequence or a UTF-8 character runs out. An oracle with its own reading of the
// escape grammar and of UTF-8 checks the keys: no byte inside a sequence or a character acts, and
// Enter and 5 outside one always do. One built from the
// key table alone checks that the newest state wins, that nothing asked for before a stop goes
// out after it, that a link which keeps up gets exactly two frames per key, and that a keep-alive
// that is due gets out, between pairs, never inside one. The input's first byte also picks the
// vehicle: the motors on A and C, or on other ports, or mounted backwards. The oracle reads the
// keyboard protocol's keys and releases and the terminal's reports too: a release or a report
// sends nothing, and Ctrl-C sent as a sequence stops and ends as the signal does.
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "drive_console/drive_session.h"
#include "drive_console/key_decoder.h"
#include "drive_console/key_table.h"
#include "fakes/fake_console.h"
#include "fakes/recording_device_library.h"
#include "nxt_link/vehicle.h"
#include "support/expected_frames.h"

namespace {

using nxt_link::DriveState;
using nxt_link::LinkClock;

// The fake clock: a keep-alive falls due every few keys.
constexpr std::chrono::milliseconds kKeepAlivePeriod{30};
constexpr std::chrono::milliseconds kPerKey{5};
constexpr std::chrono::milliseconds kPerStep{1};
const std::vector<std::uint8_t> kKeepAlive = {0x0D};

const nxt_link::Vehicle kVehicles[] = {
    {},
    {{test_support::kPortB, test_support::kPortC}, true},
    {{test_support::kPortC, test_support::kPortA}, false},
    {{test_support::kPortC, test_support::kPortB}, true},
};

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

struct SentPair {
  DriveState state;
  std::size_t mark;  // keys delivered when its first frame started
};

bool isKeepAlive(const fakes::RecordedSend& send) { return send.command == kKeepAlive; }

std::vector<fakes::RecordedSend> motorFrames(const fakes::CallLog& log) {
  std::vector<fakes::RecordedSend> frames;
  for (const fakes::RecordedSend& send : log.sends) {
    if (!isKeepAlive(send)) frames.push_back(send);
  }
  return frames;
}

// The pairs that reached the brick whole: the first port's frame, then the second's, neither
// cancelled; their powers back in the key table's signs.
std::vector<SentPair> wholePairs(const fakes::CallLog& log, const nxt_link::Vehicle& vehicle) {
  const std::vector<fakes::RecordedSend> sends = motorFrames(log);
  std::vector<SentPair> pairs;
  for (std::size_t i = 0; i + 1 < sends.size(); ++i) {
    const fakes::RecordedSend& a = sends[i];
    const fakes::RecordedSend& c = sends[i + 1];
    require(a.commandLength == 11 && !a.waited, "a started 11-byte send");
    require(a.command[1] == vehicle.ports.first || a.command[1] == vehicle.ports.second,
            "every frame goes to one of the vehicle's two ports");
    if (a.command[1] != vehicle.ports.first || c.command[1] != vehicle.ports.second) continue;
    if (a.cancelled || c.cancelled) continue;
    require(!a.requireResponse && c.requireResponse, "the second port's frame asks to confirm the pair");
    pairs.push_back({{nxt_link::forVehicle(static_cast<std::int8_t>(a.command[2]), vehicle),
                      nxt_link::forVehicle(static_cast<std::int8_t>(c.command[2]), vehicle)},
                     a.mark});
    ++i;
  }
  return pairs;
}

struct TypedByte {
  unsigned char value;
  bool waitRunsOutAfter;  // the end of the input counts as such a wait too
};

constexpr unsigned char kEsc = 0x1B;
constexpr std::size_t kLongestSequence = 32;

// The oracle's reading of the sequence that starts with the Esc at `start`: how many bytes it
// takes, which key it is, and which byte makes that known (its last, the one that cuts it off, or
// the one after which the wait ran out). Whatever follows it is read afresh.
struct Sequence {
  std::size_t length;
  std::vector<int> codes;
  std::size_t knownAt;
};

// The oracle's reading of the keyboard protocol and the terminal's reports, from a complete CSI
// sequence's parameter bytes and final byte: each field split at ';', each number at ':'.
constexpr int kKeypadZero = 57399;
std::optional<std::vector<long>> numbersOf(const std::string& field) {
  std::vector<long> numbers;
  std::string digits;
  for (std::size_t i = 0; i <= field.size(); ++i) {
    if (i < field.size() && std::isdigit(static_cast<unsigned char>(field[i]))) {
      digits += field[i];
      continue;
    }
    if (i < field.size() && field[i] != ':') return std::nullopt;
    const std::size_t nonZero = digits.find_first_not_of('0');
    const std::string significant = nonZero == std::string::npos ? (digits.empty() ? "" : "0") : digits.substr(nonZero);
    if (significant.size() > 7 || (!significant.empty() && std::stol(significant) > 0x10FFFF)) return std::nullopt;
    numbers.push_back(significant.empty() ? -1 : std::stol(significant));
    digits.clear();
  }
  return numbers;
}

int asTableKey(long code) {
  if (code >= '0' && code <= '9') return static_cast<int>(code);
  if (code >= kKeypadZero && code < kKeypadZero + 10) return static_cast<int>('0' + code - kKeypadZero);
  if (code == 13 || code == 57414) return drive_console::kKeyEnter;
  return drive_console::kOtherKey;
}

std::vector<int> controlSequenceCodes(const std::string& parameters, unsigned char final) {
  const int other = drive_console::kOtherKey;
  if (parameters.empty()) {
    if (final == 'I') return {drive_console::kFocusIn};
    if (final == 'O') return {drive_console::kFocusOut};
    return {other};
  }
  if (parameters[0] == '?') {
    if (final == 'c') return {drive_console::kDeviceAttributes};
    const std::optional<std::vector<long>> flags = numbersOf(parameters.substr(1));
    if (final != 'u' || !flags || flags->size() != 1 || flags->front() < 0) return {other};
    return {drive_console::kProtocolFlags + static_cast<int>(std::min(flags->front(), 0xFFFFL))};
  }
  if (!std::isdigit(static_cast<unsigned char>(parameters[0]))) return {other};
  std::vector<std::vector<long>> fields;
  std::string rest = parameters + ";";
  while (!rest.empty()) {
    const std::size_t end = rest.find(';');
    const std::optional<std::vector<long>> numbers = numbersOf(rest.substr(0, end));
    if (!numbers) return {other};
    fields.push_back(*numbers);
    rest.erase(0, end + 1);
  }
  if (final != 'u' && std::string("ABCDEFGHPQS~").find(static_cast<char>(final)) == std::string::npos) return {other};
  const long code = final == 'u' ? fields[0][0] : -1;
  const long modifierField = fields.size() > 1 && fields[1][0] >= 0 ? fields[1][0] : 1;
  const long event = fields.size() > 1 && fields[1].size() > 1 && fields[1][1] >= 0 ? fields[1][1] : 1;
  if (event == 3) return {drive_console::kRelease + asTableKey(code)};
  if (event != 1 && event != 2) return {other};
  const long bits = modifierField < 1 ? 0 : modifierField - 1;
  const long modifiers = bits - (bits & 64) - (bits & 128);  // Caps Lock and Num Lock are not held
  if (modifiers == 0) return {asTableKey(code)};
  if (modifiers == 2) return {other, asTableKey(code)};  // Alt: as Esc and the key
  if (modifiers == 4 && code == 'c') return {drive_console::kCtrlC};
  return {other};
}

Sequence sequenceAt(const std::vector<TypedByte>& in, std::size_t start) {
  const auto waitedAfter = [&](std::size_t k) { return in[k].waitRunsOutAfter || k + 1 == in.size(); };
  const int other = drive_console::kOtherKey;
  if (waitedAfter(start)) return {1, {other}, start};
  const unsigned char second = in[start + 1].value;
  if (second == 'O') {
    if (waitedAfter(start + 1)) return {2, {other}, start + 1};
    const unsigned char third = in[start + 2].value;
    if (third < 0x20) return {2, {other}, start + 2};  // a control byte is never part of it
    const std::string keypad = "xtvuM";
    const int keys[] = {'8', '4', '6', '5', drive_console::kKeyEnter};
    const std::size_t at = keypad.find(static_cast<char>(third));
    return {3, {at == std::string::npos ? other : keys[at]}, start + 2};
  }
  if (second != '[') return {1, {other}, start + 1};  // an Alt key: the Esc alone
  std::string parameters;
  for (std::size_t k = start + 1;; ++k) {
    if (k - start + 1 == kLongestSequence || waitedAfter(k)) return {k - start + 1, {other}, k};
    const unsigned char next = in[k + 1].value;
    if (k == start + 1 && next == '[') {  // the Linux console's Esc [ [ and one final byte
      if (waitedAfter(k + 1)) return {3, {other}, k + 1};
      const unsigned char last = in[k + 2].value;
      return last >= 0x40 && last <= 0x7E ? Sequence{4, {other}, k + 2} : Sequence{3, {other}, k + 2};
    }
    if (next >= 0x40 && next <= 0x7E) return {k - start + 2, controlSequenceCodes(parameters, next), k + 1};
    if (next < 0x20 || next > 0x3F) return {k - start + 1, {other}, k + 1};  // cut off by `next`
    parameters += static_cast<char>(next);
  }
}

struct ModelKey {
  int code;
  std::size_t knownAt;  // the byte after which it comes out
};

// The oracle's reading of a UTF-8 character that starts at `start` with a lead byte announcing
// `continuations` more: it ends at its last byte, at a byte that cannot continue it (which is
// read afresh), or where the wait ran out.
Sequence characterAt(const std::vector<TypedByte>& in, std::size_t start, std::size_t continuations) {
  const int other = drive_console::kOtherKey;
  for (std::size_t taken = 1;; ++taken) {
    const std::size_t last = start + taken - 1;
    if (taken == continuations + 1) return {taken, {other}, last};
    if (in[last].waitRunsOutAfter || last + 1 == in.size()) return {taken, {other}, last};
    const unsigned char next = in[last + 1].value;
    if (next < 0x80 || next > 0xBF) return {taken, {other}, last + 1};
  }
}

std::size_t utf8Continuations(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 1;
  if (lead >= 0xE0 && lead <= 0xEF) return 2;
  if (lead >= 0xF0 && lead <= 0xF4) return 3;
  return 0;
}

std::vector<ModelKey> modelKeys(const std::vector<TypedByte>& in) {
  std::vector<ModelKey> keys;
  for (std::size_t i = 0; i < in.size();) {
    if (const std::size_t continuations = utf8Continuations(in[i].value)) {
      const Sequence character = characterAt(in, i, continuations);
      keys.push_back({character.codes.front(), character.knownAt});
      i += character.length;
      continue;
    }
    if (in[i].value != kEsc) {
      keys.push_back({in[i].value, i});
      ++i;
      continue;
    }
    const Sequence sequence = sequenceAt(in, i);
    for (const int code : sequence.codes) keys.push_back({code, sequence.knownAt});
    for (std::size_t k = i + 1; k < i + sequence.length; ++k) {
      require(in[k].value >= 0x20, "a sequence holds no control byte");
    }
    i += sequence.length;
  }
  return keys;
}

// The keep-alive, from the sends and when each started: it asks for no reply, never comes
// between a pair's two frames, never before its period, and no drive pair starts while it is due
// (a stop may: a stop typed since the pair before, which the oracle above checks is a stop).
struct KeepAliveOracle {
  LinkClock::time_point due;
  std::size_t settled = 0;  // sends already counted in `due`

  // With nothing on its way, every send so far is final: moves `due` past the keep-alives.
  void settle(const fakes::CallLog& log, const std::vector<LinkClock::time_point>& started) {
    for (; settled < log.sends.size(); ++settled) {
      if (isKeepAlive(log.sends[settled]) && !log.sends[settled].cancelled) {
        due = started[settled] + kKeepAlivePeriod;
      }
    }
  }

  void checkAll(const fakes::CallLog& log, const std::vector<LinkClock::time_point>& started,
                const std::vector<bool>& stops, LinkClock::time_point opened, const nxt_link::Vehicle& vehicle) const {
    LinkClock::time_point dueAt = opened + kKeepAlivePeriod;
    std::size_t marksBefore = 0;  // keys delivered when the pair before started
    for (std::size_t i = 0; i < log.sends.size(); ++i) {
      const fakes::RecordedSend& send = log.sends[i];
      if (isKeepAlive(send)) {
        require(!send.requireResponse, "a keep-alive asks for no reply");
        require(i == 0 || isKeepAlive(log.sends[i - 1]) || log.sends[i - 1].command[1] != vehicle.ports.first,
                "a keep-alive never splits a pair");
        require(started[i] >= dueAt, "no keep-alive before its period");
        if (!send.cancelled) dueAt = started[i] + kKeepAlivePeriod;
        continue;
      }
      if (send.command[1] != vehicle.ports.first) continue;
      bool stopTyped = false;
      for (std::size_t key = marksBefore; key < send.mark && key < stops.size(); ++key) stopTyped = stopTyped || stops[key];
      require(started[i] < dueAt || stopTyped, "a drive pair never goes ahead of a keep-alive that is due");
      marksBefore = send.mark;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  fakes::RecordingDeviceLibrary library;
  library.log.finishCalls = data[0] % 4;
  const nxt_link::Vehicle& vehicle = kVehicles[data[0] / 4 % std::size(kVehicles)];
  fakes::RecordingConsole console;
  const LinkClock::time_point opened = LinkClock::time_point() + std::chrono::hours(1);
  LinkClock::time_point now = opened;
  nxt_link::NxtLink link(library, vehicle, kKeepAlivePeriod, [&now] { return now; });
  require(!link.search() && !link.open(), "the fake brick opens");
  drive_console::DriveSession session(link, console);
  const auto report = [&](const std::vector<nxt_link::PairOutcome>& pairs) {
    for (const nxt_link::PairOutcome& pair : pairs) session.onPairDone(pair);
  };
  // When each send started, and whether the link ever sits idle with a keep-alive overdue.
  std::vector<LinkClock::time_point> started;
  KeepAliveOracle keepAlive{opened + kKeepAlivePeriod};
  const auto start = [&] {
    report(link.startFrames());
    started.resize(library.log.sends.size(), now);
    if (library.log.sendInFlight || session.ending()) return;
    keepAlive.settle(library.log, started);
    require(now < keepAlive.due, "a keep-alive that is due gets out");
  };

  // The oracle's view: the state after each key acted on, and which keys ask for a stop.
  std::vector<DriveState> states;
  std::vector<bool> stops;
  std::vector<std::string> lines;
  bool keptUp = true;
  bool interrupted = false;  // by Ctrl-C from the keyboard protocol
  DriveState state;
  // Each byte comes with the steps the link takes after it and whether the wait runs out then.
  std::vector<TypedByte> typed;
  std::vector<std::size_t> stepsAfter;
  for (std::size_t i = 1; i < size; i += 2) {
    const std::uint8_t control = i + 1 < size ? data[i + 1] : 0;
    typed.push_back({data[i], (control & 0x08) != 0});
    stepsAfter.push_back(control % 8);
  }
  const std::vector<ModelKey> expectedKeys = modelKeys(typed);
  std::vector<int> decodedKeys;
  drive_console::KeyDecoder decoder;
  for (std::size_t byte = 0; byte < typed.size() && !session.ending(); ++byte) {
    std::vector<int> keys;
    decoder.feed(typed[byte].value, keys);
    if (typed[byte].waitRunsOutAfter || byte + 1 == typed.size()) decoder.waitRanOut(keys);
    for (const int code : keys) {
      require(decodedKeys.size() < expectedKeys.size() && expectedKeys[decodedKeys.size()].code == code &&
                  expectedKeys[decodedKeys.size()].knownAt == byte,
              "the decoder reads the escape grammar as the oracle does");
      decodedKeys.push_back(code);
      if (session.ending()) continue;
      const std::size_t steps = stepsAfter[byte];
      now += kPerKey;
      // A release or a report acts on nothing without --hold: no line, no pair.
      if (drive_console::isReportOrRelease(code)) {
        const std::size_t sendsBefore = library.log.sends.size();
        session.onRead(fakes::ScriptedKeySource::key(code));
        require(!session.ending() && library.log.sends.size() == sendsBefore, "a release or a report sends nothing");
        continue;
      }
      keptUp = keptUp && !library.log.sendInFlight;
      const bool interrupts = code == drive_console::kCtrlC;
      interrupted = interrupted || interrupts;
      const std::optional<drive_console::KeyAction> action = drive_console::lookUpKey(code);
      if (action) {
        state = action->driveState;
        lines.push_back(action->message);
      }
      if (interrupts) state = nxt_link::kStopped;  // Ctrl-C stops, then ends, with no line
      states.push_back(state);
      stops.push_back(interrupts || (action && action->driveState == nxt_link::kStopped));
      library.log.mark = states.size();

      session.onRead(fakes::ScriptedKeySource::key(code));
      start();
      for (std::size_t step = 0; step < steps; ++step) {
        now += kPerStep;
        report(link.finishFrames());
        start();
      }
      if (link.idle() && !session.ending()) {
        const std::vector<SentPair> pairs = wholePairs(library.log, vehicle);
        require(!pairs.empty() && pairs.back().state == state, "once the link is idle, the newest state is on the brick");
      }
    }
  }
  if (!session.ending()) require(decodedKeys.size() == expectedKeys.size(), "every key the oracle reads comes out");
  if (!session.ending()) {
    // The keys ran out before Enter: the end of input stops both motors.
    keptUp = keptUp && !library.log.sendInFlight;
    states.push_back(nxt_link::kStopped);
    stops.push_back(true);
    library.log.mark = states.size();
    session.onRead(drive_console::KeyRead{drive_console::KeyRead::Kind::EndOfInput, 0, 0, {}});
  }
  for (int step = 0; step < 64 && !link.idle(); ++step) {
    start();
    report(link.finishFrames());
  }
  require(link.idle(), "the link settles once the keys end");
  require(session.finish() == (interrupted ? 128 + SIGINT : 0),
          "exit status 0 when every send works, 128 + SIGINT after a Ctrl-C");
  require(console.errors.empty(), "no errors when every send works");
  require(console.messages == lines, "one line per listed key, in order, none after Enter");

  const std::vector<SentPair> pairs = wholePairs(library.log, vehicle);
  require(!pairs.empty() && pairs.back().state == nxt_link::kStopped, "the last pair is the stop");
  for (std::size_t key = 0; key < states.size(); ++key) {
    if (!stops[key]) continue;
    // Pairs that started after the stop key: the first is a stop, and every one holds a state
    // read at or after the stop.
    bool first = true;
    for (const SentPair& pair : pairs) {
      if (pair.mark <= key) continue;
      if (first) require(pair.state == nxt_link::kStopped, "a stop is the first pair after the stop key");
      first = false;
      bool readSinceTheStop = false;
      for (std::size_t j = key; j < pair.mark; ++j) readSinceTheStop = readSinceTheStop || states[j] == pair.state;
      require(readSinceTheStop, "no state read before a stop goes out after it");
    }
    require(!first, "every stop goes out");
  }
  keepAlive.checkAll(library.log, started, stops, opened, vehicle);
  if (keptUp) {
    require(motorFrames(library.log).size() == 2 * states.size(), "two frames per key on a link that keeps up");
    require(library.log.cancels == 0, "nothing cancelled on a link that keeps up");
    for (std::size_t key = 0; key < states.size(); ++key) {
      require(pairs.at(key).state == states[key], "each key's own pair, in order");
    }
  }
  return 0;
}
