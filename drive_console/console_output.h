// The program's two output streams: fixed lines for the driver, one-line errors.
#pragma once

#include <string>

namespace drive_console {

class ConsoleOutput {
 public:
  virtual ~ConsoleOutput() = default;
  // Writes a message as it stands and makes it visible at once.
  virtual void printMessage(const char* message) = 0;
  // Writes one error line, prefixed with the program's name.
  virtual void printError(const std::string& error) = 0;
};

// stdout and stderr.
ConsoleOutput& standardConsoleOutput();

}  // namespace drive_console
