// Arbitrary keys through the key loop's rules and the link, against a recording brick whose sends
// finish after as many steps as the input says, on a fake clock that moves with the keys and the
// steps. An oracle built from the key table alone checks that the newest state wins, that nothing
// asked for before a stop goes out after it, that a link which keeps up gets exactly two frames
// per key, and that a keep-alive that is due gets out, between pairs, never inside one.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "drive_console/drive_session.h"
#include "drive_console/key_table.h"
#include "fakes/fake_console.h"
#include "fakes/recording_device_library.h"
#include "support/expected_frames.h"

namespace {

using nxt_link::DriveState;
using nxt_link::LinkClock;

// The fake clock: a keep-alive falls due every few keys.
constexpr std::chrono::milliseconds kKeepAlivePeriod{30};
constexpr std::chrono::milliseconds kPerKey{5};
constexpr std::chrono::milliseconds kPerStep{1};
const std::vector<std::uint8_t> kKeepAlive = {0x0D};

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

// The pairs that reached the brick whole: port A, then C, neither cancelled.
std::vector<SentPair> wholePairs(const fakes::CallLog& log) {
  const std::vector<fakes::RecordedSend> sends = motorFrames(log);
  std::vector<SentPair> pairs;
  for (std::size_t i = 0; i + 1 < sends.size(); ++i) {
    const fakes::RecordedSend& a = sends[i];
    const fakes::RecordedSend& c = sends[i + 1];
    require(a.commandLength == 11 && !a.waited, "a started 11-byte send");
    if (a.command[1] != test_support::kPortA || c.command[1] != test_support::kPortC) continue;
    if (a.cancelled || c.cancelled) continue;
    require(!a.requireResponse && c.requireResponse, "port C's frame asks to confirm the pair");
    pairs.push_back({{static_cast<std::int8_t>(a.command[2]), static_cast<std::int8_t>(c.command[2])}, a.mark});
    ++i;
  }
  return pairs;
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
                const std::vector<bool>& stops, LinkClock::time_point opened) const {
    LinkClock::time_point dueAt = opened + kKeepAlivePeriod;
    std::size_t marksBefore = 0;  // keys delivered when the pair before started
    for (std::size_t i = 0; i < log.sends.size(); ++i) {
      const fakes::RecordedSend& send = log.sends[i];
      if (isKeepAlive(send)) {
        require(!send.requireResponse, "a keep-alive asks for no reply");
        require(i == 0 || isKeepAlive(log.sends[i - 1]) || log.sends[i - 1].command[1] != test_support::kPortA,
                "a keep-alive never splits a pair");
        require(started[i] >= dueAt, "no keep-alive before its period");
        if (!send.cancelled) dueAt = started[i] + kKeepAlivePeriod;
        continue;
      }
      if (send.command[1] != test_support::kPortA) continue;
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
  fakes::RecordingConsole console;
  const LinkClock::time_point opened = LinkClock::time_point() + std::chrono::hours(1);
  LinkClock::time_point now = opened;
  nxt_link::NxtLink link(library, kKeepAlivePeriod, [&now] { return now; });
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
  DriveState state;
  for (std::size_t i = 1; i < size && !session.ending(); i += 2) {
    const int code = data[i];
    const std::size_t steps = i + 1 < size ? data[i + 1] % 8 : 0;
    keptUp = keptUp && !library.log.sendInFlight;
    const std::optional<drive_console::KeyAction> action = drive_console::lookUpKey(code);
    if (action) {
      state = action->driveState;
      lines.push_back(action->message);
    }
    states.push_back(state);
    stops.push_back(action && action->driveState == nxt_link::kStopped);
    library.log.mark = states.size();

    now += kPerKey;
    session.onRead(fakes::ScriptedKeySource::key(code));
    start();
    for (std::size_t step = 0; step < steps; ++step) {
      now += kPerStep;
      report(link.finishFrames());
      start();
    }
    if (link.idle() && !session.ending()) {
      const std::vector<SentPair> pairs = wholePairs(library.log);
      require(!pairs.empty() && pairs.back().state == state, "once the link is idle, the newest state is on the brick");
    }
  }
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
  require(session.finish() == 0, "exit status 0 when every send works");
  require(console.errors.empty(), "no errors when every send works");
  require(console.messages == lines, "one line per listed key, in order, none after Enter");

  const std::vector<SentPair> pairs = wholePairs(library.log);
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
  keepAlive.checkAll(library.log, started, stops, opened);
  if (keptUp) {
    require(motorFrames(library.log).size() == 2 * states.size(), "two frames per key on a link that keeps up");
    require(library.log.cancels == 0, "nothing cancelled on a link that keeps up");
    for (std::size_t key = 0; key < states.size(); ++key) {
      require(pairs.at(key).state == states[key], "each key's own pair, in order");
    }
  }
  return 0;
}
