// The program's output streams on Windows: stdout and stderr through writer threads, so that a
// console that holds writes (text selected, output paused) never holds up the key loop.
#pragma once

#include "drive_console/console_output.h"

namespace drive_console {

// One writer for both when they are the same console or file, so that lines come out in the order
// they were made.
ConsoleOutput& windowsConsoleOutput();

}  // namespace drive_console
