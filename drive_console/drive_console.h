// The program's run: find and open the brick, drive it from the keys, release it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "drive_console/console_output.h"
#include "drive_console/drive_session.h"
#include "drive_console/key_source.h"
#include "drive_console/key_table.h"
#include "gamepad/pad_source.h"
#include "nxt_link/nxt_link.h"

namespace drive_console {

// Opens the keys at the start, before the search.
using KeySourceFactory = std::function<std::unique_ptr<KeySource>()>;

// Opens the gamepad, before the search. Returns nothing, with the one line to show in `error`,
// when it cannot.
using PadSourceFactory = std::function<std::unique_ptr<gamepad::PadSource>(std::string& error)>;

struct DriveOptions {
  std::optional<std::string> brick;  // drive only the brick this names
  std::int8_t power = kDrivePower;
  PadSourceFactory openPad;  // none: the keyboard alone
  std::optional<std::chrono::milliseconds> hold;  // --hold: the first repeat gap
  // Whether `brick` names a port (a serial port's path, a COM port): only the brick behind it,
  // and no search elsewhere.
  std::function<bool(const std::string&)> namesAPort = [](const std::string& brick) { return brick.front() == '/'; };
};

// Returns the exit status.
int runDriveConsole(nxt_link::NxtLink& link, const KeySourceFactory& openKeySource, ConsoleOutput& console,
                    const DriveOptions& options = {});

// Prints one line for each brick the machine sees. Returns the exit status: 0 with a brick, 1
// (with the usual "no brick found" line) without.
int listBricks(nxt_link::NxtLink& link, ConsoleOutput& console);

}  // namespace drive_console
