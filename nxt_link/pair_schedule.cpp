// The order of frames on the wire: the newest state wins, a stop comes first.
#include "nxt_link/pair_schedule.h"

#include "nxt_link/output_command_frame.h"

namespace nxt_link {

void PairSchedule::drive(DriveState state) { wanted_ = state; }

bool PairSchedule::stop() {
  stopWanted_ = true;
  wanted_.reset();  // asked for before the stop: never sent after it
  if (!current_ || current_->isStop) return false;
  if (onItsWay_) {
    dropCurrent_ = true;
    return true;
  }
  current_.reset();  // a drive pair waiting to retry a frame
  return false;
}

std::optional<Frame> PairSchedule::next() {
  if (onItsWay_) return std::nullopt;
  if (!current_) {
    if (stopWanted_) {
      current_ = Pair{kStopped, true};
      stopWanted_ = false;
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
  onItsWay_ = true;
  return secondFrame_ ? Frame{kOutputPortC, current_->state.portCPower, true}
                      : Frame{kOutputPortA, current_->state.portAPower, false};
}

std::optional<PairOutcome> PairSchedule::finished(const LinkResult& outcome) {
  onItsWay_ = false;
  if (dropCurrent_) {
    dropCurrent_ = false;
    current_.reset();
    return std::nullopt;
  }
  if (!current_) return std::nullopt;
  if (outcome && outcome->kind == LinkFailure::Kind::HaltCleared && !retried_) {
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
  current_.reset();
  return done;
}

}  // namespace nxt_link
