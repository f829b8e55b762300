// The command line: its options, parsed the GNU way, and the help that describes them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "drive_console/key_table.h"
#include "nxt_link/vehicle.h"

namespace drive_console {

constexpr int kExitBadCommandLine = 2;

struct CommandLine {
  enum class Action { Drive, List, Help, Version };
  Action action = Action::Drive;
  std::optional<std::string> brick;  // --brick WHICH
  std::int8_t power = kDrivePower;   // --power N
  std::optional<std::string> gamepad;  // --gamepad (empty: the first pad) or --gamepad=WHICH
  nxt_link::Vehicle vehicle;           // --motors XY, --reverse
  std::optional<std::chrono::milliseconds> hold;  // --hold or --hold=MS: the first repeat gap
};

// Parses argv. Returns nothing, with one line saying what was wrong in `error`, for an unknown
// option, a stray argument or a bad value.
std::optional<CommandLine> parseCommandLine(int argc, char** argv, std::string& error);

// The usage, the options, the keys and the exit statuses, for --help, in the words of the
// platform the program runs on.
enum class HelpPlatform { Linux, Windows };
std::string helpText(HelpPlatform platform = HelpPlatform::Linux);

}  // namespace drive_console
