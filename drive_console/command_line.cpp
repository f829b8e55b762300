// getopt_long over the program's options; the help text beside them.
#include "drive_console/command_line.h"

#include <getopt.h>

#include <string>

namespace drive_console {
namespace {

constexpr int kMinimumPower = 1;
constexpr int kMaximumPower = 100;

enum OptionCode {
  kHelp = 'h',
  kVersion = 'V',
  kList = 'l',
  kBrick = 'b',
  kPower = 'p',
  kGamepad = 'g',
  kMotors = 'm',
  kReverse = 'r',
};

// --gamepad's value is optional, so only its = form takes one: "--gamepad WHICH" leaves WHICH a
// stray argument.
const option kOptions[] = {
    {"help", no_argument, nullptr, kHelp},         {"version", no_argument, nullptr, kVersion},
    {"list", no_argument, nullptr, kList},         {"brick", required_argument, nullptr, kBrick},
    {"power", required_argument, nullptr, kPower}, {"gamepad", optional_argument, nullptr, kGamepad},
    {"motors", required_argument, nullptr, kMotors}, {"reverse", no_argument, nullptr, kReverse},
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

// The word getopt_long just refused: argv is permuted as it goes, so the position before the call
// is not it. A value can only be missing at the end; an unknown short option may sit in a cluster.
std::string refusedWord(int code, char** argv) {
  if (code == '?' && optopt != 0) return std::string("-") + static_cast<char>(optopt);
  return argv[optind - 1];
}

}  // namespace

std::optional<CommandLine> parseCommandLine(int argc, char** argv, std::string& error) {
  CommandLine line;
  optind = 0;  // 0, not 1: glibc then also forgets a cluster of short options left half read
  opterr = 0;  // the one error line is ours
  bool help = false, version = false, list = false;
  for (;;) {
    const int code = getopt_long(argc, argv, ":h", kOptions, nullptr);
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
      case ':':
        error = "option '" + refusedWord(code, argv) + "' needs a value" + kSeeHelp;
        return std::nullopt;
      default:
        error = "unknown option '" + refusedWord(code, argv) + "'" + kSeeHelp;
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

std::string helpText() {
  return "Usage: nxt-drive [--brick WHICH] [--power N] [--gamepad[=PAD]]\n"
         "       nxt-drive --list | --help | --version\n"
         "Drive a two-motor vehicle on an NXT brick (motors on ports A and C) from the keyboard.\n"
         "It finds the brick on USB, then over Bluetooth, and reads single keys:\n"
         "  8  ahead        4  turn left     6  turn right\n"
         "  5  stop         Enter  stop and quit\n"
         "Any other key sends the current powers again. Ctrl-C also stops the motors and quits.\n"
         "\n"
         "With --gamepad a gamepad or joystick drives too, and the keys still work. The stick\n"
         "drives proportionally up to the power (up ahead, right turns right; port A gets\n"
         "power x (right - ahead), port C power x (-right - ahead)), with a dead zone round its\n"
         "centre; letting it go stops. The D-pad acts as 8, 4, 6 (down or let go: 5), the south\n"
         "button (A, cross; else the trigger) as 5, Start as Enter. After any other stop the\n"
         "stick drives again only once it was centred. A pad that goes away stops the motors\n"
         "and the keyboard goes on; the same pad is taken back when it returns. The pad needs\n"
         "read access: a udev rule giving uaccess to joysticks, never the input group (it can\n"
         "read every keyboard); see 'man nxt-drive'.\n"
         "\n"
         "Options:\n"
         "  --list          list every brick this machine sees (USB, and Bluetooth after a\n"
         "                  5-second discovery) with its name and battery, and send it nothing;\n"
         "                  then the gamepads, with their paths and names\n"
         "  --brick WHICH   drive only the brick whose name, Bluetooth address, USB serial or\n"
         "                  USB port path (as --list shows them) is WHICH\n"
         "  --power N       drive at power N, 1 to 100 (default 30)\n"
         "  --motors XY     the motors' ports, X in port A's place, Y in C's (default AC)\n"
         "  --reverse       the motors are mounted backwards: ahead is the other way\n"
         "  --gamepad[=PAD] drive with a gamepad too: the first one, or the one PAD names (its\n"
         "                  /dev/input path or a /dev/input/by-id link, or its name as --list\n"
         "                  shows it); only the = form takes a value\n"
         "  -h, --help      show this help\n"
         "  --version       show the version\n"
         "\n"
         "Exit status:\n"
         "  0        Enter, or the end of piped input, and the stop reached the brick;\n"
         "           --help, --version; --list that found a brick\n"
         "  1        no brick found, the brick could not be opened, with --gamepad no usable\n"
         "           gamepad, the last stop did not reach it (the motors may still be running),\n"
         "           or the output of --help, --version or --list could not be written\n"
         "  2        a bad command line\n"
         "  128+N    ended by signal N: it stops the motors, restores the terminal, then dies by\n"
         "           that signal (129 also when the terminal hung up)\n";
}

}  // namespace drive_console
