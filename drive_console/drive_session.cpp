// The key loop's rules: key table, stops, the ways out and their exit statuses.
#include "drive_console/drive_session.h"

#include "drive_console/failure_messages.h"
#include "drive_console/key_table.h"

namespace drive_console {
namespace {

int keyCodeOf(gamepad::PadKey key) {
  switch (key) {
    case gamepad::PadKey::Ahead:
      return '8';
    case gamepad::PadKey::Left:
      return '4';
    case gamepad::PadKey::Right:
      return '6';
    case gamepad::PadKey::Stop:
      return '5';
    case gamepad::PadKey::End:
      break;
  }
  return kKeyEnter;
}

}  // namespace

void DriveSession::onRead(const KeyRead& read) {
  if (ending_) return;
  if (suspendSignal_) return onReadWhileSuspending(read);
  switch (read.kind) {
    case KeyRead::Kind::Key:
      break;
    case KeyRead::Kind::Interrupted:
      return end(kExitSignalBase + read.signalNumber);
    case KeyRead::Kind::Failed:
      readFailure_ = read.error;
      return end(kExitFailure);
    case KeyRead::Kind::Suspend:
      suspendSignal_ = read.signalNumber;
      return stopMotors();
    case KeyRead::Kind::Continued:
      // Stopped by someone else: the vehicle drove on unwatched meanwhile, and what the pad
      // queued meanwhile is old.
      padMuted_ = true;
      return stopMotors();
    case KeyRead::Kind::EndOfInput:
      return end(kExitSuccess);
  }
  onKey(read.code);
}

void DriveSession::onKey(int code) {
  const std::optional<KeyAction> action = lookUpKey(code, power_);
  if (!action) {
    link_.drive(driveState_);  // an unlisted key re-sends the current powers
    stopSent_ = stopSent_ && driveState_ == nxt_link::kStopped;
    return;
  }
  console_.printMessage(action->message);
  driveState_ = action->driveState;
  if (action->requestsQuit) return end(kExitSuccess);
  sendDriveState();
}

// Until the program really stops: Enter and 5 still count, other keys are dropped without a line,
// and several requests make one suspend. The ways out end the session instead.
void DriveSession::onReadWhileSuspending(const KeyRead& read) {
  switch (read.kind) {
    case KeyRead::Kind::Key: {
      const std::optional<KeyAction> action = lookUpKey(read.code, power_);
      if (!action || !(action->driveState == nxt_link::kStopped)) return;
      console_.printMessage(action->message);
      if (action->requestsQuit) {
        suspendSignal_.reset();
        end(kExitSuccess);
      }
      return;
    }
    case KeyRead::Kind::Suspend:
    case KeyRead::Kind::Continued:
      return;
    case KeyRead::Kind::Interrupted:
    case KeyRead::Kind::Failed:
    case KeyRead::Kind::EndOfInput:
      suspendSignal_.reset();
      return onRead(read);
  }
}

// A stop goes as a stop: first, ahead of anything asked for before it. It stays a stop until the
// stick was seen centred.
void DriveSession::sendDriveState() {
  if (driveState_ == nxt_link::kStopped) {
    link_.stop();
    stickArming_.stopped();
  } else {
    link_.drive(driveState_);
  }
  stopSent_ = driveState_ == nxt_link::kStopped;
}

// The stop before a suspend, unless the motors are stopped already.
void DriveSession::stopMotors() {
  driveState_ = nxt_link::kStopped;
  if (!stopSent_) link_.stop();
  stopSent_ = true;
  stickArming_.stopped();
}

void DriveSession::onPadRead(const gamepad::PadRead& read) {
  if (ending_) return;
  using Kind = gamepad::PadRead::Kind;
  const bool acts = !padMuted_ && !suspendSignal_;
  switch (read.kind) {
    case Kind::Stick:
      if (!acts) return stickArming_.seen(read.stick);
      if (const std::optional<nxt_link::DriveState> powers = stickArming_.moved(read.stick)) {
        driveState_ = *powers;
        sendDriveState();
      }
      return;
    case Kind::Key:
      // While suspending, its stop and its end count as 5 and Enter do.
      if (padMuted_) return;
      return onRead(KeyRead{KeyRead::Kind::Key, keyCodeOf(read.key), 0, {}});
    case Kind::Gap:
      stickArming_.seen(read.stick);
      return stopMotors();
    case Kind::Gone:
      stopMotors();
      console_.printError(read.text);
      return;
    case Kind::Back:
      stickArming_.reset(read.stick);
      console_.printError("gamepad back: " + read.text);
      return;
    case Kind::Notice:
      console_.printError(read.text);
      return;
  }
}

void DriveSession::padCaughtUp() {
  if (!padMuted_) return;
  padMuted_ = false;
  stickArming_.stopped();
}

void DriveSession::end(int exitStatus) {
  ending_ = true;
  exitStatus_ = exitStatus;
  driveState_ = nxt_link::kStopped;
  link_.stop();
  stopSent_ = true;
}

void DriveSession::onPairDone(const nxt_link::PairOutcome& pair) {
  using Event = nxt_link::PairOutcome::Event;
  if (pair.event == Event::Lost) {
    console_.printError(describeLoss(*pair.failure));
    return;
  }
  if (pair.event == Event::Back) {
    console_.printError("the brick is back");
    sendDriveState();  // it does what the screen says at once
    return;
  }
  if (pair.event == Event::BackInSameSocket) {
    // It may be another brick: a stop is safe for any, driving waits for a key typed from now on.
    console_.printError("a brick is back in the same socket; it was stopped; press a key to drive it");
    driveState_ = nxt_link::kStopped;
    link_.stop();
    return;
  }
  if (!ending_ || pair.event == Event::KeepAlive) {
    if (pair.failure) console_.printError(describeSendFailure(*pair.failure));
    return;
  }
  if (lastPair_ && lastPair_->failure) console_.printError(describeSendFailure(*lastPair_->failure));
  lastPair_ = pair;
}

int DriveSession::finish() {
  int status = exitStatus_;
  if (lastPair_ && lastPair_->failure) {
    console_.printError(describeStopFailure(*lastPair_->failure));
    // After a signal the status stays 128 + N; the line says that the stop did not arrive.
    if (exitStatus_ < kExitSignalBase) status = kExitFailure;
  }
  if (readFailure_) console_.printError("cannot read keys: " + *readFailure_);
  return status;
}

}  // namespace drive_console
