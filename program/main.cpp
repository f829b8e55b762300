// nxt-drive: the composition root, which alone knows every layer and wires them together.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <memory>

#include "drive_console/command_line.h"
#include "drive_console/console_output.h"
#include "drive_console/die_by_signal.h"
#include "drive_console/drive_session.h"
#include "drive_console/drive_console.h"
#include "drive_console/terminal_key_reader.h"
#include "gamepad/gamepad_reader.h"
#include "gamepad/udev_pads.h"
#include "nxt_link/nxt_link.h"
#include "nxt_link/real_device_library.h"
#include "program/version.h"

namespace {

// A standard descriptor the program was started without would be the next one any library opens,
// and then read as the keyboard or written as the console: /dev/null takes its place first.
void openMissingStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) close(opened);  // lowest free number: it is fd unless 0-2 raced
  }
}

int run(const drive_console::CommandLine& line, drive_console::ConsoleOutput& console) {
  using Action = drive_console::CommandLine::Action;
  if (line.action == Action::Help) {
    console.printMessage(drive_console::helpText().c_str());
    return drive_console::kExitSuccess;
  }
  if (line.action == Action::Version) {
    console.printMessage("nxt-drive " NXT_DRIVE_VERSION "\n");
    return drive_console::kExitSuccess;
  }
  nxt_link::NxtLink link(nxt_link::realDeviceLibrary(), line.vehicle);
  if (line.action == Action::List) {
    const int status = drive_console::listBricks(link, console);
    for (const gamepad::PadListing& pad : gamepad::findPads()) {
      console.printLine(gamepad::describe(pad));
    }
    return status;
  }
  // A key from a pipe or a file is never held: --hold would stop each one at once.
  if (line.hold && isatty(STDIN_FILENO) != 1) {
    console.printError("--hold needs a terminal on stdin: keys from a pipe or a file cannot be held");
    return drive_console::kExitBadCommandLine;
  }
  drive_console::DriveOptions options{line.brick, line.power, {}, line.hold};
  if (line.gamepad) {
    options.openPad = [which = *line.gamepad, power = line.power, hold = line.hold.has_value()](std::string& error) {
      return std::unique_ptr<gamepad::PadSource>(gamepad::GamepadReader::open(which, power, error, hold));
    };
  }
  return drive_console::runDriveConsole(
      link, [hold = line.hold.has_value()] { return std::make_unique<drive_console::TerminalKeyReader>(STDIN_FILENO, hold); }, console, options);
}

}  // namespace

int main(int argc, char** argv) {
  openMissingStandardDescriptors();
  // A closed output pipe must not kill the program while the motors run: writes just fail.
  signal(SIGPIPE, SIG_IGN);
  drive_console::ConsoleOutput& console = drive_console::standardConsoleOutput();
  std::string error;
  const std::optional<drive_console::CommandLine> line = drive_console::parseCommandLine(argc, argv, error);
  int exitStatus = line ? run(*line, console) : drive_console::kExitBadCommandLine;
  if (!line) console.printError(error);
  const std::size_t linesLost = console.finish();
  // Output that is all there is to --help, --version and --list fails them when it is lost.
  if (line && line->action != drive_console::CommandLine::Action::Drive && linesLost > 0 &&
      exitStatus == drive_console::kExitSuccess) {
    exitStatus = drive_console::kExitFailure;
  }
  // Ended by a signal: dies by it, after the stop, the terminal and every release, so that the
  // shell, a loop or a script sees an interrupt.
  if (exitStatus > drive_console::kExitSignalBase) drive_console::dieBySignal(exitStatus - drive_console::kExitSignalBase);
  return exitStatus;
}
