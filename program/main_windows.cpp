// nxt-drive.exe: the composition root on Windows, which alone knows every layer and wires them
// together, as the Linux program's does; only the edges differ.
#include <windows.h>

#include <memory>
#include <string>

#include "device_library/com_port_name.h"
#include "drive_console/command_line.h"
#include "drive_console/console_events.h"
#include "drive_console/drive_console.h"
#include "drive_console/drive_session.h"
#include "drive_console/windows_console_output.h"
#include "drive_console/windows_key_source.h"
#include "gamepad/windows_pad_source.h"
#include "gamepad/windows_xinput_pad.h"
#include "nxt_link/nxt_link.h"
#include "nxt_link/real_device_library.h"
#include "program/version.h"
#include "program/windows_list.h"

namespace {

using drive_console::kExitFailure;
using drive_console::kExitSuccess;

bool stdinIsTheConsole() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != FALSE;
}

int run(const drive_console::CommandLine& line, drive_console::ConsoleOutput& console) {
  using Action = drive_console::CommandLine::Action;
  if (line.action == Action::Help) {
    console.printMessage(drive_console::helpText(drive_console::HelpPlatform::Windows).c_str());
    return kExitSuccess;
  }
  if (line.action == Action::Version) {
    console.printMessage("nxt-drive " NXT_DRIVE_VERSION "\n");
    return kExitSuccess;
  }
  if (line.action == Action::List) return program::listWindowsBricks();
  // A key from a pipe or a file is never held: --hold would stop each one at once.
  if (line.hold && !stdinIsTheConsole()) {
    console.printError("--hold needs the console on stdin: keys from a pipe or a file cannot be held");
    return drive_console::kExitBadCommandLine;
  }
  std::string error;
  std::optional<int> slot;
  if (line.gamepad && !gamepad::parseXInputSlot(*line.gamepad, slot, error)) {
    console.printError(error);
    return drive_console::kExitBadCommandLine;
  }
  // The console's keys from the start, so that nothing typed during the search echoes or acts later.
  std::unique_ptr<drive_console::WindowsKeySource> keys = drive_console::WindowsKeySource::open(error, line.hold.has_value());
  if (!keys) {
    console.printError(error);
    return kExitFailure;
  }
  nxt_link::NxtLink link(nxt_link::realDeviceLibrary(), line.vehicle);
  drive_console::DriveOptions options{line.brick, line.power, {}, line.hold};
  options.namesAPort = [](const std::string& brick) { return nFANTOM100::parseComPort(brick).has_value(); };
  if (line.gamepad) {
    options.openPad = [slot, power = line.power](std::string& padError) -> std::unique_ptr<gamepad::PadSource> {
      std::unique_ptr<gamepad::WindowsXInputPad> pad = gamepad::WindowsXInputPad::open(slot, power, padError);
      if (!pad) return nullptr;
      return std::make_unique<gamepad::WindowsPadSource>(std::move(pad));
    };
  }
  return drive_console::runDriveConsole(link, [&keys] { return std::move(keys); }, console, options);
}

}  // namespace

int main(int argc, char** argv) {
  drive_console::ConsoleOutput& console = drive_console::windowsConsoleOutput();
  std::string error;
  const std::optional<drive_console::CommandLine> line = drive_console::parseCommandLine(argc, argv, error);
  int exitStatus = line ? run(*line, console) : drive_console::kExitBadCommandLine;
  if (!line) console.printError(error);
  const std::size_t linesLost = console.finish();
  // Output that is all there is to --help and --version fails them when it is lost.
  if (line && line->action != drive_console::CommandLine::Action::Drive && linesLost > 0 && exitStatus == kExitSuccess) {
    exitStatus = kExitFailure;
  }
  // Ended by Ctrl-C, Ctrl-Break or the console's close, after the stop and the console's modes:
  // as cmd and PowerShell show an interrupted program.
  if (exitStatus > drive_console::kExitSignalBase) ExitProcess(drive_console::kStatusControlCExit);
  return exitStatus;
}
