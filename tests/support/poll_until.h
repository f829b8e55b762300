// Looks at a condition now and then until it holds or the time is up, for state that gives no
// signal when it changes.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

template <typename Condition>
bool pollUntil(Condition condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval = std::chrono::milliseconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace test_support
