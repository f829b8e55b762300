// What the program does with each Windows console control event, and the handler's wait for the
// stop: pure (the standard library's threads only), so that the rules run in every platform's tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace drive_console {

// The control events SetConsoleCtrlHandler's handler gets, as wincon.h numbers them.
constexpr std::uint32_t kCtrlCEvent = 0;
constexpr std::uint32_t kCtrlBreakEvent = 1;
constexpr std::uint32_t kCtrlCloseEvent = 2;
constexpr std::uint32_t kCtrlLogoffEvent = 5;
constexpr std::uint32_t kCtrlShutdownEvent = 6;

// The status a program ended by Ctrl-C or Ctrl-Break has, as cmd and PowerShell show it
// (STATUS_CONTROL_C_EXIT); Wine reports it to a Unix parent as 58, its low byte.
constexpr std::uint32_t kStatusControlCExit = 0xC000013A;

struct ConsoleEventResponse {
  enum class Ending {
    NotOurs,           // the handler returns FALSE: the next handler (the default one) acts
    ExitAfterStop,     // the key loop stops the motors, then the process exits with kStatusControlCExit
    ReturnAfterStop,   // the handler waits for the stop, bounded, then returns, which ends the process
  };
  Ending ending = Ending::NotOurs;
};

// Ctrl-C and Ctrl-Break stop the motors and end the program as an interrupt; closing the console,
// logging off and shutting down end the process as soon as the handler returns, so the handler
// waits for the stop first. Any other event is not the program's.
ConsoleEventResponse respondTo(std::uint32_t controlEvent);

// The close event's wait: the handler runs on a thread of its own and waits until the key loop
// says the final stop is done (reached the brick or cannot), at most `bound`.
class StopDone {
 public:
  // The key loop: the final stop is done.
  void done();
  // The handler: returns true once the stop is done, false when `bound` ran out first.
  bool waitFor(std::chrono::milliseconds bound);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
};

}  // namespace drive_console
