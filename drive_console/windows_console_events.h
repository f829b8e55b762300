// Ctrl-C, Ctrl-Break and the console's close on Windows: SetConsoleCtrlHandler's handler, which
// runs on a thread of its own, hands the event to the key loop through a waitable handle.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "drive_console/console_events.h"

namespace drive_console {

class WindowsConsoleEvents {
 public:
  // Installs the handler; one at a time in a process. Returns nothing, with the cause in `error`,
  // when it cannot.
  static std::unique_ptr<WindowsConsoleEvents> install(std::string& error);
  // The same for the key loop: until it drives (nothing was sent yet), Ctrl-C and Ctrl-Break end
  // the program at once, after giving `input` (the console's input, may be null) its `mode` back.
  // Set before the handler is, so that no event finds it half made.
  static std::unique_ptr<WindowsConsoleEvents> installEndingAtOnce(std::string& error, HANDLE input, DWORD mode);
  WindowsConsoleEvents(const WindowsConsoleEvents&) = delete;
  WindowsConsoleEvents& operator=(const WindowsConsoleEvents&) = delete;
  // Removes the handler.
  ~WindowsConsoleEvents();

  // Signalled once an event asked the program to end.
  HANDLE waitHandle() const { return asked_; }
  // The ending asked for: NotOurs while none was.
  ConsoleEventResponse::Ending ending() const { return ending_.load(); }
  // The key loop drives: Ctrl-C and Ctrl-Break are its from now on.
  void driving() { endAtOnce_.store(false); }
  // The console's input is closed: nothing to give its mode back to.
  void inputClosed() { restoreInput_.store(nullptr); }
  // The key loop: the final stop is done (reached the brick or cannot). A close event's handler
  // returns then, which ends the process.
  void stopDone() { stop_.done(); }

  // What the handler does with one event: the close events wait for the stop, at most its own
  // second to confirm. Returns whether the event was the program's.
  bool onControlEvent(std::uint32_t controlEvent);

 private:
  explicit WindowsConsoleEvents(HANDLE asked) : asked_(asked) {}
  static std::unique_ptr<WindowsConsoleEvents> installEndingAtOnce(std::string& error, HANDLE input, DWORD mode,
                                                                   bool endAtOnce);

  HANDLE asked_;
  std::atomic<ConsoleEventResponse::Ending> ending_{ConsoleEventResponse::Ending::NotOurs};
  StopDone stop_;
  std::atomic<bool> endAtOnce_{false};
  std::atomic<HANDLE> restoreInput_{nullptr};
  DWORD restoreMode_ = 0;
};

}  // namespace drive_console
