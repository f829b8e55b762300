// Start-up, the key loop and shut-down: one thread, one wait over the keys, the signals and the link.
#include "drive_console/drive_console.h"

#include <vector>

#include "common/locale_charset.h"
#include "common/poll_timeout.h"
#include "common/wait_list.h"
#include "drive_console/failure_messages.h"

namespace drive_console {
namespace {

using nxt_link::LinkResult;
using nxt_link::NxtLink;

// Pad reads taken in one pass of the loop, so that a burst of events never holds up the keys.
constexpr int kPadReadsAPass = 64;

// Waits for keys, the pad, the signals, the link and the console until the session has ended and
// its stop is done.
void runKeyLoop(NxtLink& link, KeySource& keys, gamepad::PadSource* pad, DriveSession& session,
                ConsoleOutput& console) {
  // A stop was taken: what the pad queued before it is older than it, and so are the keys typed
  // before a stop that did not come from them.
  const auto takeIn = [&] {
    const DriveSession::Intake wanted = session.takeIntake();
    if (wanted.pad && pad != nullptr) session.padTakenIn(pad->takeInQueued());
    if (wanted.keys) keys.markTypedAsOlder();
  };
  session.takeInWith(takeIn);
  // The intake refers to this loop's sources: the session forgets it when the loop ends.
  struct ForgetIntake {
    DriveSession& session;
    ~ForgetIntake() { session.takeInWith(nullptr); }
  } forgetIntake{session};
  const auto report = [&](const std::vector<nxt_link::PairOutcome>& pairs) {
    for (const nxt_link::PairOutcome& pair : pairs) {
      session.onPairDone(pair);
      takeIn();
    }
  };
  // With `startEach`, a key's pair starts as soon as the link is free, before the next key is read.
  const auto readKeys = [&](bool startEach) {
    while (session.readingKeys()) {
      std::optional<KeyRead> read = keys.readReady();
      if (!read) break;
      session.onRead(*read);
      takeIn();
      if (startEach) report(link.startFrames());
    }
    if (pad == nullptr) return link.keysCaughtUp();
    // In the background the pad acts on nothing; what it queued meanwhile is dropped.
    const bool inFront = keys.inFront();
    if (!inFront) session.padMuted();
    for (int reads = 0; reads < kPadReadsAPass && session.readingKeys(); ++reads) {
      std::optional<gamepad::PadRead> read = pad->readReady();
      if (!read) {
        if (inFront) session.padCaughtUp();
        break;
      }
      session.onPadRead(*read);
      takeIn();
      if (startEach) report(link.startFrames());
    }
    link.keysCaughtUp();
  };
  common::WaitList watched;
  // Ending while the brick is away, and the stop's last look did not find it: the stop cannot
  // reach it, and the program does not wait.
  const auto ended = [&] {
    if (!session.ending()) return false;
    if (link.idle()) return true;
    if (const LinkResult lost = link.stopCannotReachBecause()) {
      session.onPairDone(nxt_link::PairOutcome{nxt_link::kStopped, true, lost, nxt_link::PairOutcome::Event::Pair});
      return true;
    }
    return false;
  };
  for (;;) {
    if (ended()) return;
    report(link.startFrames());
    if (ended()) return;
    // The stop before a suspend: done, or impossible with the brick away.
    if (session.suspendWanted() && (link.idle() || link.stopCannotReachBecause())) {
      console.flush();
      keys.suspend(*session.suspendWanted());
      session.resumed();
      // What the pad queued while the program was stopped is dropped now, before anything acts.
      readKeys(false);
      continue;
    }
    watched.clear();
    int timeoutMs = -1;
    if (session.readingKeys()) {
      keys.addPollDescriptors(watched);
      keys.limitPollTimeout(timeoutMs);
      if (const auto letGoAt = session.holdDeadline()) common::pollUntilAtLatest(timeoutMs, *letGoAt);
      if (pad != nullptr) pad->addPollDescriptors(watched, timeoutMs);
    }
    console.addPollDescriptors(watched);
    link.addPollDescriptors(watched, timeoutMs);
    if (std::string waitError; !common::waitForAny(watched, timeoutMs, waitError)) {
      session.onRead(KeyRead{KeyRead::Kind::Failed, 0, 0, "wait for a key: " + waitError});
      takeIn();
    }
    readKeys(true);
    // A repeat read just now keeps the key held; without one in its gap it was let go.
    session.holdTimePassed();
    takeIn();
    report(link.finishFrames());
    // Keys typed while the link was busy (a clear of a halted endpoint may block) are all read before
    // its next frame, so that a stop among them goes first. With the link free, the first of them
    // starts its pair at once, as in the read above.
    readKeys(link.idle());
    console.flush();
  }
}

// "usb 1-1  NXT, bluetooth 00:16:53:00:00:09  Rover", or "none".
std::string seen(const std::vector<nxt_link::BrickListing>& bricks) {
  std::string text;
  for (const nxt_link::BrickListing& brick : bricks) text += (text.empty() ? "" : ", ") + nxt_link::describe(brick);
  return text.empty() ? "none" : text;
}

// Finds the one brick `which` names: first among those on USB and those BlueZ knows, then after a
// discovery. Returns false, having said why, when there is none or more than one.
bool searchFor(NxtLink& link, const std::string& which, ConsoleOutput& console) {
  LinkResult failure;
  std::vector<nxt_link::BrickListing> bricks = link.list(false, failure);
  nxt_link::BrickChoice choice = nxt_link::chooseBrick(bricks, which, common::localeCharset());
  if (choice.outcome == nxt_link::BrickChoice::Outcome::None) {
    bricks = link.list(true, failure);
    choice = nxt_link::chooseBrick(bricks, which, common::localeCharset());
  }
  switch (choice.outcome) {
    case nxt_link::BrickChoice::Outcome::None:
      console.printError("no brick matches '" + which + "' (bricks seen: " + seen(bricks) + ")");
      return false;
    case nxt_link::BrickChoice::Outcome::Several:
      console.printError("several bricks match '" + which + "': " + seen(choice.matches) +
                         "; choose one by its serial, port path or address");
      return false;
    case nxt_link::BrickChoice::Outcome::Chosen:
      break;
  }
  if (const LinkResult search = link.searchFor(choice.matches.front().identity)) {
    console.printError(describeSearchFailure(*search));
    return false;
  }
  return true;
}

}  // namespace

int listBricks(NxtLink& link, ConsoleOutput& console) {
  LinkResult failure;
  const std::vector<nxt_link::BrickListing> bricks = link.list(true, failure);
  if (bricks.empty()) {
    console.printError(describeSearchFailure(failure.value_or(nxt_link::LinkFailure{})));
    return kExitFailure;
  }
  for (const nxt_link::BrickListing& brick : bricks) console.printLine(nxt_link::describe(brick));
  return kExitSuccess;
}

int runDriveConsole(NxtLink& link, const KeySourceFactory& openKeySource, ConsoleOutput& console,
                    const DriveOptions& options) {
  // Raw from the start, so that nothing typed during the search echoes or acts later.
  std::unique_ptr<KeySource> keys = openKeySource();
  keys->waitUntilInFront();
  // The pad before the search: a missing one costs no search.
  std::unique_ptr<gamepad::PadSource> pad;
  if (options.openPad) {
    std::string error;
    pad = options.openPad(error);
    if (!pad) {
      console.printError(error);
      return kExitFailure;
    }
  }
  if (options.brick && options.namesAPort(*options.brick)) {
    // A serial port: only the brick behind it, and no search elsewhere.
    if (const LinkResult port = link.searchPort(*options.brick)) {
      console.printError(describeOpenFailure(*port));
      return kExitFailure;
    }
  } else if (options.brick) {
    if (!searchFor(link, *options.brick, console)) return kExitFailure;
  } else if (const LinkResult search = link.search()) {
    console.printError(describeSearchFailure(*search));
    return kExitFailure;
  }
  // Keys typed before the start line never act; those typed after it, during the open, act once it
  // is open: what was typed goes first, then the line.
  keys->discardTyped();
  console.printMessage("Communication start with NXT...\n");
  if (pad) pad->discardQueued();
  const std::vector<std::string> among = link.choseAmong();
  if (const LinkResult open = link.open()) {
    // The program never drives another brick by itself: in a classroom every brick is "NXT".
    console.printError(open->kind == nxt_link::LinkFailure::Kind::Unreachable && !among.empty()
                           ? describeOpenFailureAmong(*open, among)
                           : describeOpenFailure(*open));
    return kExitFailure;
  }
  if (!among.empty()) console.printError(describeChoice(among));
  if (const std::string socket = link.knownOnlyBySocket(); !socket.empty()) {
    console.printError(describeKnownOnlyBySocket(socket));
  }

  console.flush();
  keys->beginDriving();
  DriveSession session(link, console, options.power);
  if (options.hold) session.useHold(*options.hold);
  if (pad) session.usePad(pad->stick());
  runKeyLoop(link, *keys, pad.get(), session, console);
  const int exitStatus = session.finish();
  // The brick is released before the keys give the terminal back.
  link.close();
  return exitStatus;
}

}  // namespace drive_console
