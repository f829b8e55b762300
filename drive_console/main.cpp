// nxt-drive: drive a two-motor brick vehicle from the keyboard.
#include <signal.h>
#include <unistd.h>

#include <memory>

#include "drive_console/console_output.h"
#include "drive_console/drive_console.h"
#include "drive_console/terminal_key_reader.h"

int main() {
  // A closed output pipe must not kill the program while the motors run: writes just fail.
  signal(SIGPIPE, SIG_IGN);
  return drive_console::runDriveConsole(
      nxt_link::realDeviceLibrary(),
      [] { return std::make_unique<drive_console::TerminalKeyReader>(STDIN_FILENO); },
      drive_console::standardConsoleOutput());
}
