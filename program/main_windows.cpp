// nxt-drive.exe: the composition root on Windows. It parses the command line as the Linux program
// does and answers --help and --version; it has no link to a brick yet, so driving and --list end
// as they do where no brick is found.
#include <windows.h>

#include <cstdio>
#include <string>

#include "drive_console/command_line.h"
#include "gamepad/windows_xinput_pad.h"
#include "program/version.h"
#include "program/windows_list.h"

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;

// Writes all of `text`; false when any of it was lost (a closed pipe, a full disk).
bool writeAll(std::FILE* stream, const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
}

void printError(const std::string& error) { writeAll(stderr, "nxt-drive: " + error + "\n"); }

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  const std::optional<drive_console::CommandLine> line = drive_console::parseCommandLine(argc, argv, error);
  if (!line) {
    printError(error);
    return drive_console::kExitBadCommandLine;
  }
  using Action = drive_console::CommandLine::Action;
  if (line->action == Action::Help) {
    return writeAll(stdout, drive_console::helpText()) ? kExitSuccess : kExitFailure;
  }
  if (line->action == Action::Version) {
    return writeAll(stdout, "nxt-drive " NXT_DRIVE_VERSION "\n") ? kExitSuccess : kExitFailure;
  }
  if (line->action == Action::List) return program::listWindowsBricks();
  // The pad before the search, as on Linux: a missing one costs no search.
  if (line->gamepad) {
    std::optional<int> slot;
    if (!gamepad::parseXInputSlot(*line->gamepad, slot, error)) {
      printError(error);
      return drive_console::kExitBadCommandLine;
    }
    if (!gamepad::WindowsXInputPad::open(slot, line->power, error)) {
      printError(error);
      return kExitFailure;
    }
  }
  printError("no brick found: this Windows build has no link to a brick yet");
  return kExitFailure;
}
