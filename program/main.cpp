// nxt-drive: the composition root, which alone knows every layer and wires them together.
#include <signal.h>
#include <unistd.h>

#include <memory>

#include "drive_console/console_output.h"
#include "drive_console/drive_console.h"
#include "drive_console/terminal_key_reader.h"
#include "nxt_link/nxt_link.h"
#include "nxt_link/real_device_library.h"

int main() {
  // A closed output pipe must not kill the program while the motors run: writes just fail.
  signal(SIGPIPE, SIG_IGN);
  nxt_link::NxtLink link(nxt_link::realDeviceLibrary());
  return drive_console::runDriveConsole(
      link, [] { return std::make_unique<drive_console::TerminalKeyReader>(STDIN_FILENO); },
      drive_console::standardConsoleOutput());
}
