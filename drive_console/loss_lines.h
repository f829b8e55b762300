// Which lines a brick that comes and goes gets: at most one "lost" and "back" pair a second, the
// rest counted: pure, no I/O.
#pragma once

#include <chrono>
#include <utility>

namespace drive_console {

constexpr std::chrono::milliseconds kLossLinesPeriod{1000};

class LossLines {
 public:
  using Clock = std::chrono::steady_clock;

  // The brick was lost: whether its line is shown. A loss within a period of the last line shown
  // is counted instead.
  bool lost(Clock::time_point now);
  // The brick is back: whether its line is shown, as it is when the line of its loss was.
  bool back(Clock::time_point now);
  // The brick stayed (a pair reached it), or the program ends: the losses counted and not shown
  // since the last call.
  int counted() { return std::exchange(hidden_, 0); }

 private:
  bool showingPair_ = false;
  bool anyShown_ = false;
  Clock::time_point quietUntil_;
  int hidden_ = 0;
};

}  // namespace drive_console
