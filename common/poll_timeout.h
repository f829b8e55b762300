// Poll time-outs that several waits share: each may only shorten the wait, never lengthen it.
#pragma once

#include <algorithm>
#include <chrono>

namespace common {

// Shortens `timeoutMs` (poll's, -1 for no limit) so that poll returns within `ms`.
inline void pollAtMost(int& timeoutMs, int ms) {
  ms = std::max(ms, 0);
  timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms);
}

// The same for a moment, seen from `now`: rounded up, so that poll does not return just before it.
inline void pollUntilAtLatest(int& timeoutMs, std::chrono::steady_clock::time_point due,
                              std::chrono::steady_clock::time_point now) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now);
  pollAtMost(timeoutMs, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count() + 1, 1 << 30)));
}

inline void pollUntilAtLatest(int& timeoutMs, std::chrono::steady_clock::time_point due) {
  pollUntilAtLatest(timeoutMs, due, std::chrono::steady_clock::now());
}

}  // namespace common
