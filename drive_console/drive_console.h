// The program's run: find and open the brick, drive it from the keys, release it.
#pragma once

#include <functional>
#include <memory>

#include "drive_console/console_output.h"
#include "drive_console/drive_session.h"
#include "drive_console/key_source.h"
#include "nxt_link/nxt_link.h"

namespace drive_console {

// Opens the keys once the brick is open, so that nothing changes the terminal before.
using KeySourceFactory = std::function<std::unique_ptr<KeySource>()>;

// Returns the exit status.
int runDriveConsole(nxt_link::NxtLink& link, const KeySourceFactory& openKeySource, ConsoleOutput& console);

}  // namespace drive_console
