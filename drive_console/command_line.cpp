// getopt_long over the program's four options; the help text beside them.
#include "drive_console/command_line.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>

namespace drive_console {
namespace {

constexpr int kMinimumPower = 1;
constexpr int kMaximumPower = 100;

enum OptionCode { kHelp = 'h', kVersion = 'V', kList = 'l', kBrick = 'b', kPower = 'p' };

const option kOptions[] = {
    {"help", no_argument, nullptr, kHelp},       {"version", no_argument, nullptr, kVersion},
    {"list", no_argument, nullptr, kList},       {"brick", required_argument, nullptr, kBrick},
    {"power", required_argument, nullptr, kPower}, {nullptr, 0, nullptr, 0},
};

constexpr const char* kSeeHelp = "; see 'nxt-drive --help'";

// Only whole decimal numbers in range: "12x", "abc", "" and "1e2" are not powers.
std::optional<std::int8_t> parsePower(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < kMinimumPower || value > kMaximumPower) return std::nullopt;
  return static_cast<std::int8_t>(value);
}

}  // namespace

std::optional<CommandLine> parseCommandLine(int argc, char** argv, std::string& error) {
  CommandLine line;
  optind = 1;
  opterr = 0;  // the one error line is ours
  for (;;) {
    const int previous = optind;
    const int code = getopt_long(argc, argv, ":", kOptions, nullptr);
    if (code == -1) break;
    const std::string given = previous < argc ? argv[previous] : "";
    switch (code) {
      case kHelp:
        line.action = CommandLine::Action::Help;
        break;
      case kVersion:
        line.action = CommandLine::Action::Version;
        break;
      case kList:
        line.action = CommandLine::Action::List;
        break;
      case kBrick:
        line.brick = optarg;
        break;
      case kPower:
        if (const std::optional<std::int8_t> power = parsePower(optarg)) {
          line.power = *power;
        } else {
          error = "--power wants a whole number from 1 to 100, not '" + std::string(optarg) + "'" + kSeeHelp;
          return std::nullopt;
        }
        break;
      case ':':
        error = "option '" + given + "' needs a value" + kSeeHelp;
        return std::nullopt;
      default:
        error = "unknown option '" + given + "'" + kSeeHelp;
        return std::nullopt;
    }
  }
  if (optind < argc) {
    error = "unexpected argument '" + std::string(argv[optind]) + "'" + kSeeHelp;
    return std::nullopt;
  }
  return line;
}

std::string helpText() {
  return "Usage: nxt-drive [--brick WHICH] [--power N]\n"
         "       nxt-drive --list | --help | --version\n"
         "Drive a two-motor vehicle on an NXT brick (motors on ports A and C) from the keyboard.\n"
         "It finds the brick on USB, then over Bluetooth, and reads single keys:\n"
         "  8  ahead        4  turn left     6  turn right\n"
         "  5  stop         Enter  stop and quit\n"
         "Any other key sends the current powers again. Ctrl-C also stops the motors and quits.\n"
         "\n"
         "Options:\n"
         "  --list          list every brick this machine sees (USB, and Bluetooth after a\n"
         "                  5-second discovery) with its name and battery, and send it nothing\n"
         "  --brick WHICH   drive only the brick whose name, Bluetooth address, USB serial or\n"
         "                  USB port path (as --list shows them) is WHICH\n"
         "  --power N       drive at power N, 1 to 100 (default 30)\n"
         "  --help          show this help\n"
         "  --version       show the version\n"
         "\n"
         "Exit status:\n"
         "  0        Enter, or the end of piped input, and the stop reached the brick;\n"
         "           --help, --version; --list that found a brick\n"
         "  1        no brick found, the brick could not be opened, or the last stop did not\n"
         "           reach it (the motors may still be running)\n"
         "  2        a bad command line\n"
         "  128+N    ended by signal N (129 also when the terminal hung up)\n";
}

}  // namespace drive_console
