// The console control events' rules.
#include "drive_console/console_events.h"

namespace drive_console {

ConsoleEventResponse respondTo(std::uint32_t controlEvent) {
  using Ending = ConsoleEventResponse::Ending;
  switch (controlEvent) {
    case kCtrlCEvent:
    case kCtrlBreakEvent:
      return {Ending::ExitAfterStop};
    case kCtrlCloseEvent:
    case kCtrlLogoffEvent:
    case kCtrlShutdownEvent:
      return {Ending::ReturnAfterStop};
    default:
      return {Ending::NotOurs};
  }
}

void StopDone::done() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  changed_.notify_all();
}

bool StopDone::waitFor(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, bound, [this] { return done_; });
}

}  // namespace drive_console
