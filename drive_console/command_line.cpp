// getopt_long over the program's options; the help text beside them.
#include "drive_console/command_line.h"

#include <getopt.h>

#include <cstring>

#include "drive_console/key_hold.h"
#include <string>

namespace drive_console {
namespace {

constexpr int kMinimumPower = 1;
constexpr int kMaximumPower = 100;

// Options without a short form get codes past every character, so that getopt_long's optopt
// tells an error of a long option (its code) from an unknown short option (the character).
constexpr int kFirstLongOnly = 256;
enum OptionCode { kHelp = 'h', kVersion = kFirstLongOnly, kList, kBrick, kPower, kGamepad, kMotors, kReverse, kHold };
// ':' first: a missing value is reported as ':', not '?'.
constexpr const char* kShortOptions = ":h";

// Whether getopt_long's last '?' or ':' was about a long option: optopt is then its code, which
// is past every character or a known short option's (an unknown short option's is not known).
bool longOptionRefused() {
  return optopt >= kFirstLongOnly || (optopt > 0 && std::strchr(kShortOptions + 1, optopt) != nullptr);
}

// --gamepad's value is optional, so only its = form takes one: "--gamepad WHICH" leaves WHICH a
// stray argument.
const option kOptions[] = {
    {"help", no_argument, nullptr, kHelp},         {"version", no_argument, nullptr, kVersion},
    {"list", no_argument, nullptr, kList},         {"brick", required_argument, nullptr, kBrick},
    {"power", required_argument, nullptr, kPower}, {"gamepad", optional_argument, nullptr, kGamepad},
    {"motors", required_argument, nullptr, kMotors}, {"reverse", no_argument, nullptr, kReverse},
    {"hold", optional_argument, nullptr, kHold},
    {nullptr, 0, nullptr, 0},
};

constexpr const char* kSeeHelp = "; see 'nxt-drive --help'";

// Only decimal digits, in range: "12x", "abc", "", "1e2", " 5", "+5" and "5 " are not powers.
std::optional<std::int8_t> parsePower(const char* text) {
  const std::string digits = text;
  if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const int value = std::stoi(digits);
  if (value < kMinimumPower || value > kMaximumPower) return std::nullopt;
  return static_cast<std::int8_t>(value);
}

// --hold=MS: only decimal digits, from the shortest to the longest first gap.
std::optional<std::chrono::milliseconds> parseFirstGap(const char* text) {
  const std::string digits = text;
  if (digits.empty() || digits.size() > 4 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const std::chrono::milliseconds gap{std::stoi(digits)};
  if (gap < kShortestFirstGap || gap > kLongestFirstGap) return std::nullopt;
  return gap;
}

// The word getopt_long just refused, as it was typed: argv is permuted as it goes, so the position
// before the call is not it. An unknown short option may sit in a cluster; for a long option the
// word is the one just passed, and `withoutValue` cuts it at its '='.
std::string refusedWord(char** argv, bool withoutValue) {
  if (optopt != 0 && !longOptionRefused()) return std::string("-") + static_cast<char>(optopt);
  const std::string word = argv[optind - 1];
  return withoutValue ? word.substr(0, word.find('=')) : word;
}

}  // namespace

std::optional<CommandLine> parseCommandLine(int argc, char** argv, std::string& error) {
  CommandLine line;
  optind = 0;  // 0, not 1: glibc then also forgets a cluster of short options left half read
  opterr = 0;  // the one error line is ours
  bool help = false, version = false, list = false;
  for (;;) {
    const int code = getopt_long(argc, argv, kShortOptions, kOptions, nullptr);
    if (code == -1) break;
    switch (code) {
      case kHelp:
        help = true;
        break;
      case kVersion:
        version = true;
        break;
      case kList:
        list = true;
        break;
      case kBrick:
        if (*optarg == '\0') {
          error = std::string("--brick wants a name, serial, address or port path, not ''") + kSeeHelp;
          return std::nullopt;
        }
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
      case kGamepad:
        if (optarg != nullptr && *optarg == '\0') {
          error = std::string("--gamepad= wants a path or a name, not ''") + kSeeHelp;
          return std::nullopt;
        }
        line.gamepad = optarg != nullptr ? optarg : "";
        break;
      case kMotors:
        if (const std::optional<nxt_link::MotorPorts> ports = nxt_link::parseMotorPorts(optarg)) {
          line.vehicle.ports = *ports;
        } else {
          error = "--motors wants two different letters of A, B and C, such as BC, not '" + std::string(optarg) + "'" +
                  kSeeHelp;
          return std::nullopt;
        }
        break;
      case kReverse:
        line.vehicle.reversed = true;
        break;
      case kHold:
        line.hold = optarg == nullptr ? std::optional(kFirstRepeatGap) : parseFirstGap(optarg);
        if (!line.hold) {
          error = "--hold= wants a whole number of milliseconds from 300 to 2000, not '" + std::string(optarg) + "'" +
                  kSeeHelp;
          return std::nullopt;
        }
        break;
      case ':':
        // A getopt_long of the BSD line (mingw-w64's) reports a value given to an option that
        // takes none as ':' too: its word has the value after '='.
        if (longOptionRefused() && refusedWord(argv, false).find('=') != std::string::npos) {
          error = "option '" + refusedWord(argv, true) + "' takes no value" + kSeeHelp;
        } else {
          error = "option '" + refusedWord(argv, true) + "' needs a value" + kSeeHelp;
        }
        return std::nullopt;
      default:
        // A known long option given a value it does not take: optopt is its code.
        if (longOptionRefused()) {
          error = "option '" + refusedWord(argv, true) + "' takes no value" + kSeeHelp;
        } else {
          error = "unknown option '" + refusedWord(argv, false) + "'" + kSeeHelp;
        }
        return std::nullopt;
    }
  }
  // --help wins over everything, then --version: neither touches a brick.
  if (help) {
    line.action = CommandLine::Action::Help;
  } else if (version) {
    line.action = CommandLine::Action::Version;
  } else if (list) {
    line.action = CommandLine::Action::List;
  }
  if (optind < argc) {
    error = "unexpected argument '" + std::string(argv[optind]) + "'" + kSeeHelp;
    return std::nullopt;
  }
  return line;
}

// Within 79 columns and 30 lines: one screen of a terminal; the man page has the rest.
// The words that differ where the program runs: how a port and a pad are named, how it ends by a
// signal or the console, and where the rest is written.
std::string helpText(HelpPlatform platform) {
  const bool windows = platform == HelpPlatform::Windows;
  return std::string("Usage: nxt-drive [--brick WHICH] [--power N] [--gamepad[=PAD]]\n"
         "                 [--motors XY] [--reverse] [--hold[=MS]]\n"
         "       nxt-drive --list | --help | --version\n"
         "Drive a two-motor vehicle on an NXT brick (motors on ports A and C) from the\n"
         "keyboard, over USB or Bluetooth. Single keys, without Enter:\n"
         "  8 ahead    4 turn left    6 turn right    5 stop    Enter stop and quit\n"
         "Other keys send the powers again. Ctrl-C stops the motors, then quits.\n"
         "\n"
         "Options:\n"
         "  --list           list the bricks and gamepads this machine sees; send nothing\n"
         "  --brick WHICH    drive only this brick: its name, address, USB serial or port\n") +
         (windows ? "                   path as --list shows them, or its COM port (COM5)\n"
                  : "                   path as --list shows them, or a serial port (/dev/rfcomm0)\n") +
         "  --power N        drive at power N, 1 to 100 (default 30)\n"
         "  --motors XY      the motors' ports, X in A's place, Y in C's (default AC)\n"
         "  --reverse        the motors are mounted backwards: ahead is the other way\n"
         "  --gamepad[=PAD]  drive with a gamepad or joystick too: the first one, or PAD\n" +
         (windows ? "                   (its XInput slot, 0 to 3)\n"
                  : "                   (its /dev/input path or link, or its name)\n") +
         "  --hold[=MS]      drive only while a key (on a pad: its left shoulder) is held\n"
         "  -h, --help       show this help\n"
         "  --version        show the version\n"
         "\n"
         "Exit status:\n"
         "  0      Enter, or the end of piped input, and the stop reached the brick;\n"
         "         --help, --version; --list that found a brick\n"
         "  1      no brick found, the open failed, no usable gamepad, the last stop did\n"
         "         not reach the brick, or the output could not be written\n"
         "  2      a bad command line\n" +
         (windows ? "  0xC000013A  Ctrl-C, Ctrl-Break or the console closed, after the stop\n"
                    "\n"
                    "See README.txt for pairing, the COM port, WinUSB and every message.\n"
                  : "  128+N  ended by signal N, after the stop (129 also: the terminal hung up)\n"
                    "\n"
                    "See nxt-drive(1) for the gamepad, pairing over Bluetooth and every message.\n");
}

}  // namespace drive_console
