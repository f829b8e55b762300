// The program's two output streams: fixed lines for the driver, one-line errors.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/wait_list.h"

namespace drive_console {

class ConsoleOutput {
 public:
  virtual ~ConsoleOutput() = default;
  // Writes the program's own fixed text as it stands, as soon as the output takes it; never blocks.
  virtual void printMessage(const char* message) = 0;
  // Writes one line on stdout that may hold outside text (names, serials, paths), which is shown
  // escaped (common/printable_text.h); never blocks.
  virtual void printLine(const std::string& line) = 0;
  // Writes one error line, prefixed with the program's name, with outside text in it escaped the
  // same way; never blocks.
  virtual void printError(const std::string& error) = 0;

  // What to poll while lines wait for room.
  virtual void addPollDescriptors(common::WaitList& descriptors) { (void)descriptors; }
  // Writes what waiting lines the outputs take now.
  virtual void flush() {}
  // At the end: gives waiting lines a short while, then says on stderr how many were lost.
  // Returns how many were lost.
  virtual std::size_t finish() { return 0; }
};

// stdout and stderr; one queue for both when they are the same file (2>&1, one terminal), so that
// lines come out in the order they were made.
ConsoleOutput& standardConsoleOutput();

}  // namespace drive_console
