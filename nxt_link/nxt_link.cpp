// The link's steps over the device library, and the one translation of its status.
#include "nxt_link/nxt_link.h"

#include <algorithm>
#include <utility>

#include "common/poll_timeout.h"
#include "device_library/brick_identity.h"
#include "nxt_link/device_library_seam.h"
#include "nxt_link/output_command_frame.h"

namespace nxt_link {
namespace {

using nFANTOM100::tStatus;

// Search Bluetooth as well as USB, waiting for it at most this long.
constexpr bool kAlsoSearchBluetooth = true;
constexpr unsigned long kBluetoothSearchTimeoutSeconds = 5;

// KEEPALIVE, a direct command without arguments: resets the brick's sleep timer.
constexpr std::uint8_t kOpcodeKeepAlive = 0x0D;

// The look once a second may wait as long as a look does; a stop's look only for the stop's time.
constexpr std::chrono::milliseconds kAsLongAsALookTakes = std::chrono::milliseconds::max();

LinkFailure::Kind kindOf(std::int32_t code) {
  switch (code) {
    case nFANTOM100::kStatusNoBrickFound:
      return LinkFailure::Kind::NoBrick;
    case nFANTOM100::kStatusPermissionDenied:
      return LinkFailure::Kind::PermissionDenied;
    case nFANTOM100::kStatusNoSeat:
      return LinkFailure::Kind::NoSeat;
    case nFANTOM100::kStatusBrickBusy:
      return LinkFailure::Kind::Busy;
    case nFANTOM100::kStatusBrickGone:
      return LinkFailure::Kind::Gone;
    case nFANTOM100::kStatusTimedOut:
      return LinkFailure::Kind::TimedOut;
    case nFANTOM100::kStatusNotPaired:
      return LinkFailure::Kind::NotPaired;
    case nFANTOM100::kStatusBrickUnreachable:
      return LinkFailure::Kind::Unreachable;
    case nFANTOM100::kStatusConnectionRefused:
      return LinkFailure::Kind::Refused;
    case nFANTOM100::kStatusBluetoothUnsupported:
      return LinkFailure::Kind::NoBluetooth;
    case nFANTOM100::kStatusCancelled:
      return LinkFailure::Kind::Cancelled;
    case nFANTOM100::kStatusHaltCleared:
      return LinkFailure::Kind::HaltCleared;
    case nFANTOM100::kStatusOutOfStep:
      return LinkFailure::Kind::OutOfStep;
    case nFANTOM100::kStatusNotApplied:
      return LinkFailure::Kind::NotApplied;
    case nFANTOM100::kStatusNotASerialPort:
      return LinkFailure::Kind::NotAPort;
    case nFANTOM100::kStatusPortDenied:
      return LinkFailure::Kind::PortDenied;
    default:
      return LinkFailure::Kind::Other;
  }
}

// The one place where a device-library status becomes the link's own result.
LinkResult resultOf(const tStatus& status) {
  if (status.isNotFatal()) return std::nullopt;
  return LinkFailure{kindOf(status.getCode()), status.getText()};
}

struct ReleaseIterator {
  DeviceLibrary* library;
  void operator()(nFANTOM100::iNXTIterator* iterator) const { library->destroyNXTIterator(iterator); }
};
struct ReleaseBrick {
  DeviceLibrary* library;
  void operator()(nFANTOM100::iNXT* brick) const { library->destroyNXT(brick); }
};
struct ReleaseLook {
  DeviceLibrary* library;
  void operator()(nFANTOM100::iNXTLook* look) const { library->destroyNXTLook(look); }
};

}  // namespace

struct NxtLink::Handles {
  Handles(DeviceLibrary& library, const Vehicle& vehicle, std::chrono::milliseconds keepAlivePeriod, Clock now)
      : library(library), now(std::move(now)), schedule(keepAlivePeriod, vehicle), look(nullptr, {&library}),
        iterator(nullptr, {&library}), brick(nullptr, {&library}) {}

  // Each operation has its own status record, and reports its own outcome.
  void openBrick(tStatus& status);
  void lose(const LinkResult& why, std::vector<PairOutcome>& done);
  bool frameFinished(const tStatus& status, std::vector<PairOutcome>& done);
  void connectionFailed(const tStatus& status, std::vector<PairOutcome>& done);
  void connectAgain(const Frame& reconnect, std::vector<PairOutcome>& done);
  void connected(const tStatus& status, std::vector<PairOutcome>& done);
  void tryToReconnect(std::vector<PairOutcome>& done);
  void cancelPastDeadline();
  void pollUntil(int& timeoutMs, LinkClock::time_point due) const;

  DeviceLibrary& library;
  Clock now;
  OutputCommandFrame directCommandBuffer = buildOutputCommandFrame();
  PairSchedule schedule;
  bool waitForKeys = false;     // a halt was cleared (which may have blocked): keys first
  bool pastDeadline = false;    // the frame on its way was cancelled at its deadline
  LinkResult lost;
  LinkClock::time_point reconnectDue;
  LinkClock::time_point stopLookUntil;  // the last stop asked for, plus kStopLookTime
  std::vector<std::string> choseAmong;   // the bricks the search saw, the one it took first
  LinkClock::time_point nextStopLook;   // the last look's start, plus kStopLookPeriod
  bool lastStop = false;                // the stop asked for ends the program: no look after its second
  // While the brick is away: the look for it, made by the brick before it went.
  std::unique_ptr<nFANTOM100::iNXTLook, ReleaseLook> look;
  std::unique_ptr<nFANTOM100::iNXTIterator, ReleaseIterator> iterator;
  // Declared last, so that the brick goes before anything it might still need.
  std::unique_ptr<nFANTOM100::iNXT, ReleaseBrick> brick;
};

NxtLink::NxtLink(DeviceLibrary& library, std::chrono::milliseconds keepAlivePeriod, Clock now)
    : NxtLink(library, Vehicle{}, keepAlivePeriod, std::move(now)) {}

NxtLink::NxtLink(DeviceLibrary& library, const Vehicle& vehicle, std::chrono::milliseconds keepAlivePeriod, Clock now)
    : handles_(std::make_unique<Handles>(library, vehicle, keepAlivePeriod, std::move(now))) {}

NxtLink::~NxtLink() = default;

LinkResult NxtLink::search() {
  Handles& h = *handles_;
  tStatus status;
  h.iterator.reset(h.library.createNXTIterator(kAlsoSearchBluetooth, kBluetoothSearchTimeoutSeconds, status));
  h.choseAmong.clear();
  if (h.iterator) {
    const std::vector<std::string> others = h.iterator->getOthersSeen();
    if (!others.empty()) {
      h.choseAmong.push_back(h.iterator->getWhere());
      h.choseAmong.insert(h.choseAmong.end(), others.begin(), others.end());
    }
  }
  return resultOf(status);
}

std::vector<std::string> NxtLink::choseAmong() const { return handles_->choseAmong; }

LinkResult NxtLink::searchFor(const std::string& identity) {
  tStatus status;
  handles_->iterator.reset(handles_->library.createNXTIteratorFor(identity, status));
  return resultOf(status);
}

LinkResult NxtLink::searchPort(const std::string& path) {
  return searchFor(nFANTOM100::tBrickIdentity::serialPort(path).text());
}

std::vector<BrickListing> NxtLink::list(bool discover, LinkResult& failure) {
  // Without a discovery, Bluetooth is asked only for the bricks it knows: no time to wait for.
  const unsigned long waitSeconds = discover ? kBluetoothSearchTimeoutSeconds : 0;
  tStatus status;
  std::vector<BrickListing> bricks;
  for (const nFANTOM100::tBrickListing& found : handles_->library.listBricks(kAlsoSearchBluetooth, waitSeconds, status)) {
    bricks.push_back({found.identity, found.overBluetooth, found.where, found.paired, found.heldElsewhere, found.name,
                      found.batteryMillivolts, found.accessDenied});
  }
  failure = resultOf(status);
  return bricks;
}

// Opens the brick the iterator stands on and releases the iterator either way.
void NxtLink::Handles::openBrick(tStatus& status) {
  brick.reset(iterator->getNXT(status));
  iterator.reset();
  if (status.isFatal()) brick.reset();
  if (brick) schedule.opened(now());
}

LinkResult NxtLink::open() {
  if (!handles_->iterator) return LinkFailure{LinkFailure::Kind::NoBrick, {}};
  tStatus status;
  handles_->openBrick(status);
  return resultOf(status);
}

std::string NxtLink::knownOnlyBySocket() const {
  if (!handles_->brick) return {};
  const nFANTOM100::tBrickIdentity identity = nFANTOM100::tBrickIdentity::fromText(handles_->brick->getIdentity());
  return identity.kind() == nFANTOM100::tBrickIdentity::tKind::UsbPort ? identity.value() : std::string();
}

void NxtLink::drive(DriveState state) { handles_->schedule.drive(state); }

void NxtLink::stop(StopAsked asked) {
  Handles& h = *handles_;
  if (h.schedule.stop() && h.brick) h.brick->cancelDirectCommand();
  if (asked == StopAsked::ByNobody) return;
  // Its second is set here, once: a brick that comes and goes meanwhile never moves it.
  const LinkClock::time_point now = h.now();
  h.stopLookUntil = std::max(h.stopLookUntil, now + kStopLookTime);
  if (asked == StopAsked::ToEnd) h.lastStop = true;
  if (h.lost) h.reconnectDue = std::max(now, h.nextStopLook);
}

void NxtLink::Handles::pollUntil(int& timeoutMs, LinkClock::time_point due) const {
  common::pollUntilAtLatest(timeoutMs, due, now());
}

void NxtLink::addPollDescriptors(common::WaitList& descriptors, int& timeoutMs) {
  Handles& h = *handles_;
  if (h.lost) {
    if (h.look) h.look->getPollDescriptors(descriptors, timeoutMs);
    // Until a stop's last look is over, then at the next look.
    if (h.now() < h.stopLookUntil) h.pollUntil(timeoutMs, h.stopLookUntil);
    return h.pollUntil(timeoutMs, h.reconnectDue);
  }
  if (!h.brick) return;
  h.brick->getPollDescriptors(descriptors, timeoutMs);
  if (h.schedule.frameOnItsWay()) {
    if (const std::optional<LinkClock::time_point> deadline = h.schedule.deadline()) h.pollUntil(timeoutMs, *deadline);
    return;
  }
  // A telegram due (a stop, a state, a keep-alive whose time came) goes at once; otherwise
  // nothing is due before the next keep-alive.
  if (h.schedule.hasWork(h.now())) return common::pollAtMost(timeoutMs, 0);
  h.pollUntil(timeoutMs, h.schedule.keepAliveDue());
}

void NxtLink::Handles::lose(const LinkResult& why, std::vector<PairOutcome>& done) {
  done.push_back(PairOutcome{{}, false, why, PairOutcome::Event::Lost});
  lost = why;
  tStatus status;
  look.reset(brick->createLook(status));
  brick.reset();
  pastDeadline = false;
  // A stop asked for lately looks at once, but never sooner than a period after the last look.
  const LinkClock::time_point at = now();
  reconnectDue = at < stopLookUntil ? std::max(at, nextStopLook) : at + kReconnectPeriod;
}

// Only the brick that was lost, by its identity: a different one plugged in meanwhile is not taken.
// A failed attempt is nobody's failure but its own: the loss was reported already.
void NxtLink::Handles::tryToReconnect(std::vector<PairOutcome>& done) {
  if (!look) return;
  tStatus status;
  const LinkClock::time_point at = now();
  // The last stop's second is over with the brick away: the program ends, and looks no more.
  if (lastStop && at >= stopLookUntil) return;
  if (at >= reconnectDue) {
    const bool forAStop = at < stopLookUntil;
    // A look that blocks (a connect) ends before the next one is due, which counts from its start.
    reconnectDue = at + (forAStop ? kStopLookPeriod : kReconnectPeriod);
    nextStopLook = at + kStopLookPeriod;
    look->lookAgain(forAStop ? std::chrono::duration_cast<std::chrono::milliseconds>(stopLookUntil - at)
                             : kAsLongAsALookTakes,
                    status);
  }
  bool sure = false;
  brick.reset(look->takeFound(sure, status));
  if (!brick) return;
  look.reset();
  lost.reset();
  // Whatever it is now, it gets a stop: no window of its own, and driving waits for the user.
  schedule.opened(now());
  schedule.stop();
  done.push_back(
      PairOutcome{{}, false, std::nullopt, sure ? PairOutcome::Event::Back : PairOutcome::Event::BackInSameSocket});
}

// A stop sent again on a new connection has the rest of its own time, no more.
void NxtLink::Handles::cancelPastDeadline() {
  const std::optional<LinkClock::time_point> deadline = schedule.deadline();
  if (!deadline || pastDeadline || now() < *deadline) return;
  pastDeadline = true;
  brick->cancelDirectCommand();
}

std::vector<PairOutcome> NxtLink::finishFrames() {
  Handles& h = *handles_;
  std::vector<PairOutcome> done;
  if (h.lost) {
    h.tryToReconnect(done);
    return done;
  }
  if (!h.brick) return done;
  tStatus status;
  if (!h.schedule.frameOnItsWay()) {
    // Nothing in flight: a connection that the brick or the kernel closed shows here at once.
    if (!h.brick->checkConnection(status)) h.connectionFailed(status, done);
    return done;
  }
  h.cancelPastDeadline();
  if (!h.brick->finishDirectCommand(status)) return done;
  if (h.schedule.reconnecting()) {
    h.connected(status, done);
  } else {
    h.frameFinished(status, done);
  }
  return done;
}

void NxtLink::Handles::connectionFailed(const tStatus& status, std::vector<PairOutcome>& done) {
  if (status.getCode() == nFANTOM100::kStatusOutOfStep) return schedule.outOfStep();
  lose(resultOf(status), done);
}

// The frame on its way finished with this status: the pair or keep-alive, a loss, a halt. Returns
// whether the next frame may start at once.
bool NxtLink::Handles::frameFinished(const tStatus& status, std::vector<PairOutcome>& done) {
  LinkResult outcome = resultOf(status);
  if (std::exchange(pastDeadline, false) && outcome && outcome->kind == LinkFailure::Kind::Cancelled) {
    outcome = LinkFailure{LinkFailure::Kind::TimedOut,
                          "the stop was not confirmed on the new connection within " +
                              std::to_string(kStopConfirmTime.count()) + " ms"};
  }
  if (status.getCode() == nFANTOM100::kStatusBrickGone) {
    const std::optional<PairOutcome> pair = schedule.finished(outcome);
    // A stop that did not reach the brick stays wanted: it goes to the brick if it is back.
    if (pair && pair->isStop) schedule.stop();
    lose(outcome, done);
    return false;
  }
  if (std::optional<PairOutcome> finished = schedule.finished(outcome)) done.push_back(*finished);
  if (outcome && outcome->kind == LinkFailure::Kind::HaltCleared) waitForKeys = true;
  return !waitForKeys;
}

// Starts the new connection, given at most the connect time-out, or what is left of a stop's own
// time; it is on its way as a frame is, and the keys are read meanwhile.
void NxtLink::Handles::connectAgain(const Frame& reconnect, std::vector<PairOutcome>& done) {
  std::chrono::milliseconds atMost = kConnectAgainTimeout;
  if (reconnect.until) {
    atMost = std::min(atMost, std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                         *reconnect.until - now())));
  }
  tStatus status;
  brick->reconnect(atMost, status);
  if (status.isFatal()) connected(status, done);
}

// The new connection is open, or it failed: then the brick is lost.
void NxtLink::Handles::connected(const tStatus& status, std::vector<PairOutcome>& done) {
  schedule.finished(resultOf(status));
  if (status.isFatal()) lose(resultOf(status), done);
}

std::vector<PairOutcome> NxtLink::startFrames() {
  Handles& h = *handles_;
  std::vector<PairOutcome> done;
  if (h.lost) {
    h.tryToReconnect(done);
    return done;
  }
  if (!h.brick || h.waitForKeys) return done;
  while (std::optional<Frame> frame = h.schedule.next(h.now())) {
    tStatus status;
    switch (frame->kind) {
      case Frame::Kind::Reconnect:
        h.connectAgain(*frame, done);
        return done;
      case Frame::Kind::KeepAlive:
        // Asks for no reply: no turn-around after one can hold back the stop.
        h.brick->startDirectCommand(false, &kOpcodeKeepAlive, sizeof kOpcodeKeepAlive, status);
        break;
      case Frame::Kind::Motor:
        addressOutputCommandFrame(h.directCommandBuffer, frame->port, frame->power);
        // The brick handles commands in order, so confirming the second port's frame confirms the pair.
        h.brick->startDirectCommand(frame->endsPair, h.directCommandBuffer.data(),
                                    static_cast<std::uint32_t>(h.directCommandBuffer.size()), status);
        break;
    }
    // A frame that did not start, or finished at once, leaves room for the next one.
    if (status.isNotFatal()) {
      h.cancelPastDeadline();
      if (!h.brick->finishDirectCommand(status)) return done;
    }
    if (!h.frameFinished(status, done)) return done;
  }
  return done;
}

void NxtLink::keysCaughtUp() { handles_->waitForKeys = false; }

bool NxtLink::idle() const { return handles_->schedule.idle(); }

LinkResult NxtLink::stopCannotReachBecause() const {
  if (handles_->now() < handles_->stopLookUntil) return std::nullopt;
  return handles_->lost;
}

void NxtLink::close() {
  handles_->look.reset();
  handles_->brick.reset();
}

}  // namespace nxt_link
