// XInput's polled states as pad reads, with the Linux pad's rules for what a stop takes in.
#include "gamepad/windows_pad_source.h"

#include "common/poll_timeout.h"

namespace gamepad {
namespace {

constexpr std::chrono::milliseconds kPollPeriod{kXInputPollMs};
// An empty slot is costly to read: XInput's guidance is to look for a controller now and then.
constexpr std::chrono::milliseconds kAwayPollPeriod{1000};

PadRead readOf(const PadAction& action) {
  PadRead read;
  switch (action.kind) {
    case PadAction::Kind::Stick:
      read.kind = PadRead::Kind::Stick;
      read.stick = action.stick;
      break;
    case PadAction::Kind::Key:
      read.kind = PadRead::Kind::Key;
      read.key = action.key;
      break;
    case PadAction::Kind::Shoulder:
      read.kind = PadRead::Kind::Shoulder;
      read.shoulderHeld = action.held;
      break;
  }
  return read;
}

}  // namespace

// The timer wakes the wait every poll period; the poll itself is timed here, as a wait that took
// the timer's signal leaves none to look at.
void WindowsPadSource::addPollDescriptors(common::WaitList& waits, int& timeoutMs) {
  if (!ready_.empty()) {
    timeoutMs = 0;
    return;
  }
  waits.add(pad_->waitHandle());
  common::pollUntilAtLatest(timeoutMs, nextPoll_);
}

void WindowsPadSource::pollWhenDue() {
  const auto now = std::chrono::steady_clock::now();
  if (now < nextPoll_) return;
  const XInputRead read = pad_->poll();
  nextPoll_ = now + (pad_->away() ? kAwayPollPeriod : kPollPeriod);
  switch (read.kind) {
    case XInputRead::Kind::Actions:
      for (const PadAction& action : read.actions) ready_.push_back(readOf(action));
      return;
    case XInputRead::Kind::Gone: {
      PadRead gone;
      gone.kind = PadRead::Kind::Gone;
      gone.text = read.text;
      ready_.push_back(gone);
      return;
    }
    case XInputRead::Kind::Back: {
      PadRead back;
      back.kind = PadRead::Kind::Back;
      back.text = read.text;
      back.stick = read.stick;
      ready_.push_back(back);
      return;
    }
  }
}

std::optional<PadRead> WindowsPadSource::readReady() {
  if (ready_.empty()) pollWhenDue();
  if (ready_.empty()) return std::nullopt;
  PadRead read = ready_.front();
  ready_.pop_front();
  return read;
}

void WindowsPadSource::discardQueued() {
  nextPoll_ = {};
  pollWhenDue();
  ready_.clear();
}

// As on Linux: what the controller did before the stop, taken in now, keeps only what stays after it.
StickPosition WindowsPadSource::takeInQueued() {
  nextPoll_ = {};
  pollWhenDue();
  std::deque<PadRead> queued;
  queued.swap(ready_);
  for (const PadRead& read : queued) {
    if (staysAfterAStop(read)) ready_.push_back(read);
  }
  return stick();
}

}  // namespace gamepad
