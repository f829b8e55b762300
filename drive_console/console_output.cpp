// Console output on stdout and stderr that never holds up the key loop.
#include "drive_console/console_output.h"

#include <unistd.h>

#include <chrono>

#include "drive_console/line_output.h"

namespace drive_console {
namespace {

// How long the end of a run waits for a slow reader to take the last lines.
constexpr std::chrono::milliseconds kFinishPatience{500};

constexpr const char* kProgramPrefix = "nxt-drive: ";

class StandardConsoleOutput : public ConsoleOutput {
 public:
  void printMessage(const char* message) override { out_.write(message); }
  void printError(const std::string& error) override { err_.write(kProgramPrefix + error + "\n"); }

  void addPollDescriptors(std::vector<pollfd>& descriptors) override {
    for (LineOutput* output : {&out_, &err_}) {
      if (output->waiting()) descriptors.push_back(output->pollDescriptor());
    }
  }

  void flush() override {
    out_.flush();
    err_.flush();
  }

  void finish() override {
    const auto deadline = std::chrono::steady_clock::now() + kFinishPatience;
    std::vector<pollfd> watched;
    for (;;) {
      flush();
      watched.clear();
      addPollDescriptors(watched);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (watched.empty() || left.count() <= 0) break;
      poll(watched.data(), watched.size(), static_cast<int>(left.count()));
    }
    const std::size_t lost = out_.lost() + err_.lost() + out_.waitingLines() + err_.waitingLines();
    if (lost > 0) {
      err_.write(kProgramPrefix + std::to_string(lost) + (lost == 1 ? " line" : " lines") +
                 " of output could not be written\n");
    }
  }

 private:
  LineOutput out_{STDOUT_FILENO};
  LineOutput err_{STDERR_FILENO};
};

}  // namespace

ConsoleOutput& standardConsoleOutput() {
  static StandardConsoleOutput output;
  return output;
}

}  // namespace drive_console
