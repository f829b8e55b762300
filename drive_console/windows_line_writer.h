// Lines to a Windows output handle through a writer thread of its own: a console holds every write
// while text is selected in it (QuickEdit, Mark) or its output is paused, and the key loop, which
// stops the motors, must never wait for that.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace drive_console {

// As many lines wait as on Linux; what overflows is counted as lost.
constexpr std::size_t kMaxWaitingLinesWindows = 64;

class WindowsLineWriter {
 public:
  // Starts the writer thread on `output` (not owned: the standard handle stays open).
  explicit WindowsLineWriter(HANDLE output);
  WindowsLineWriter(const WindowsLineWriter&) = delete;
  WindowsLineWriter& operator=(const WindowsLineWriter&) = delete;
  // finish() with no patience, if it was not called.
  ~WindowsLineWriter();

  // Queues the line for the writer thread; never blocks. A line that finds the queue full, or the
  // output gone, is dropped and counted.
  void write(std::string line);
  // Lines dropped so far.
  std::size_t lost() const;
  // Waits at most `patience` for the waiting lines to be written, and goes on taking lines.
  // Returns how many are lost or still waiting.
  std::size_t drain(std::chrono::milliseconds patience);
  // A write failed: the output is closed or broken.
  bool gone() const;
  // At the end: gives the waiting lines at most `patience`, then counts those still waiting as
  // lost and lets the thread go (a write held by the console ends with the process). Returns all
  // the lines lost.
  std::size_t finish(std::chrono::milliseconds patience);

 private:
  struct Shared;
  static DWORD WINAPI run(void* shared);

  std::shared_ptr<Shared> shared_;
  HANDLE thread_ = nullptr;
  bool finished_ = false;
};

}  // namespace drive_console
