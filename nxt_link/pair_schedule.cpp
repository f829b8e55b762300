// The order of telegrams on the wire: a stop first, a due keep-alive between pairs, the newest state.
#include "nxt_link/pair_schedule.h"

#include <utility>

namespace nxt_link {
namespace {

bool is(const LinkResult& outcome, LinkFailure::Kind kind) { return outcome && outcome->kind == kind; }

}  // namespace

void PairSchedule::opened(LinkClock::time_point now) {
  *this = PairSchedule(keepAlivePeriod_, vehicle_);
  keepAliveDue_ = now + keepAlivePeriod_;
}

void PairSchedule::drive(DriveState state) { wanted_ = state; }

bool PairSchedule::stop() {
  stopWanted_ = true;
  wanted_.reset();  // asked for before the stop: never sent after it
  if (onItsWay_ == OnItsWay::KeepAlive) {
    cancelledByStop_ = true;
    return true;
  }
  if (!current_ || current_->isStop) return false;
  if (onItsWay_ == OnItsWay::PairFrame) {
    cancelledByStop_ = true;
    return true;
  }
  current_.reset();  // a drive pair waiting to retry a frame, or for a new connection
  return false;
}

void PairSchedule::outOfStep() {
  if (!frameOnItsWay() && resync_ == Resync::None) startResync();
}

// A stop that has not been written yet is worth writing on the old connection first: it may still
// reach the brick there sooner than over a new one. Its reply could not be told from stray bytes,
// so it is sent again on the new connection all the same.
void PairSchedule::startResync() {
  if (stopWanted_) {
    resync_ = Resync::WriteStopFirst;
  } else if (current_ && current_->isStop && !secondFrame_) {
    resync_ = Resync::WriteStopSecond;
  } else {
    resync_ = Resync::Reconnect;
  }
}

std::optional<Frame> PairSchedule::next(LinkClock::time_point now) {
  if (frameOnItsWay()) return std::nullopt;
  switch (resync_) {
    case Resync::WriteStopFirst:
    case Resync::WriteStopSecond:
      if (!stopDeadline_) stopDeadline_ = now + kStopConfirmTime;
      onItsWay_ = OnItsWay::PreWrite;
      return motorFrame(kStopped, resync_ == Resync::WriteStopFirst ? 0 : 1, false);
    case Resync::Reconnect:
      onItsWay_ = OnItsWay::Reconnect;
      return Frame{Frame::Kind::Reconnect, 0, 0, false, stopOwed() ? stopDeadline_ : std::nullopt};
    case Resync::None:
      break;
  }
  if (!current_) {
    if (stopWanted_) {
      current_ = Pair{kStopped, true};
      stopWanted_ = false;
      if (!stopDeadline_) stopDeadline_ = now + kStopConfirmTime;
    } else if (now >= keepAliveDue_) {
      onItsWay_ = OnItsWay::KeepAlive;
      keepAliveStarted_ = now;
      return Frame{Frame::Kind::KeepAlive, 0, 0, false, {}};
    } else if (wanted_) {
      current_ = Pair{*wanted_, false};
      wanted_.reset();
    } else {
      return std::nullopt;
    }
    secondFrame_ = false;
    retried_ = false;
    firstFailure_.reset();
  }
  onItsWay_ = OnItsWay::PairFrame;
  return motorFrame(current_->state, secondFrame_ ? 1 : 0, secondFrame_);
}

// One frame of the state's pair on the vehicle: its first port's (0) or its second port's (1).
Frame PairSchedule::motorFrame(const DriveState& state, std::size_t which, bool endsPair) const {
  const MotorCommand command = motorCommands(state, vehicle_).at(which);
  return Frame{Frame::Kind::Motor, command.port, command.power, endsPair, {}};
}

std::optional<PairOutcome> PairSchedule::finished(const LinkResult& outcome) {
  const OnItsWay was = std::exchange(onItsWay_, OnItsWay::Nothing);
  const bool cancelled = std::exchange(cancelledByStop_, false);
  const bool outOfStep = is(outcome, LinkFailure::Kind::OutOfStep);
  const bool halted = is(outcome, LinkFailure::Kind::HaltCleared);
  switch (was) {
    case OnItsWay::Nothing:
      return std::nullopt;
    case OnItsWay::PreWrite:
      // Best effort on a connection about to be closed: a write that failed ends it at once.
      resync_ = resync_ == Resync::WriteStopFirst && (!outcome || outOfStep) ? Resync::WriteStopSecond
                                                                              : Resync::Reconnect;
      return std::nullopt;
    case OnItsWay::Reconnect:
      resync_ = Resync::None;
      if (stopWanted_ && current_ && !current_->isStop) current_.reset();  // the stop goes first
      retried_ = false;
      return std::nullopt;
    case OnItsWay::KeepAlive:
      if (outOfStep) startResync();
      if (cancelled) return std::nullopt;  // still due: it follows the stop
      if (halted && !keepAliveRetried_) {
        keepAliveRetried_ = true;
        return std::nullopt;
      }
      keepAliveRetried_ = false;
      keepAliveDue_ = keepAliveStarted_ + keepAlivePeriod_;
      // Replies out of step say nothing about a keep-alive, which wants none: it was written.
      return PairOutcome{{}, false, outOfStep ? LinkResult() : outcome, PairOutcome::Event::KeepAlive};
    case OnItsWay::PairFrame:
      break;
  }
  if (cancelled || !current_) {
    current_.reset();
    if (outOfStep) startResync();
    return std::nullopt;
  }
  if (outOfStep) {
    startResync();
    if (!current_->resent) {
      // Whether the brick has it cannot be known: the whole pair again, on the new connection.
      current_->resent = true;
      secondFrame_ = false;
      retried_ = false;
      firstFailure_.reset();
      return std::nullopt;
    }
  }
  if (halted && !retried_) {
    retried_ = true;  // the same frame once more, unless a stop comes first
    return std::nullopt;
  }
  retried_ = false;
  if (outcome && !firstFailure_) firstFailure_ = outcome;
  if (!secondFrame_) {
    secondFrame_ = true;
    return std::nullopt;
  }
  PairOutcome done{current_->state, current_->isStop, firstFailure_};
  if (current_->isStop) stopDeadline_.reset();
  current_.reset();
  return done;
}

bool PairSchedule::hasWork(LinkClock::time_point now) const {
  return !frameOnItsWay() &&
         (resync_ != Resync::None || current_ || stopWanted_ || wanted_ || now >= keepAliveDue_);
}

bool PairSchedule::idle() const { return !frameOnItsWay() && !current_ && !stopWanted_ && !wanted_; }

std::optional<LinkClock::time_point> PairSchedule::deadline() const {
  if (onItsWay_ == OnItsWay::PairFrame && current_ && current_->isStop && current_->resent) return stopDeadline_;
  return std::nullopt;
}

}  // namespace nxt_link
