// The command line, by a table: what each one asks for, or the one line that says what is wrong.
#include "drive_console/command_line.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using drive_console::CommandLine;
using Action = CommandLine::Action;

struct Case {
  std::vector<std::string> arguments;
  std::optional<Action> action;  // nothing: refused, with `error`
  std::string error;
  int power = 30;
  std::optional<std::string> brick = std::nullopt;
  std::optional<std::string> gamepad = std::nullopt;
  nxt_link::Vehicle vehicle = {};
};

// The command line as a shell would show it.
std::string shown(const std::vector<std::string>& arguments) {
  std::string text = "nxt-drive";
  for (const std::string& a : arguments) text += " '" + a + "'";
  return text;
}

std::optional<CommandLine> parse(std::vector<std::string> arguments, std::string& error) {
  arguments.insert(arguments.begin(), "nxt-drive");
  std::vector<char*> argv;
  for (std::string& word : arguments) argv.push_back(word.data());
  argv.push_back(nullptr);
  return drive_console::parseCommandLine(static_cast<int>(arguments.size()), argv.data(), error);
}

TEST(CommandLine, TakesWhatItShouldAndNamesTheWrongWord) {
  const std::string seeHelp = "; see 'nxt-drive --help'";
  const auto badMotors = [&](const std::string& value) {
    return "--motors wants two different letters of A, B and C, such as BC, not '" + value + "'" + seeHelp;
  };
  const nxt_link::MotorPorts kBC{nxt_link::kOutputPortB, nxt_link::kOutputPortC};
  const nxt_link::MotorPorts kCA{nxt_link::kOutputPortC, nxt_link::kOutputPortA};
  const Case cases[] = {
      {{}, Action::Drive, ""},
      {{"-h"}, Action::Help, ""},
      {{"--help", "--list"}, Action::Help, ""},
      {{"--list", "--help"}, Action::Help, ""},
      {{"--list", "--version"}, Action::Version, ""},
      {{"--list"}, Action::List, ""},
      {{"--power", "55", "--brick", "Rover"}, Action::Drive, "", 55, "Rover"},
      {{"--power=100"}, Action::Drive, "", 100},
      {{"foo", "--bogus"}, std::nullopt, "unknown option '--bogus'" + seeHelp},
      {{"-x"}, std::nullopt, "unknown option '-x'" + seeHelp},
      {{"--bogus=3"}, std::nullopt, "unknown option '--bogus=3'" + seeHelp},
      {{"foo"}, std::nullopt, "unexpected argument 'foo'" + seeHelp},
      {{"--brick"}, std::nullopt, "option '--brick' needs a value" + seeHelp},
      {{"--brick", ""}, std::nullopt, "--brick wants a name, serial, address or port path, not ''" + seeHelp},
      {{"--power", " 5"}, std::nullopt, "--power wants a whole number from 1 to 100, not ' 5'" + seeHelp},
      {{"--power", "+5"}, std::nullopt, "--power wants a whole number from 1 to 100, not '+5'" + seeHelp},
      {{"--power", "5 "}, std::nullopt, "--power wants a whole number from 1 to 100, not '5 '" + seeHelp},
      {{"--power", "0"}, std::nullopt, "--power wants a whole number from 1 to 100, not '0'" + seeHelp},
      {{"--power", "101"}, std::nullopt, "--power wants a whole number from 1 to 100, not '101'" + seeHelp},
      {{"--power", "0030"}, std::nullopt, "--power wants a whole number from 1 to 100, not '0030'" + seeHelp},
      {{"--gamepad"}, Action::Drive, "", 30, std::nullopt, ""},
      {{"--gamepad=Wireless Controller"}, Action::Drive, "", 30, std::nullopt, "Wireless Controller"},
      {{"--gamepad=/dev/input/event5", "--power", "60"}, Action::Drive, "", 60, std::nullopt, "/dev/input/event5"},
      {{"--gamepad", "/dev/input/event5"}, std::nullopt, "unexpected argument '/dev/input/event5'" + seeHelp},
      {{"--gamepad="}, std::nullopt, "--gamepad= wants a path or a name, not ''" + seeHelp},
      {{"--list", "--gamepad"}, Action::List, "", 30, std::nullopt, ""},
      {{"--motors", "BC"}, Action::Drive, "", 30, std::nullopt, std::nullopt, {kBC, false}},
      {{"--reverse", "--motors=bc"}, Action::Drive, "", 30, std::nullopt, std::nullopt, {kBC, true}},
      {{"--motors", "CA", "--power", "50"}, Action::Drive, "", 50, std::nullopt, std::nullopt, {kCA, false}},
      {{"--reverse"}, Action::Drive, "", 30, std::nullopt, std::nullopt, {{}, true}},
      {{"--motors", "AC"}, Action::Drive, "", 30, std::nullopt, std::nullopt, {}},
      {{"--motors", "B"}, std::nullopt, badMotors("B")},
      {{"--motors", "ABC"}, std::nullopt, badMotors("ABC")},
      {{"--motors", "AD"}, std::nullopt, badMotors("AD")},
      {{"--motors", "AA"}, std::nullopt, badMotors("AA")},
      {{"--motors", ""}, std::nullopt, badMotors("")},
      {{"--motors="}, std::nullopt, badMotors("")},
      {{"--motors"}, std::nullopt, "option '--motors' needs a value" + seeHelp},
      {{"--reverse", "BC"}, std::nullopt, "unexpected argument 'BC'" + seeHelp},
      // The = forms of the options that take no value name the option as it was typed.
      {{"--list=yes"}, std::nullopt, "option '--list' takes no value" + seeHelp},
      {{"--version=1"}, std::nullopt, "option '--version' takes no value" + seeHelp},
      {{"--help=all"}, std::nullopt, "option '--help' takes no value" + seeHelp},
      {{"--list="}, std::nullopt, "option '--list' takes no value" + seeHelp},
      {{"--li=yes"}, std::nullopt, "option '--li' takes no value" + seeHelp},
      {{"--power"}, std::nullopt, "option '--power' needs a value" + seeHelp},
      {{"--pow"}, std::nullopt, "option '--pow' needs a value" + seeHelp},
      // Unknown short options keep their own letter, in a cluster and after a long option too.
      {{"-l"}, std::nullopt, "unknown option '-l'" + seeHelp},
      {{"-hV"}, std::nullopt, "unknown option '-V'" + seeHelp},
      {{"--list", "-lh"}, std::nullopt, "unknown option '-l'" + seeHelp},
      {{"--reverse=yes"}, std::nullopt, "option '--reverse' takes no value" + seeHelp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shown(c.arguments));
    std::string error;
    const std::optional<CommandLine> line = parse(c.arguments, error);
    if (!c.action) {
      EXPECT_FALSE(line.has_value());
      EXPECT_EQ(error, c.error);
      continue;
    }
    ASSERT_TRUE(line.has_value()) << error;
    EXPECT_EQ(line->action, *c.action);
    EXPECT_EQ(line->power, c.power);
    EXPECT_EQ(line->brick, c.brick);
    EXPECT_EQ(line->gamepad, c.gamepad);
    EXPECT_TRUE(line->vehicle.ports == c.vehicle.ports)
        << int(line->vehicle.ports.first) << int(line->vehicle.ports.second);
    EXPECT_EQ(line->vehicle.reversed, c.vehicle.reversed);
  }
}

TEST(CommandLine, HoldTakesAFirstRepeatGapFrom300To2000Milliseconds) {
  using std::chrono::milliseconds;
  const std::string seeHelp = "; see 'nxt-drive --help'";
  const auto bad = [&](const std::string& value) {
    return "--hold= wants a whole number of milliseconds from 300 to 2000, not '" + value + "'" + seeHelp;
  };
  struct Case {
    std::vector<std::string> arguments;
    std::optional<milliseconds> hold;
    std::string error;  // empty: parsed
  };
  const Case cases[] = {
      {{}, std::nullopt, ""},
      {{"--hold"}, milliseconds(750), ""},
      {{"--hold=300"}, milliseconds(300), ""},
      {{"--hold=2000"}, milliseconds(2000), ""},
      {{"--hold=1000", "--power", "50"}, milliseconds(1000), ""},
      {{"--hold=100"}, std::nullopt, bad("100")},
      {{"--hold=299"}, std::nullopt, bad("299")},
      {{"--hold=2001"}, std::nullopt, bad("2001")},
      {{"--hold="}, std::nullopt, bad("")},
      {{"--hold=1e3"}, std::nullopt, bad("1e3")},
      {{"--hold=00500"}, std::nullopt, bad("00500")},
      {{"--hold", "500"}, std::nullopt, "unexpected argument '500'" + seeHelp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shown(c.arguments));
    std::string error;
    const std::optional<CommandLine> line = parse(c.arguments, error);
    EXPECT_EQ(error, c.error);
    if (!c.error.empty()) continue;
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->hold, c.hold);
  }
}

}  // namespace

// --help fits one screen of a plain terminal (or console) and points to the rest: the man page, on
// Windows the README that comes with the .exe.
TEST(HelpText, FitsInSeventyNineColumnsAndThirtyLines) {
  for (const auto& [platform, restIn] : {std::pair{drive_console::HelpPlatform::Linux, "nxt-drive(1)"},
                                         std::pair{drive_console::HelpPlatform::Windows, "README.txt"}}) {
    SCOPED_TRACE(restIn);
    const std::string help = drive_console::helpText(platform);
    ASSERT_FALSE(help.empty());
    EXPECT_EQ(help.back(), '\n');
    std::size_t lines = 0;
    for (std::size_t start = 0; start < help.size(); ++lines) {
      const std::size_t end = help.find('\n', start);
      const std::string line = help.substr(start, end - start);
      EXPECT_LE(line.size(), 79u) << line;
      EXPECT_EQ(line.find_first_not_of(" !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_`"
                                       "abcdefghijklmnopqrstuvwxyz{|}~"),
                std::string::npos)
          << "only printable ASCII, so that a byte is a column: " << line;
      start = end + 1;
    }
    EXPECT_LE(lines, 30u);
    EXPECT_NE(help.find(restIn), std::string::npos);
  }
}
