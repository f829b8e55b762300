// Ctrl-C, Ctrl-Break and the console's close on Windows: SetConsoleCtrlHandler's handler, which
// runs on a thread of its own, hands the event to the key loop through a waitable handle.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "drive_console/console_events.h"

namespace drive_console {

class WindowsConsoleEvents {
 public:
  // Installs the handler; one at a time in a process. Returns nothing, with the cause in `error`,
  // when it cannot.
  static std::unique_ptr<WindowsConsoleEvents> install(std::string& error);
  WindowsConsoleEvents(const WindowsConsoleEvents&) = delete;
  WindowsConsoleEvents& operator=(const WindowsConsoleEvents&) = delete;
  // Removes the handler.
  ~WindowsConsoleEvents();

  // Signalled once an event asked the program to end.
  HANDLE waitHandle() const { return asked_; }
  // The ending asked for: NotOurs while none was.
  ConsoleEventResponse::Ending ending() const { return ending_.load(); }
  // Until the key loop drives, nothing was sent: Ctrl-C and Ctrl-Break end the program at once,
  // with `restore` (the console's modes) done first. Once it drives, they are the key loop's.
  void endAtOnceUntilDriving(std::function<void()> restore) { restore_ = std::move(restore); }
  void driving() { driving_.store(true); }
  // The key loop: the final stop is done (reached the brick or cannot). A close event's handler
  // returns then, which ends the process.
  void stopDone() { stop_.done(); }

  // What the handler does with one event: the close events wait for the stop, at most its own
  // second to confirm. Returns whether the event was the program's.
  bool onControlEvent(std::uint32_t controlEvent);

 private:
  explicit WindowsConsoleEvents(HANDLE asked) : asked_(asked) {}

  HANDLE asked_;
  std::atomic<ConsoleEventResponse::Ending> ending_{ConsoleEventResponse::Ending::NotOurs};
  StopDone stop_;
  std::function<void()> restore_;
  std::atomic<bool> driving_{false};
};

}  // namespace drive_console
