// Arbitrary keys through the key loop's rules and the link, against a recording brick whose sends
// finish after as many steps as the input says. An oracle built from the key table alone checks
// that the newest state wins, that nothing asked for before a stop goes out after it, and that a
// link which keeps up gets exactly two frames per key.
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

// The pairs that reached the brick whole: port A, then C, neither cancelled.
std::vector<SentPair> wholePairs(const fakes::CallLog& log) {
  std::vector<SentPair> pairs;
  for (std::size_t i = 0; i + 1 < log.sends.size(); ++i) {
    const fakes::RecordedSend& a = log.sends[i];
    const fakes::RecordedSend& c = log.sends[i + 1];
    require(a.commandLength == 11 && !a.waited, "a started 11-byte send");
    if (a.command[1] != test_support::kPortA || c.command[1] != test_support::kPortC) continue;
    if (a.cancelled || c.cancelled) continue;
    require(!a.requireResponse && c.requireResponse, "port C's frame asks to confirm the pair");
    pairs.push_back({{static_cast<std::int8_t>(a.command[2]), static_cast<std::int8_t>(c.command[2])}, a.mark});
    ++i;
  }
  return pairs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  fakes::RecordingDeviceLibrary library;
  library.log.finishCalls = data[0] % 4;
  fakes::RecordingConsole console;
  nxt_link::NxtLink link(library);
  require(!link.search() && !link.open(), "the fake brick opens");
  drive_console::DriveSession session(link, console);
  const auto report = [&](const std::vector<nxt_link::PairOutcome>& pairs) {
    for (const nxt_link::PairOutcome& pair : pairs) session.onPairDone(pair);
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

    session.onRead(fakes::ScriptedKeySource::key(code));
    report(link.startFrames());
    for (std::size_t step = 0; step < steps; ++step) {
      report(link.finishFrames());
      report(link.startFrames());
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
    report(link.startFrames());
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
  if (keptUp) {
    require(library.log.sends.size() == 2 * states.size(), "two sends per key on a link that keeps up");
    require(library.log.cancels == 0, "nothing cancelled on a link that keeps up");
    for (std::size_t key = 0; key < states.size(); ++key) {
      require(pairs.at(key).state == states[key], "each key's own pair, in order");
    }
  }
  return 0;
}
