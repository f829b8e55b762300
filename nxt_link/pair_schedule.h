// Which frame goes to the brick next when keys outrun the link: pure, no I/O.
#pragma once

#include <cstdint>
#include <optional>

#include "nxt_link/drive_state.h"
#include "nxt_link/link_failure.h"

namespace nxt_link {

struct Frame {
  std::uint8_t port;
  std::int8_t power;
  bool endsPair;  // port C's frame: the brick is asked to confirm the pair with it
};

// What the link reports: a pair of frames (port A, then C) that has finished, with its first
// failure; a keep-alive that failed; the brick lost (with why); the same brick back; a brick back
// in the socket of a lost brick known only by its socket, which may be another brick.
struct PairOutcome {
  enum class Event { Pair, KeepAlive, Lost, Back, BackInSameSocket };
  DriveState state;
  bool isStop = false;
  LinkResult failure;
  Event event = Event::Pair;
};

// Frames never queue behind frames: only the newest drive state waits, a stop waits ahead of it,
// and a stop asks for the drive frame on its way to be cancelled.
class PairSchedule {
 public:
  // A key asked for this state: one pair after the one on its way; a newer state replaces it.
  void drive(DriveState state);

  // A stop goes out next, ahead of every state asked for before it. Returns true when the frame
  // on its way belongs to a drive pair and should be cancelled.
  bool stop();

  // The frame to start now, or nothing while one is on its way or nothing is wanted.
  std::optional<Frame> next();

  // The frame on its way finished. Returns the pair when this was its second frame. A halted frame
  // that was cleared goes out once more; a pair that a stop cancelled is dropped.
  std::optional<PairOutcome> finished(const LinkResult& outcome);

  // Drops everything: the brick is new, and the caller sends the state it should have.
  void clear() { *this = PairSchedule(); }

  bool frameOnItsWay() const { return onItsWay_; }
  // A frame is due to start.
  bool hasWork() const { return !onItsWay_ && (current_ || stopWanted_ || wanted_); }
  bool idle() const { return !onItsWay_ && !current_ && !stopWanted_ && !wanted_; }

 private:
  struct Pair {
    DriveState state;
    bool isStop;
  };

  std::optional<Pair> current_;
  bool secondFrame_ = false;  // port C's frame is the one on its way or due
  bool onItsWay_ = false;
  bool retried_ = false;
  bool dropCurrent_ = false;
  LinkResult firstFailure_;
  bool stopWanted_ = false;
  std::optional<DriveState> wanted_;
};

}  // namespace nxt_link
