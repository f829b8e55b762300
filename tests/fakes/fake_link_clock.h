// The link's clock, moved on by the test alone.
#pragma once

#include <chrono>

#include "nxt_link/nxt_link.h"

namespace fakes {

struct FakeLinkClock {
  nxt_link::LinkClock::time_point now = nxt_link::LinkClock::time_point() + std::chrono::hours(1);
  nxt_link::NxtLink::Clock clock() {
    return [this] { return now; };
  }
};

}  // namespace fakes
