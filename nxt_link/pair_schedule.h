// Which telegram goes to the brick next, a stop, a drive state's frame or a keep-alive: pure, no I/O.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "nxt_link/drive_state.h"
#include "nxt_link/link_failure.h"
#include "nxt_link/vehicle.h"

namespace nxt_link {

using LinkClock = std::chrono::steady_clock;

// The brick switches itself off after its sleep time, 2 minutes at the shortest, unless a
// KEEPALIVE resets the timer; other traffic may not.
constexpr std::chrono::milliseconds kKeepAlivePeriod{30000};
// A stop that has to be sent again on a new connection must be confirmed there within this time
// of its first frame, or it counts as not delivered.
constexpr std::chrono::milliseconds kStopConfirmTime{1000};

struct Frame {
  enum class Kind {
    Motor,      // an output command frame
    KeepAlive,  // KEEPALIVE, asking for no reply
    Reconnect,  // the connection is closed and opened again before anything else goes
  };
  Kind kind = Kind::Motor;
  std::uint8_t port = 0;
  std::int8_t power = 0;
  bool endsPair = false;  // the pair's second frame: the brick is asked to confirm the pair with it
  // Reconnect: the stop waiting for the new connection must be confirmed by then.
  std::optional<LinkClock::time_point> until;
};

// What the link reports: a pair of frames (the first port's, then the second's) that has
// finished, with its first failure; a keep-alive that finished, with its own outcome; the brick
// lost (with why); the same brick back; a brick back in the socket of a lost brick known only by
// its socket, which may be another brick.
struct PairOutcome {
  enum class Event { Pair, KeepAlive, Lost, Back, BackInSameSocket };
  DriveState state;
  bool isStop = false;
  LinkResult failure;
  Event event = Event::Pair;
};

// Telegrams never queue behind telegrams: only the newest drive state waits, a stop waits ahead
// of it, and a keep-alive that is due goes between two pairs, ahead of the next drive state. A
// stop asks for the drive frame or the keep-alive on its way to be cancelled; nothing else cancels
// a keep-alive, so a drive state waits for at most one telegram a period.
class PairSchedule {
 public:
  // Every motor frame goes to the vehicle's two ports, with its powers' signs.
  explicit PairSchedule(LinkClock::duration keepAlivePeriod = kKeepAlivePeriod, const Vehicle& vehicle = {})
      : keepAlivePeriod_(keepAlivePeriod), vehicle_(vehicle) {}

  // The brick is new: nothing waits, and the first keep-alive is due a period from now. The caller
  // says what goes first.
  void opened(LinkClock::time_point now);

  // A key asked for this state: one pair after the one on its way; a newer state replaces it.
  void drive(DriveState state);

  // A stop goes out next, ahead of every state asked for before it and of a keep-alive. Returns
  // true when the drive frame or the keep-alive on its way should be cancelled.
  bool stop();

  // The brick's replies are out of step while nothing is on its way: the connection is opened
  // again before the next frame.
  void outOfStep();

  // The telegram to start now, or nothing while one is on its way or nothing is wanted.
  std::optional<Frame> next(LinkClock::time_point now);

  // What was on its way finished with this outcome. Returns the pair when this was its second
  // frame, and the keep-alive. A halted frame that was cleared goes out once more; a pair or a
  // keep-alive that a stop cancelled is dropped (a cancelled keep-alive stays due). Replies out of
  // step mean a new connection first (the stop that is due written on the old one before it is
  // closed); the pair then starts again on the new connection, once.
  std::optional<PairOutcome> finished(const LinkResult& outcome);

  bool frameOnItsWay() const { return onItsWay_ != OnItsWay::Nothing; }
  // What is on its way is the new connection.
  bool reconnecting() const { return onItsWay_ == OnItsWay::Reconnect; }
  // A telegram is due to start now.
  bool hasWork(LinkClock::time_point now) const;
  // Nothing on its way and no pair waiting: a keep-alive that is due does not keep the link busy.
  bool idle() const;
  LinkClock::time_point keepAliveDue() const { return keepAliveDue_; }
  // When the pair on its way must have finished: a stop sent again on a new connection.
  std::optional<LinkClock::time_point> deadline() const;
  // The vehicle every frame is addressed for: its two ports are the ones driven.
  const Vehicle& vehicle() const { return vehicle_; }

 private:
  enum class OnItsWay { Nothing, PairFrame, KeepAlive, PreWrite, Reconnect };
  // After replies out of step: the stop that is due written on the old connection without asking
  // for a reply (the first port, then the second), then the new connection.
  enum class Resync { None, WriteStopFirst, WriteStopSecond, Reconnect };
  struct Pair {
    DriveState state;
    bool isStop;
    bool resent = false;     // already sent again on a new connection
    bool reapplied = false;  // already sent again after the brick reported other powers
  };

  void startResync();
  Frame motorFrame(const DriveState& state, std::size_t which, bool endsPair) const;
  bool stopOwed() const { return stopWanted_ || (current_ && current_->isStop); }

  LinkClock::duration keepAlivePeriod_;
  Vehicle vehicle_;
  LinkClock::time_point keepAliveDue_;
  LinkClock::time_point keepAliveStarted_;
  bool keepAliveRetried_ = false;
  std::optional<Pair> current_;
  bool secondFrame_ = false;  // the second port's frame is the one on its way or due
  OnItsWay onItsWay_ = OnItsWay::Nothing;
  bool retried_ = false;
  bool cancelledByStop_ = false;
  LinkResult firstFailure_;
  bool stopWanted_ = false;
  std::optional<DriveState> wanted_;
  Resync resync_ = Resync::None;
  std::optional<LinkClock::time_point> stopDeadline_;
};

}  // namespace nxt_link
