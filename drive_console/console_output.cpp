// Console output on stdout and stderr, flushed line by line also when they are pipes.
#include "drive_console/console_output.h"

#include <cstdio>

namespace drive_console {
namespace {

class StandardConsoleOutput : public ConsoleOutput {
 public:
  void printMessage(const char* message) override {
    std::fputs(message, stdout);
    std::fflush(stdout);
  }
  void printError(const std::string& error) override {
    std::fprintf(stderr, "nxt-drive: %s\n", error.c_str());
    std::fflush(stderr);
  }
};

}  // namespace

ConsoleOutput& standardConsoleOutput() {
  static StandardConsoleOutput output;
  return output;
}

}  // namespace drive_console
