// Console output on stdout and stderr that never holds up the key loop.
#include "drive_console/console_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "common/locale_charset.h"
#include "drive_console/failure_messages.h"
#include "drive_console/line_output.h"

namespace drive_console {
namespace {

// How long the end of a run waits for a slow reader to take the last lines.
constexpr std::chrono::milliseconds kFinishPatience{500};

constexpr const char* kProgramPrefix = "nxt-drive: ";

// Whether two descriptors write to the same file: the same terminal, pipe or file.
bool sameFile(int left, int right) {
  struct stat a {}, b {};
  return fstat(left, &a) == 0 && fstat(right, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

class StandardConsoleOutput : public ConsoleOutput {
 public:
  StandardConsoleOutput() {
    if (!sameFile(STDOUT_FILENO, STDERR_FILENO)) ownErr_ = std::make_unique<LineOutput>(STDERR_FILENO);
    err_ = ownErr_ ? ownErr_.get() : &out_;
  }

  void printMessage(const char* message) override { out_.write(message); }
  // The program's own words are printable ASCII without a backslash, which the escaping leaves as
  // they are: only what came from outside changes.
  void printLine(const std::string& line) override { out_.write(common::shownText(line) + "\n"); }
  void printError(const std::string& error) override {
    err_->write(kProgramPrefix + common::shownText(error) + "\n");
  }

  void addPollDescriptors(common::WaitList& descriptors) override {
    for (LineOutput* output : outputs()) {
      if (output->waiting()) descriptors.push_back(output->pollDescriptor());
    }
  }

  void flush() override {
    for (LineOutput* output : outputs()) output->flush();
  }

  std::size_t finish() override {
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
    std::size_t lost = 0;
    std::string causes;
    for (LineOutput* output : outputs()) {
      lost += output->lost() + output->waitingLines();
      const std::string cause = output->lossCause();
      if (cause.empty()) continue;
      // One queue for both: no stream to name.
      const char* stream = !ownErr_ ? "" : output == &out_ ? "stdout: " : "stderr: ";
      causes += (causes.empty() ? "" : "; ") + std::string(stream) + cause;
    }
    if (lost > 0) {
      err_->write(kProgramPrefix + describeLostOutput(lost, causes) + "\n");
    }
    return lost;
  }

 private:
  std::vector<LineOutput*> outputs() {
    if (ownErr_) return {&out_, ownErr_.get()};
    return {&out_};
  }

  LineOutput out_{STDOUT_FILENO};
  std::unique_ptr<LineOutput> ownErr_;
  LineOutput* err_ = nullptr;
};

}  // namespace

ConsoleOutput& standardConsoleOutput() {
  static StandardConsoleOutput output;
  return output;
}

}  // namespace drive_console
