// The link's steps over the device library, and the one translation of its status.
#include "nxt_link/nxt_link.h"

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
  Handles(DeviceLibrary& library, std::chrono::milliseconds keepAlivePeriod)
      : library(library), keepAlivePeriod(keepAlivePeriod), look(nullptr, {&library}), iterator(nullptr, {&library}),
        brick(nullptr, {&library}) {}

  DeviceLibrary& library;
  // One status record for the whole run: each call receives what the one before left.
  tStatus status;
  OutputCommandFrame directCommandBuffer = buildOutputCommandFrame();
  PairSchedule schedule;
  std::chrono::milliseconds keepAlivePeriod;
  std::chrono::steady_clock::time_point keepAliveDue;
  bool keepAliveOnItsWay = false;
  bool waitForKeys = false;  // a halt was cleared: keys typed meanwhile come first
  LinkResult lost;
  std::chrono::steady_clock::time_point reconnectDue;
  std::chrono::steady_clock::time_point stopLookUntil;  // the last stop asked for, plus kStopLookTime
  // While the brick is away: the look for it, made by the brick before it went.
  std::unique_ptr<nFANTOM100::iNXTLook, ReleaseLook> look;
  std::unique_ptr<nFANTOM100::iNXTIterator, ReleaseIterator> iterator;
  // Declared last, so that the brick goes before anything it might still need.
  std::unique_ptr<nFANTOM100::iNXT, ReleaseBrick> brick;
};

NxtLink::NxtLink(DeviceLibrary& library, std::chrono::milliseconds keepAlivePeriod)
    : handles_(std::make_unique<Handles>(library, keepAlivePeriod)) {}

NxtLink::~NxtLink() = default;

LinkResult NxtLink::search() {
  handles_->iterator.reset(handles_->library.createNXTIterator(kAlsoSearchBluetooth, kBluetoothSearchTimeoutSeconds,
                                                                handles_->status));
  return resultOf(handles_->status);
}

LinkResult NxtLink::searchFor(const std::string& identity) {
  handles_->iterator.reset(handles_->library.createNXTIteratorFor(identity, handles_->status));
  return resultOf(handles_->status);
}

std::vector<BrickListing> NxtLink::list(bool discover, LinkResult& failure) {
  // Without a discovery, Bluetooth is asked only for the bricks it knows: no time to wait for.
  const unsigned long waitSeconds = discover ? kBluetoothSearchTimeoutSeconds : 0;
  std::vector<BrickListing> bricks;
  for (const nFANTOM100::tBrickListing& found :
       handles_->library.listBricks(kAlsoSearchBluetooth, waitSeconds, handles_->status)) {
    bricks.push_back({found.identity, found.overBluetooth, found.where, found.paired, found.heldElsewhere, found.name,
                      found.batteryMillivolts, found.accessDenied});
  }
  failure = resultOf(handles_->status);
  return bricks;
}

LinkResult NxtLink::open() {
  if (!handles_->iterator) return LinkFailure{LinkFailure::Kind::NoBrick, {}};
  handles_->brick.reset(handles_->iterator->getNXT(handles_->status));
  handles_->iterator.reset();
  handles_->keepAliveDue = std::chrono::steady_clock::now() + handles_->keepAlivePeriod;
  return resultOf(handles_->status);
}

std::string NxtLink::knownOnlyBySocket() const {
  if (!handles_->brick) return {};
  const nFANTOM100::tBrickIdentity identity = nFANTOM100::tBrickIdentity::fromText(handles_->brick->getIdentity());
  return identity.kind() == nFANTOM100::tBrickIdentity::tKind::UsbPort ? identity.value() : std::string();
}

void NxtLink::drive(DriveState state) {
  handles_->schedule.drive(state);
  cancelKeepAlive();
}

void NxtLink::stop() {
  if (handles_->schedule.stop() && handles_->brick) handles_->brick->cancelDirectCommand();
  cancelKeepAlive();
  const auto now = std::chrono::steady_clock::now();
  handles_->stopLookUntil = now + kStopLookTime;
  if (handles_->lost) handles_->reconnectDue = now;
}

// A keep-alive never holds back a pair: one on its way gives way to it.
void NxtLink::cancelKeepAlive() {
  if (handles_->keepAliveOnItsWay && handles_->brick) handles_->brick->cancelDirectCommand();
}

void NxtLink::addPollDescriptors(std::vector<pollfd>& descriptors, int& timeoutMs) {
  if (handles_->lost) {
    if (handles_->look) handles_->look->getPollDescriptors(descriptors, timeoutMs);
    // Until a stop's last look is over, then at the next look.
    if (std::chrono::steady_clock::now() < handles_->stopLookUntil) {
      common::pollUntilAtLatest(timeoutMs, handles_->stopLookUntil);
    }
    return common::pollUntilAtLatest(timeoutMs, handles_->reconnectDue);
  }
  if (!handles_->brick) return;
  handles_->brick->getPollDescriptors(descriptors, timeoutMs);
  if (handles_->schedule.frameOnItsWay() || handles_->keepAliveOnItsWay) return;
  // A frame due (after the brick came back, or after a halt) goes at once; otherwise only the
  // keep-alive.
  if (handles_->schedule.hasWork()) return common::pollAtMost(timeoutMs, 0);
  common::pollUntilAtLatest(timeoutMs, handles_->keepAliveDue);
}

bool NxtLink::noteLoss(std::vector<PairOutcome>& done) {
  if (handles_->status.getCode() != nFANTOM100::kStatusBrickGone) return false;
  done.push_back(PairOutcome{{}, false, resultOf(handles_->status), PairOutcome::Event::Lost});
  handles_->lost = resultOf(handles_->status);
  handles_->keepAliveOnItsWay = false;
  handles_->look.reset(handles_->brick->createLook(handles_->status));
  handles_->brick.reset();
  // A stop asked for lately looks at once.
  const auto now = std::chrono::steady_clock::now();
  handles_->reconnectDue = now < handles_->stopLookUntil ? now : now + kReconnectPeriod;
  return true;
}

// Only the brick that was lost, by its identity: a different one plugged in meanwhile is not taken.
void NxtLink::tryToReconnect(std::vector<PairOutcome>& done) {
  if (!handles_->look) return;
  const auto now = std::chrono::steady_clock::now();
  if (now >= handles_->reconnectDue) {
    const bool forAStop = now < handles_->stopLookUntil;
    handles_->reconnectDue = now + (forAStop ? kStopLookPeriod : kReconnectPeriod);
    handles_->look->lookAgain(
        forAStop ? std::chrono::duration_cast<std::chrono::milliseconds>(handles_->stopLookUntil - now)
                 : kAsLongAsALookTakes,
        handles_->status);
  }
  bool sure = false;
  handles_->brick.reset(handles_->look->takeFound(sure, handles_->status));
  if (!handles_->brick) return;
  handles_->look.reset();
  handles_->lost.reset();
  handles_->schedule.clear();  // the caller sends the state the brick should have now
  handles_->keepAliveDue = now + handles_->keepAlivePeriod;
  done.push_back(
      PairOutcome{{}, false, std::nullopt, sure ? PairOutcome::Event::Back : PairOutcome::Event::BackInSameSocket});
}

std::vector<PairOutcome> NxtLink::finishFrames() {
  std::vector<PairOutcome> done;
  if (handles_->lost) {
    tryToReconnect(done);
    return done;
  }
  if (!handles_->brick) return done;
  if (handles_->keepAliveOnItsWay) {
    if (handles_->brick->finishDirectCommand(handles_->status) && !noteLoss(done)) finishKeepAlive(done);
    return done;
  }
  if (!handles_->schedule.frameOnItsWay()) {
    // Nothing in flight: a connection that the brick or the kernel closed shows here at once.
    if (!handles_->brick->checkConnection(handles_->status)) noteLoss(done);
    return done;
  }
  if (handles_->brick->finishDirectCommand(handles_->status)) frameFinished(done);
  return done;
}

bool NxtLink::frameFinished(std::vector<PairOutcome>& done) {
  const LinkResult outcome = resultOf(handles_->status);
  const bool lost = noteLoss(done);
  std::optional<PairOutcome> pair = handles_->schedule.finished(outcome);
  if (lost) {
    // A stop that did not reach the brick stays wanted: it goes to the brick if it is back.
    if (pair && pair->isStop) handles_->schedule.stop();
    return false;
  }
  if (pair) done.push_back(*pair);
  if (outcome && outcome->kind == LinkFailure::Kind::HaltCleared) handles_->waitForKeys = true;
  return !handles_->waitForKeys;
}

void NxtLink::finishKeepAlive(std::vector<PairOutcome>& done) {
  handles_->keepAliveOnItsWay = false;
  LinkResult outcome = resultOf(handles_->status);
  if (outcome && outcome->kind != LinkFailure::Kind::Cancelled) {
    done.push_back(PairOutcome{{}, false, outcome, PairOutcome::Event::KeepAlive});
  }
}

std::vector<PairOutcome> NxtLink::startFrames() {
  std::vector<PairOutcome> done;
  if (handles_->lost) {
    tryToReconnect(done);
    return done;
  }
  if (handles_->keepAliveOnItsWay || !handles_->brick || handles_->waitForKeys) return done;
  while (std::optional<Frame> frame = handles_->schedule.next()) {
    addressOutputCommandFrame(handles_->directCommandBuffer, frame->port, frame->power);
    // The brick handles commands in order, so confirming port C's frame confirms the pair.
    handles_->brick->startDirectCommand(frame->endsPair, handles_->directCommandBuffer.data(),
                                        static_cast<std::uint32_t>(handles_->directCommandBuffer.size()),
                                        handles_->status);
    // A frame that did not start, or finished at once, leaves room for the next one.
    if (handles_->status.isNotFatal() && !handles_->brick->finishDirectCommand(handles_->status)) return done;
    if (!frameFinished(done)) return done;
  }
  startKeepAliveIfDue(done);
  return done;
}

void NxtLink::startKeepAliveIfDue(std::vector<PairOutcome>& done) {
  const auto now = std::chrono::steady_clock::now();
  if (!handles_->brick || handles_->schedule.frameOnItsWay() || now < handles_->keepAliveDue) return;
  handles_->keepAliveDue = now + handles_->keepAlivePeriod;
  // Asks to be confirmed: over Bluetooth its reply names its own opcode, so the replies owed to
  // the motor frames are not disturbed.
  handles_->brick->startDirectCommand(true, &kOpcodeKeepAlive, sizeof kOpcodeKeepAlive, handles_->status);
  handles_->keepAliveOnItsWay = true;
  if ((handles_->status.isFatal() || handles_->brick->finishDirectCommand(handles_->status)) && !noteLoss(done)) {
    finishKeepAlive(done);
  }
}

void NxtLink::keysCaughtUp() { handles_->waitForKeys = false; }

bool NxtLink::idle() const { return handles_->schedule.idle() && !handles_->keepAliveOnItsWay; }

LinkResult NxtLink::stopCannotReachBecause() const {
  if (std::chrono::steady_clock::now() < handles_->stopLookUntil) return std::nullopt;
  return handles_->lost;
}

void NxtLink::close() {
  handles_->look.reset();
  handles_->brick.reset();
}

}  // namespace nxt_link
