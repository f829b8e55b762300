// The rate of the loss lines.
#include "drive_console/loss_lines.h"

namespace drive_console {

bool LossLines::lost(Clock::time_point now) {
  showingPair_ = !anyShown_ || now >= quietUntil_;
  if (!showingPair_) {
    ++hidden_;
    return false;
  }
  anyShown_ = true;
  quietUntil_ = now + kLossLinesPeriod;
  return true;
}

bool LossLines::back(Clock::time_point now) {
  if (showingPair_) quietUntil_ = now + kLossLinesPeriod;
  return showingPair_;
}

}  // namespace drive_console
