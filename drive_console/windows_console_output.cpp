// stdout and stderr on Windows: each line queued for a writer thread, the lost ones counted at the end.
#include "drive_console/windows_console_output.h"

#include <windows.h>

#include <chrono>
#include <memory>

#include "common/locale_charset.h"
#include "drive_console/failure_messages.h"
#include "drive_console/windows_line_writer.h"

namespace drive_console {
namespace {

// How long the end of a run waits for a slow reader to take the last lines.
constexpr std::chrono::milliseconds kFinishPatience{500};

constexpr const char* kProgramPrefix = "nxt-drive: ";

bool isConsole(HANDLE handle) {
  DWORD mode = 0;
  return GetConsoleMode(handle, &mode) != FALSE;
}

// Whether two handles write to the same place: the one console a process has, or the same file.
bool sameOutput(HANDLE left, HANDLE right) {
  if (left == right) return true;
  if (isConsole(left) && isConsole(right)) return true;
  BY_HANDLE_FILE_INFORMATION a{}, b{};
  return GetFileInformationByHandle(left, &a) && GetFileInformationByHandle(right, &b) &&
         a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

class WindowsConsoleOutput : public ConsoleOutput {
 public:
  WindowsConsoleOutput() : out_(GetStdHandle(STD_OUTPUT_HANDLE)) {
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (!sameOutput(GetStdHandle(STD_OUTPUT_HANDLE), err)) ownErr_ = std::make_unique<WindowsLineWriter>(err);
    err_ = ownErr_ ? ownErr_.get() : &out_;
  }

  void printMessage(const char* message) override { out_.write(message); }
  void printLine(const std::string& line) override { out_.write(common::shownText(line) + "\n"); }
  void printError(const std::string& error) override { err_->write(kProgramPrefix + common::shownText(error) + "\n"); }

  std::size_t finish() override {
    const auto deadline = std::chrono::steady_clock::now() + kFinishPatience;
    std::size_t lost = out_.drain(kFinishPatience);
    const bool outGone = out_.gone();
    if (ownErr_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      lost += ownErr_->drain(std::max(left, std::chrono::milliseconds(0)));
    }
    if (lost > 0) {
      const char* cause = outGone || err_->gone() ? "the output was closed" : "the output did not take them in time";
      err_->write(kProgramPrefix + describeLostOutput(lost, cause) + "\n");
    }
    out_.finish(ownErr_ ? std::chrono::milliseconds(0) : kFinishPatience);
    if (ownErr_) ownErr_->finish(kFinishPatience);
    return lost;
  }

 private:
  WindowsLineWriter out_;
  std::unique_ptr<WindowsLineWriter> ownErr_;
  WindowsLineWriter* err_ = nullptr;
};

}  // namespace

ConsoleOutput& windowsConsoleOutput() {
  static WindowsConsoleOutput output;
  return output;
}

}  // namespace drive_console
