// The key loop's rules: key table, stops, the ways out and their exit statuses.
#include "drive_console/drive_session.h"

#include <signal.h>

#include <string>

#include "drive_console/failure_messages.h"
#include "drive_console/key_decoder.h"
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
  // Ctrl-C from the keyboard protocol interrupts as the terminal's own Ctrl-C does.
  if (read.kind == KeyRead::Kind::Key && read.code == kCtrlC) return end(kExitSignalBase + SIGINT);
  if (read.kind == KeyRead::Kind::Key && read.older) return onStopKeyOnly(read.code);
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
      return stopMotors(nxt_link::NxtLink::StopAsked::ByTheUser, true);
    case KeyRead::Kind::Continued:
      // Stopped by someone else: the vehicle drove on unwatched meanwhile, and what the pad
      // queued and the keys typed meanwhile are old.
      padMuted_ = true;
      return stopMotors(nxt_link::NxtLink::StopAsked::ByNobody, false);
    case KeyRead::Kind::EndOfInput:
      return end(kExitSuccess);
    case KeyRead::Kind::Notice:
      return console_.printError(read.error);
  }
  onKey(read.code);
}

void DriveSession::onKey(int code) {
  if (isReportOrRelease(code)) {
    if (hold_ && hold_->letsGo(code, now_())) letGo();
    return;
  }
  if (hold_ && !keyFromPad_) hold_->letsGo(code, now_());
  if (hold_ && keyFromPad_ && (code == '5' || code == kKeyEnter)) hold_->forget();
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

// The held drive key was let go: the same line and the same stop as 5.
void DriveSession::letGo() {
  console_.printMessage("Stop\n");
  driveState_ = nxt_link::kStopped;
  sendDriveState();
}

std::optional<LossLines::Clock::time_point> DriveSession::holdDeadline() const {
  if (!hold_ || ending_ || suspendSignal_) return std::nullopt;
  return hold_->deadline();
}

void DriveSession::holdTimePassed() {
  if (hold_ && !ending_ && !suspendSignal_ && hold_->ranOut(now_())) letGo();
}

// Enter and 5 count, other keys are dropped without a line.
void DriveSession::onStopKeyOnly(int code) {
  const std::optional<KeyAction> action = lookUpKey(code, power_);
  if (!action || !(action->driveState == nxt_link::kStopped)) return;
  if (!suspendSignal_) return onKey(code);
  console_.printMessage(action->message);
  if (action->requestsQuit) {
    suspendSignal_.reset();
    end(kExitSuccess);
  }
}

// Until the program really stops: Enter and 5 still count, other keys are dropped without a line,
// and several requests make one suspend. The ways out end the session instead.
void DriveSession::onReadWhileSuspending(const KeyRead& read) {
  switch (read.kind) {
    case KeyRead::Kind::Key:
      return onStopKeyOnly(read.code);
    case KeyRead::Kind::Suspend:
    case KeyRead::Kind::Continued:
      return;
    case KeyRead::Kind::Notice:
      return console_.printError(read.error);
    case KeyRead::Kind::Interrupted:
    case KeyRead::Kind::Failed:
    case KeyRead::Kind::EndOfInput:
      suspendSignal_.reset();
      return onRead(read);
  }
}

// A stop goes as a stop: first, ahead of anything asked for before it. One from a key stays a stop
// until the stick was seen centred; the stick's own centre is no stop to the stick.
void DriveSession::sendDriveState(bool fromTheStick) {
  if (driveState_ == nxt_link::kStopped) {
    link_.stop();
    if (!fromTheStick) stopTaken(true);
  } else {
    link_.drive(driveState_);
  }
  stopSent_ = driveState_ == nxt_link::kStopped;
}

// A stop from anywhere but a key (a suspend, a continue, the pad), unless the motors are stopped
// already.
void DriveSession::stopMotors(nxt_link::NxtLink::StopAsked asked, bool fromTheKeys) {
  if (hold_) hold_->forget();  // a key held through it drives again only when pressed again
  driveState_ = nxt_link::kStopped;
  if (!stopSent_) link_.stop(asked);
  stopSent_ = true;
  stopTaken(fromTheKeys);
}

// The stick drives again only after an event read from now on, or where the pad's intake leaves
// it, once centred; keys typed before a stop from elsewhere only stop or end.
void DriveSession::stopTaken(bool fromTheKeys) {
  stickArming_.stopped();
  intake_.pad = true;
  intake_.keys = intake_.keys || !fromTheKeys;
}

void DriveSession::padTakenIn(gamepad::StickPosition stick) {
  stickArming_.seen(stick);
  stickArming_.stopped();
}

void DriveSession::onPadRead(const gamepad::PadRead& read) {
  if (ending_) return;
  using Kind = gamepad::PadRead::Kind;
  const bool acts = !padMuted_ && !suspendSignal_;
  switch (read.kind) {
    case Kind::Stick:
      if (!acts || (hold_ && !shoulderHeld_)) return stickArming_.seen(read.stick);
      if (const std::optional<nxt_link::DriveState> powers = stickArming_.moved(read.stick)) {
        driveState_ = *powers;
        sendDriveState(true);
      }
      return;
    case Kind::Key:
      // While suspending, its stop and its end count as 5 and Enter do.
      if (padMuted_) return;
      if (hold_ && !shoulderHeld_ && read.key != gamepad::PadKey::Stop && read.key != gamepad::PadKey::End) return;
      return onPadKey(keyCodeOf(read.key));
    case Kind::Shoulder:
      if (!acts) {
        shoulderHeld_ = false;  // a press while muted is no act: it has to come again
        return;
      }
      return onShoulder(read.shoulderHeld);
    case Kind::Gap:
      shoulderHeld_ = shoulderHeld_ && read.shoulderHeld;
      stickArming_.seen(read.stick);
      return stopMotors(nxt_link::NxtLink::StopAsked::ByNobody, false);
    case Kind::Gone:
      shoulderHeld_ = false;
      stopMotors(nxt_link::NxtLink::StopAsked::ByNobody, false);
      console_.printError(read.text);
      return;
    case Kind::Back:
      // The motors stopped when it went; they stay stopped until the user acts after this.
      shoulderHeld_ = false;
      stickArming_.seen(read.stick);
      stopMotors(nxt_link::NxtLink::StopAsked::ByNobody, false);
      console_.printError("gamepad back: " + read.text);
      return;
    case Kind::Notice:
      console_.printError(read.text);
      return;
  }
}

void DriveSession::onPadKey(int code) {
  keyFromPad_ = true;
  onRead(KeyRead{KeyRead::Kind::Key, code, 0, {}});
  keyFromPad_ = false;
}

void DriveSession::onShoulder(bool held) {
  if (!hold_) return;
  shoulderHeld_ = held;
  if (!held) {
    if (!(driveState_ == nxt_link::kStopped)) onPadKey('5');  // standing still, no line
    return;
  }
  if (suspendSignal_) return;
  if (const std::optional<nxt_link::DriveState> powers = stickArming_.actedOn()) {
    driveState_ = *powers;
    sendDriveState(true);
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
  link_.stop(nxt_link::NxtLink::StopAsked::ToEnd);
  stopSent_ = true;
}

// The link gave the brick a stop: it may have been switched off and on, or be another one.
void DriveSession::onBrickBack() {
  if (hold_) hold_->forget();
  driveState_ = nxt_link::kStopped;
  stopSent_ = true;
  stopTaken(false);
}

void DriveSession::onPairDone(const nxt_link::PairOutcome& pair) {
  using Event = nxt_link::PairOutcome::Event;
  if (pair.event == Event::Lost) {
    if (lossLines_.lost(now_())) console_.printError(describeLoss(*pair.failure));
    return;
  }
  if (pair.event == Event::Back) {
    if (lossLines_.back(now_())) console_.printError("the brick is back; it was stopped; press a key to drive it");
    return onBrickBack();
  }
  if (pair.event == Event::BackInSameSocket) {
    if (lossLines_.back(now_())) {
      console_.printError("a brick is back in the same socket; it was stopped; press a key to drive it");
    }
    return onBrickBack();
  }
  if (pair.event == Event::Pair && !pair.failure) printCountedLosses();  // it stayed
  if (!ending_ || pair.event == Event::KeepAlive) {
    if (pair.failure) console_.printError(describeSendFailure(*pair.failure));
    return;
  }
  if (lastPair_ && lastPair_->failure) console_.printError(describeSendFailure(*lastPair_->failure));
  lastPair_ = pair;
}

void DriveSession::printCountedLosses() {
  if (const int times = lossLines_.counted(); times > 0) {
    console_.printError("the brick came and went " + std::to_string(times) + " more time" + (times == 1 ? "" : "s"));
  }
}

int DriveSession::finish() {
  printCountedLosses();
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
