// With --hold a drive key drives only while it is held: pure, no I/O.
#pragma once

#include <chrono>
#include <optional>

namespace drive_console {

// A held key's first repeat comes about 660 ms after its press in common terminals under X's
// defaults, then one every 40 ms: without a repeat within these gaps it was let go.
constexpr std::chrono::milliseconds kFirstRepeatGap{750};
constexpr std::chrono::milliseconds kRepeatGap{150};
constexpr std::chrono::milliseconds kShortestFirstGap{300};
constexpr std::chrono::milliseconds kLongestFirstGap{2000};

// Which drive key is held, from the decoded codes and when they came: a drive key counts as let go
// at any release but the plain release of another, older drive key, at a focus-out, or when no
// repeat of it came within the gap. Another drive key takes over; 5, Enter and the end of the
// session let go of it without a second stop.
class KeyHold {
 public:
  using Clock = std::chrono::steady_clock;

  explicit KeyHold(std::chrono::milliseconds firstGap = kFirstRepeatGap) : firstGap_(firstGap) {}

  // A decoded code (keys, releases, reports) at `now`. Returns true when it lets the held key go.
  bool letsGo(int code, Clock::time_point now);
  // When the held key counts as let go without a repeat; nothing while none is held.
  std::optional<Clock::time_point> deadline() const;
  // Returns true, once, when the deadline has passed by `now`.
  bool ranOut(Clock::time_point now);
  // A stop from elsewhere: nothing is held any more.
  void forget() { held_ = 0; }
  int held() const { return held_; }

 private:
  std::chrono::milliseconds firstGap_;
  int held_ = 0;  // the drive key held, 0 for none
  Clock::time_point deadline_{};
};

}  // namespace drive_console
