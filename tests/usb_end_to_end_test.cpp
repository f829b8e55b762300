// The built program on a pseudo-terminal, driving a brick on an emulated USB bus.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "drive_console/drive_console.h"
#include "fakes/fake_console.h"
#include "nxt_link/nxt_link.h"
#include "nxt_link/real_device_library.h"
#include "virtual_brick/emulated_usb_brick.h"
#include "support/mocked_bluez.h"
#include "support/expected_frames.h"
#include "support/flapping_brick.h"
#include "support/poll_until.h"
#include "support/program_on_terminal.h"
#include "support/program_with_usb_brick.h"

namespace {

using namespace end_to_end;


// The whole path of a normal run: search, open, keys, stop, release, and the terminal given back.
// The checks after the exit look at both ends, what the brick took and what the terminal shows.
TEST_F(ProgramWithUsbBrick, DrivesFromKeysAndStopsOnEnter) {
  startDriving();
  EXPECT_TRUE(brick.telegrams().empty()) << "sent before the first key";

  // One key at a time, each after the brick took the pair before: a link that keeps up. x, Ctrl-Z
  // and Ctrl-\ are plain unlisted keys; Enter arrives as 13.
  const std::string keys = "8x\x1a\x1c" "4\r";
  // A key makes one pair, a frame for each motor, so after key i the brick must hold 2 * (i + 1)
  // telegrams: 2 after the 8, 12 after Enter. The key string is written as two literals because in
  // one the 4 would be read as a further hex digit of \x1c.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    program->type(keys.substr(i, 1));
    ASSERT_TRUE(brick.waitForTelegrams(2 * (i + 1), kPatience)) << "key " << i;
  }

  EXPECT_EQ(exitStatus(), 0);
  // The 8 drives forward, the three unlisted keys re-send that pair, 4 turns left and Enter stops:
  // six keys, six pairs. A re-send prints no line, so the terminal shows three lines for the six
  // keys.
  EXPECT_EQ(brick.telegrams(), usbFrames({{-30, -30}, {-30, -30}, {-30, -30}, {-30, -30}, {-30, 30}, {0, 0}}));
  // No echo: the keys themselves never show.
  EXPECT_EQ(program->terminalOutput(), std::string(kStartMessage) + "Foward\nTurn Left\nStop\n");
  EXPECT_EQ(program->errorOutput(), "");
  EXPECT_FALSE(brick.interfaceClaimed());
  // One release, with nothing claimed afterwards, shows that the program let go of the interface
  // itself, once, on its way out.
  EXPECT_EQ(brick.releaseCount(), 1);
  EXPECT_TRUE(sameSettings(program->terminalSettings(), program->initialTerminalSettings()));
}

// Other vehicles: the motors on other ports (the first letter in port A's place), or mounted the
// other way round; each key after the brick took the pair before.
TEST_F(ProgramWithUsbBrick, DrivesTheMotorsOnThePortsAndInTheDirectionTheOptionsName) {
  using test_support::kPortA;
  using test_support::kPortB;
  using test_support::kPortC;
  struct Case {
    std::vector<std::string> arguments;
    const char* keys;  // Enter last
    std::vector<Telegram> frames;
    const char* lines;
  };
  // The first row traced: 8 is {-30, -30} by the key table and becomes {30, 30} under --reverse, 4
  // is {-30, 30} and becomes {30, -30}, and both 5 and Enter stop. The third row also covers the
  // --motors=value form and small letters, and its x re-sends without a line. In the last, 6 is
  // {30, -30}, scaled to 100 and reversed to {-100, 100}.
  const Case cases[] = {
      {{"--motors", "BC", "--reverse"}, "845\r", usbFramesOn(kPortB, kPortC, {{30, 30}, {30, -30}, {0, 0}, {0, 0}}),
       "Foward\nTurn Left\nStop\nStop\n"},
      {{"--motors", "CA"}, "86\r", usbFramesOn(kPortC, kPortA, {{-30, -30}, {30, -30}, {0, 0}}),
       "Foward\nTurn Right\nStop\n"},
      {{"--motors=bc"}, "4x\r", usbFramesOn(kPortB, kPortC, {{-30, 30}, {-30, 30}, {0, 0}}), "Turn Left\nStop\n"},
      {{"--reverse", "--power", "100"}, "6\r", usbFramesOn(kPortA, kPortC, {{-100, 100}, {0, 0}}),
       "Turn Right\nStop\n"},
  };
  plugIn();
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.arguments) shown += " " + a;
    SCOPED_TRACE("nxt-drive" + shown);
    // The brick is plugged in once for the whole table and its log of telegrams grows from run to
    // run, so each case counts from what is already there. The first case types four keys and
    // leaves 8 telegrams, so the second waits for 10 after its first key.
    const std::size_t before = brick.telegrams().size();
    start(ProgramOnTerminal::Input::Terminal, kNoSystemBus, {}, c.arguments);
    waitUntilDriving();
    const std::string keys = c.keys;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      program->type(keys.substr(i, 1));
      ASSERT_TRUE(brick.waitForTelegrams(before + 2 * (i + 1), kPatience)) << "key " << i;
    }
    EXPECT_EQ(exitStatus(), 0);
    const std::vector<Telegram> all = brick.telegrams();
    // What this run added is cut out of the log from its starting mark, so a frame of an earlier
    // run can neither hide nor stand in for one of this run.
    EXPECT_EQ(std::vector<Telegram>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.frames);
    EXPECT_EQ(program->terminalOutput(), std::string(kStartMessage) + c.lines);
    EXPECT_EQ(program->errorOutput(), "");
  }
}

// The stop must go to the ports the options chose: a stop sent to A and C would leave the motor on
// B running. Zero has no sign, so --reverse changes the 8 to {30, 30} but leaves the stop as {0,
// 0}.
TEST_F(ProgramWithUsbBrick, ASignalStopsTheMotorsOnTheChosenPorts) {
  startDriving(ProgramOnTerminal::Input::Terminal, {"--motors", "BC", "--reverse"});
  program->type("8");
  ASSERT_TRUE(brick.waitForTelegrams(2, kPatience));
  program->sendSignal(SIGTERM);
  EXPECT_EQ(exitStatus(), 128 + SIGTERM);
  EXPECT_EQ(brick.telegrams(), usbFramesOn(test_support::kPortB, test_support::kPortC, {{30, 30}, {0, 0}}));
}

// The fixture's brick is never plugged in here. The search fails before the start line is printed,
// hence the empty terminal. rfind with position 0 tests for a prefix, and the newline count makes
// sure that the message is a single line.
TEST_F(ProgramWithUsbBrick, NoBrickIsOneErrorLineAndExitOne) {
  start();
  EXPECT_EQ(exitStatus(), 1);
  EXPECT_EQ(program->terminalOutput(), "");
  const std::string errors = program->errorOutput();
  EXPECT_EQ(errors.rfind("nxt-drive: no brick found", 0), 0u) << errors;
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
}

// The brick is found but its interface cannot be claimed, so the failure belongs to the open: the
// start line is already on the terminal, and the error follows on stderr. The terminal must be
// given back on this way out as well.
TEST_F(ProgramWithUsbBrick, BrickHeldByAnotherProgramIsReportedAsBusy) {
  plugIn();
  brick.setClaimError(EBUSY);
  start();
  EXPECT_EQ(exitStatus(), 1);
  EXPECT_EQ(program->terminalOutput(), kStartMessage);
  EXPECT_NE(program->errorOutput().find("nxt-drive: cannot open the brick: the brick is busy"), std::string::npos)
      << program->errorOutput();
  EXPECT_NE(program->errorOutput().find("LIBUSB_ERROR_BUSY"), std::string::npos);
  EXPECT_TRUE(brick.telegrams().empty());
  EXPECT_TRUE(sameSettings(program->terminalSettings(), program->initialTerminalSettings()));
}

// A node this user may not open: the line names the node and says what fits, by the tag the udev
// rule gave the device (in the emulation's udev data) or its absence.
TEST(UnreadableBrick, PermissionLineNamesTheNodeAndTheAdviceThatFits) {
  struct Case {
    const char* name;
    const char* tags;
    std::string line;
  };
  const std::string cause = " (usb: open /dev/bus/usb/001/002: LIBUSB_ERROR_ACCESS)\n";
  // The advice turns on the uaccess tag alone. A device tagged with seat but not uaccess gets the
  // same text as one with no tag at all, which is what the third row is for.
  const Case cases[] = {
      {"tagged uaccess, and this login has no seat", ":seat:uaccess:",
       "nxt-drive: cannot open the brick: permission denied: the udev rule gives the brick's device node to the user "
       "at the machine's seat, and this login has none: log in at the machine's own seat: an ssh login has none" +
           cause},
      {"not tagged: no rule applied", "",
       "nxt-drive: cannot open the brick: permission denied: no udev rule gave this user the brick's device node: "
       "install the rule (from a build of the source: sudo cmake --install build; the nxt-drive package has it: "
       "sudo apt-get install --reinstall nxt-drive), then unplug the brick and plug it in again" +
           cause},
      {"tagged otherwise", ":seat:",
       "nxt-drive: cannot open the brick: permission denied: no udev rule gave this user the brick's device node: "
       "install the rule (from a build of the source: sudo cmake --install build; the nxt-drive package has it: "
       "sudo apt-get install --reinstall nxt-drive), then unplug the brick and plug it in again" +
           cause},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emulated_brick::BrickDescription description;
    description.udevTags = c.tags;
    // The tags are part of the description a brick is built from, so each case builds its own. It
    // goes out of scope at the end of the case, and the next one appears at the same bus 001,
    // device 002 that the expected cause names.
    emulated_brick::EmulatedUsbBrick brick(description);
    std::string error;
    ASSERT_TRUE(brick.plugIn(error)) << error;
    brick.setAccessible(false);
    ProgramOnTerminal::Options options;
    options.withoutPermissionOverride = true;  // as a user, when the tests run as root
    ProgramOnTerminal program(NXT_DRIVE_PATH, {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent"}, options);
    ASSERT_TRUE(program.started());
    EXPECT_EQ(program.waitForExit(kPatience), std::optional<int>(1));
    EXPECT_EQ(program.errorOutput(), c.line);
    EXPECT_TRUE(brick.telegrams().empty());
  }
}

// The brick unplugged: one line, the keys still read, the same brick taken back when it returns.

class EndingWhileTheBrickIsAway : public ProgramWithUsbBrick, public testing::WithParamInterface<WayOut> {};

// The 4 and the 6 typed while the brick is away still print their lines, but the brick's log ends
// with the pair for 8. Since the stop cannot be delivered, Enter ends with 1 instead of 0, while
// SIGINT keeps its own status, 130.
TEST_P(EndingWhileTheBrickIsAway, EndsPromptlySayingTheStopDidNotReachIt) {
  driveThenLoseTheBrick("8", "46");
  ASSERT_TRUE(program->waitForTerminalOutput("Turn Right\n", kPatience));
  // In a WayOut an empty key string stands for a signal, so the first character decides which way
  // this case ends the program.
  if (*GetParam().keys != '\0') {
    program->type(GetParam().keys);
  } else {
    program->sendSignal(SIGINT);
  }

  EXPECT_EQ(exitStatus(), GetParam().exitStatus);
  EXPECT_EQ(program->errorOutput(), std::string(kLostLine) +
                                        "nxt-drive: the stop did not reach the brick, its motors may still be running: "
                                        "the brick is gone: it was unplugged or switched off (usb: bus 1 device 2 "
                                        "left the bus: LIBUSB_ERROR_NO_DEVICE)\n")
      << "the loss is one line, not one per key";
  EXPECT_EQ(brick.telegrams(), usbFrames({{-30, -30}}));
  EXPECT_TRUE(sameSettings(program->terminalSettings(), program->initialTerminalSettings()));
}

INSTANTIATE_TEST_SUITE_P(WaysOut, EndingWhileTheBrickIsAway,
                         testing::Values(WayOut{"Enter", "\r", 1}, WayOut{"SIGINT", "", 128 + SIGINT}),
                         [](const testing::TestParamInfo<WayOut>& info) { return std::string(info.param.name); });

// The brick plugged in again may have been switched off and on: it gets a stop, never the 4 typed
// while it was away; a key typed after the line drives it.
TEST_F(ProgramWithUsbBrick, ReplugOfTheSameBrickGetsTheStopThenAKeyDrivesIt) {
  // The pairs in order: 8 before the loss, the stop on the return, 6, and the stop of Enter. The 4
  // would show up as {-30, 30} and must be missing. The wait for 6 telegrams is those first three
  // pairs, so Enter is typed after the 6 has reached the brick.
  driveThenLoseTheBrick("8", "4");
  replugAndWaitForTheStop(7);
  program->type("6");
  ASSERT_TRUE(brick.waitForTelegrams(6, kPatience));
  program->type("\r");

  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(brick.telegrams(), usbFrames({{-30, -30}, {0, 0}, {30, -30}, {0, 0}}));
  EXPECT_EQ(program->errorOutput(), std::string(kLostLine) + kBackLine);
}


// An unplug is noticed at once, with no key typed, however the program hears of it; the brick
// plugged in again gets a stop, still with no key, and before any keep-alive.
struct HeardOf {
  const char* name;
  emulated_brick::EmulatedUsbBrick::Notice notice;
};

class UnplugWithNoKey : public ProgramWithUsbBrick, public testing::WithParamInterface<HeardOf> {};

// The loss is waited for before any further key is typed, so the line can only come from the
// program watching the bus itself, not from a frame that failed to go out. The cases differ in how
// the unplug is announced, and the outcome must be the same.
TEST_P(UnplugWithNoKey, IsReportedAndTheBrickPluggedInAgainGetsTheStop) {
  startDriving();
  program->type("8");
  ASSERT_TRUE(brick.waitForTelegrams(2, kPatience));
  brick.unplug(GetParam().notice);
  ASSERT_TRUE(program->waitForErrorOutput(kLostLine, kPatience)) << "no key typed: " << program->errorOutput();

  replugAndWaitForTheStop(7);
  // This has to be checked right after the stop arrived. Later in the run a keep-alive is
  // legitimate, so the same check at the end could fail for a program that did nothing wrong.
  EXPECT_TRUE(brick.otherTelegrams().empty()) << "a keep-alive went out before the stop";
  program->type("8");
  ASSERT_TRUE(brick.waitForTelegrams(6, kPatience));
  program->type("\r");

  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(brick.telegrams(), usbFrames({{-30, -30}, {0, 0}, {-30, -30}, {0, 0}}));
  EXPECT_EQ(program->errorOutput(), std::string(kLostLine) + kBackLine);
}

using Notice = emulated_brick::EmulatedUsbBrick::Notice;
INSTANTIATE_TEST_SUITE_P(Unplugs, UnplugWithNoKey,
                         testing::Values(HeardOf{"UeventAndNode", Notice::UeventAndNode},
                                         HeardOf{"NodeOnlyAsWithoutUdevd", Notice::NodeOnly},
                                         HeardOf{"UeventOnly", Notice::UeventOnly}),
                         [](const testing::TestParamInfo<HeardOf>& info) { return std::string(info.param.name); });

class BrickWithoutSerial : public ProgramWithUsbBrick {
 protected:
  // The fixture's base builds its brick from the description it is given, so a brick with other
  // properties needs a fixture of its own that hands the description to the base constructor.
  BrickWithoutSerial() : ProgramWithUsbBrick(withoutSerial()) {}
};

// With no serial to compare, the brick's address is what identifies it, and that has to be asked
// for. The number of requests is left open; the loop checks that whatever was sent besides motor
// commands is this one request.
TEST_F(BrickWithoutSerial, IsKnownAgainByTheAddressItsDeviceInfoGives) {
  driveThenLoseTheBrick("8", "4");
  replugAndWaitForTheStop(9);
  program->type("6");
  ASSERT_TRUE(brick.waitForTelegrams(6, kPatience));
  program->type("\r");
  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(brick.telegrams(), usbFrames({{-30, -30}, {0, 0}, {30, -30}, {0, 0}}));
  EXPECT_EQ(program->errorOutput(), std::string(kLostLine) + kBackLine);
  const std::vector<Telegram> others = brick.otherTelegrams();
  ASSERT_FALSE(others.empty());
  for (const Telegram& t : others) EXPECT_EQ(t, (Telegram{0x01, 0x9B})) << "GET DEVICE INFO, a system command with a reply";
}

emulated_brick::BrickDescription withSerialOnlyInItsDescriptor() {
  emulated_brick::BrickDescription description;
  // The serial is left out of sysfs but still stands in the USB descriptor, so a program that
  // looked at sysfs alone would take this for a brick without a serial.
  description.serialInSysfs = false;
  return description;
}

class BrickWithSerialOnlyInItsDescriptor : public ProgramWithUsbBrick {
 protected:
  BrickWithSerialOnlyInItsDescriptor() : ProgramWithUsbBrick(withSerialOnlyInItsDescriptor()) {}
};

// Three pairs: the 8, the stop on the return and the stop of Enter. The empty list of other
// telegrams shows that the serial from the descriptor was enough, both for remembering the brick
// and for knowing it again.
TEST_F(BrickWithSerialOnlyInItsDescriptor, IsKnownAgainByThatSerialAndNeverAskedWhoItIs) {
  driveThenLoseTheBrick("8", "4");
  replugAndWaitForTheStop(7);
  program->type("\r");
  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(brick.telegrams(), usbFrames({{-30, -30}, {0, 0}, {0, 0}}));
  EXPECT_TRUE(brick.otherTelegrams().empty()) << "known by its serial: no GET DEVICE INFO, at the open or after";
  EXPECT_EQ(program->errorOutput(), std::string(kLostLine) + kBackLine);
}

// The stranger has its own serial and sits in another socket. Waiting until its serial was read at
// least twice proves that the program really looked at it, more than once, so the zero claims that
// follow are a decision and not a look that had yet to happen. The lost brick must still be
// recognised afterwards.
TEST_F(ProgramWithUsbBrick, DifferentBrickPluggedInMeanwhileGetsNothing) {
  driveThenLoseTheBrick("6", "8");

  emulated_brick::EmulatedUsbBrick stranger(brickAt(5, "1-2", "001653000002", "Rover"));
  std::string error;
  ASSERT_TRUE(stranger.plugIn(error)) << error;
  // Its serial compared twice, in sysfs: never opened, claimed or sent anything.
  ASSERT_TRUE(test_support::pollUntil([&] { return stranger.sysfsSerialReads() >= 2; }, kPatience));
  EXPECT_EQ(stranger.claimCount(), 0);
  EXPECT_TRUE(stranger.telegrams().empty());

  replugAndWaitForTheStop(6);
  program->type("\r");
  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(brick.telegrams(), usbFrames({{30, -30}, {0, 0}, {0, 0}}));
  EXPECT_TRUE(stranger.telegrams().empty());
  EXPECT_TRUE(stranger.otherTelegrams().empty());
  EXPECT_EQ(stranger.claimCount(), 0);
}

// Knowing the lost brick for sure, and touching no other brick while looking for it.

const Telegram kGetDeviceInfo = {0x01, 0x9B};
// This line is printed at the open, when the question who the brick is went unanswered. It
// therefore stands before the loss line in the expected output, and is there even in a run that
// loses nothing.
constexpr const char* kKnownOnlyBySocketLine =
    "nxt-drive: the brick has no serial number and did not say its address: it is known only by its USB socket "
    "1-1; if it is lost, a brick in that socket will be stopped, not driven, until a key is pressed\n";
// Unlike the line for a brick that was recognised, this one speaks of a brick, not the brick: the
// socket cannot tell whether it is the same one. That is why it is stopped and left standing until
// a key is pressed.
constexpr const char* kBackInSameSocketLine =
    "nxt-drive: a brick is back in the same socket; it was stopped; press a key to drive it\n";

// Another brick, told apart by its last address byte; without a serial unless one is given.
emulated_brick::BrickDescription strangerAt(int deviceNumber, const std::string& portPath, std::uint8_t addressByte,
                                            const std::string& serial = "") {
  emulated_brick::BrickDescription description = brickAt(deviceNumber, portPath, serial);
  // The last byte alone makes the address a different one. With 0x09 the brick is
  // 00:16:53:00:00:09, as the listing test further down shows it.
  description.address[5] = addressByte;
  return description;
}

void plugInAnother(emulated_brick::EmulatedUsbBrick& brick) {
  std::string error;
  // ASSERT_TRUE can be used here because the function returns void. A failure leaves this helper,
  // not the test that called it.
  ASSERT_TRUE(brick.plugIn(error)) << error;
}

// Never claimed, never sent a telegram.
void expectUntouched(const emulated_brick::EmulatedUsbBrick& brick) {
  EXPECT_EQ(brick.claimCount(), 0);
  EXPECT_TRUE(brick.telegrams().empty());
  EXPECT_TRUE(brick.otherTelegrams().empty());
}

// Claimed once, asked GET DEVICE INFO once and let go; no motor command.
void expectAskedOnce(const emulated_brick::EmulatedUsbBrick& brick) {
  // Meant for the end of a run: while the program still waits for the reply it holds the
  // interface, and the last check would fail. The claim count of 1 also covers later looks, which
  // must not ask the same brick again.
  EXPECT_EQ(brick.claimCount(), 1);
  EXPECT_EQ(brick.otherTelegrams(), std::vector<Telegram>{kGetDeviceInfo});
  EXPECT_TRUE(brick.telegrams().empty());
  EXPECT_FALSE(brick.interfaceClaimed());
}

TEST_F(BrickWithoutSerial, LateAtTheOpenIsStillKnownByItsAddress) {
  // The delay is set before the program starts, so it already applies to the question at the open.
  // If the program gave up after one transfer, it would fall back to the socket and print the line
  // about that, and the comparison with the loss line alone would fail.
  brick.setReplyDelay(milliseconds(1500));  // past one transfer's time-out, within the identity's deadline
  driveThenLoseTheBrick("8", "4");
  EXPECT_EQ(program->errorOutput(), kLostLine) << "known by its address, not only by its socket";

  // The stranger is put into the lost brick's own socket, 1-1, with another address. Were the lost
  // brick known by its socket, this one would be taken for it and stopped. Known by its address,
  // it is asked, does not match, and is let go.
  emulated_brick::EmulatedUsbBrick stranger(strangerAt(5, "1-1", 0x09));
  plugInAnother(stranger);
  ASSERT_TRUE(stranger.waitForClaimCount(1, kPatience)) << "a brick without a serial that came is asked";
  ASSERT_TRUE(stranger.waitForRelease(kPatience)) << "its claim is released at its reply";
  program->type("\r");

  EXPECT_EQ(exitStatus(), 1) << "the stop could not reach the lost brick";
  expectAskedOnce(stranger);
  EXPECT_EQ(program->errorOutput().find("is back"), std::string::npos) << program->errorOutput();
}

// How a run ends after a brick came back in the socket of one known only by its socket.
struct AfterTheLine {
  const char* name;
  const char* driveKey;  // typed after the line, before the way out; or empty
  const char* keys;      // the way out, or empty for SIGTERM
  int exitStatus;
  // The pairs the brick in the socket must have received by the end of the run, starting with the
  // stop it gets on arrival.
  std::vector<Telegram> strangerGets;
};

class SilentBrickKnownOnlyByItsSocket : public ProgramWithUsbBrick, public testing::WithParamInterface<AfterTheLine> {
 protected:
  // Set in the constructor, before the program is started, so that the question at the open
  // already goes unanswered and the socket is all that is left to know the brick by.
  SilentBrickKnownOnlyByItsSocket() : ProgramWithUsbBrick(withoutSerial()) { brick.setAnswering(false); }
};

TEST_P(SilentBrickKnownOnlyByItsSocket, ABrickBackInItsSocketIsStoppedUntilAKey) {
  driveThenLoseTheBrick("8", "4");
  EXPECT_EQ(program->errorOutput(), std::string(kKnownOnlyBySocketLine) + kLostLine);

  emulated_brick::EmulatedUsbBrick stranger(strangerAt(5, "1-1", 0x09));
  plugInAnother(stranger);
  ASSERT_TRUE(program->waitForErrorOutput(kBackInSameSocketLine, kPatience)) << program->errorOutput();
  ASSERT_TRUE(stranger.waitForTelegrams(2, kPatience));
  // Checked before the next key is typed, while the arrival stop is the only thing sent. The 4
  // typed during the absence would have been {-30, 30}; sending it could set a strange vehicle
  // moving with nobody expecting it.
  EXPECT_EQ(stranger.telegrams(), usbFrames({{0, 0}})) << "the stop pair at once, not the 4 typed before the line";
  if (*GetParam().driveKey != '\0') {
    program->type(GetParam().driveKey);
    ASSERT_TRUE(stranger.waitForTelegrams(4, kPatience));
  }
  if (*GetParam().keys != '\0') {
    program->type(GetParam().keys);
  } else {
    program->sendSignal(SIGTERM);
  }

  // The stop reached a brick, so Enter ends with 0 here, although the brick that was lost never
  // came back. A signal still ends with 128 plus its number, for SIGTERM 143.
  EXPECT_EQ(exitStatus(), GetParam().exitStatus);
  EXPECT_EQ(stranger.telegrams(), GetParam().strangerGets);
  EXPECT_EQ(stranger.claimCount(), 1);
  EXPECT_TRUE(stranger.otherTelegrams().empty()) << "a brick in the socket is not asked who it is";
  EXPECT_EQ(program->errorOutput(), std::string(kKnownOnlyBySocketLine) + kLostLine + kBackInSameSocketLine);
}

// With the key, the brick gets the arrival stop, the 6 as {30, -30} and the stop of Enter. Without
// it there are two stop pairs, one on arrival and one for the way out: the first does not make the
// second needless.
INSTANTIATE_TEST_SUITE_P(
    WaysOn, SilentBrickKnownOnlyByItsSocket,
    testing::Values(AfterTheLine{"KeyThenEnter", "6", "\r", 0, usbFrames({{0, 0}, {30, -30}, {0, 0}})},
                    AfterTheLine{"Enter", "", "\r", 0, usbFrames({{0, 0}, {0, 0}})},
                    AfterTheLine{"SIGTERM", "", "", 128 + SIGTERM, usbFrames({{0, 0}, {0, 0}})}),
    [](const testing::TestParamInfo<AfterTheLine>& info) { return std::string(info.param.name); });

// Enter right after the lost brick is plugged in again, before the look once a second: the stop
// looks for it at once, by the same rules, and goes to it.
struct KnownBy {
  const char* name;
  emulated_brick::BrickDescription description;
  // Whether the brick replies when asked who it is. Without a serial and without a reply, the
  // socket is what remains to know it by.
  bool answering;
  std::string lines;  // on stderr
};

class EnterRightAfterAReplug : public ProgramWithUsbBrick, public testing::WithParamInterface<KnownBy> {
 protected:
  // The parameter is already set when the fixture is constructed, so it can shape the brick that
  // the base builds.
  EnterRightAfterAReplug() : ProgramWithUsbBrick(GetParam().description) { brick.setAnswering(GetParam().answering); }
};

// Nothing waits between the replug and Enter, so the stop itself has to find the brick. Status 0
// says that it was delivered. The log holds one stop pair, not two as when the return is noticed
// first and Enter comes later: here the stop owed on the return and the stop of Enter are the same
// pair.
TEST_P(EnterRightAfterAReplug, PutsTheStopOnTheBrickPluggedInAgainAndEndsZero) {
  driveThenLoseTheBrick("8", "");
  std::string error;
  ASSERT_TRUE(brick.replug(7, error)) << error;
  program->type("\r");

  EXPECT_EQ(exitStatus(), 0) << program->errorOutput();
  EXPECT_EQ(brick.telegrams(), usbFrames({{-30, -30}, {0, 0}}));
  EXPECT_EQ(program->errorOutput(), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Identities, EnterRightAfterAReplug,
    testing::Values(KnownBy{"Serial", {}, true, std::string(kLostLine) + kBackLine},
                    KnownBy{"Address", withoutSerial(), true, std::string(kLostLine) + kBackLine},
                    KnownBy{"SocketOnly", withoutSerial(), false,
                            std::string(kKnownOnlyBySocketLine) + kLostLine + kBackInSameSocketLine}),
    [](const testing::TestParamInfo<KnownBy>& info) { return std::string(info.param.name); });

TEST_F(BrickWithoutSerial, LookingForItTouchesNoOtherBrick) {
  startDriving();
  // Before the loss: another serial in sysfs, another serial only its descriptor gives, and a brick
  // without a serial that was there while the lost one still worked.
  emulated_brick::EmulatedUsbBrick withSerial(strangerAt(5, "1-2", 0x02, "001653000002"));
  emulated_brick::BrickDescription onlyInDescriptor = strangerAt(6, "1-3", 0x03, "001653000003");
  onlyInDescriptor.serialInSysfs = false;
  emulated_brick::EmulatedUsbBrick descriptorSerial(onlyInDescriptor);
  // These two are plugged in before the first key, and the waits that follow make sure that the
  // brick worked with them on the bus.
  plugInAnother(withSerial);
  plugInAnother(descriptorSerial);
  program->type("8");
  ASSERT_TRUE(brick.waitForTelegrams(2, kPatience));
  // A brick that was on the bus while the lost one still worked cannot be the lost one come back,
  // so there is no reason to ask it. The 4 is typed and waited for after this brick appears so
  // that the program has a moment at which it saw both.
  emulated_brick::EmulatedUsbBrick present(strangerAt(7, "1-4", 0x04));
  plugInAnother(present);
  program->type("4");
  ASSERT_TRUE(brick.waitForTelegrams(4, kPatience));  // the lost brick last worked with `present` there
  brick.unplug();
  // This key comes after the unplug and has nowhere to go. It must not be kept for later: the
  // final list of pairs has no {30, -30}.
  program->type("6");
  ASSERT_TRUE(program->waitForErrorOutput(kLostLine, kPatience)) << program->errorOutput();

  // During the absence: a brick without a serial is asked once; a later one shows a later look,
  // which asked the first no more.
  emulated_brick::EmulatedUsbBrick newcomer(strangerAt(8, "1-5", 0x05));
  plugInAnother(newcomer);
  ASSERT_TRUE(newcomer.waitForClaimCount(1, kPatience));
  emulated_brick::EmulatedUsbBrick later(strangerAt(9, "1-6", 0x06));
  plugInAnother(later);
  ASSERT_TRUE(later.waitForClaimCount(1, kPatience));
  // The question to the later brick has to be over before the lost one returns, so that what
  // follows is not mixed up with a look still under way.
  ASSERT_TRUE(later.waitForRelease(kPatience));
  ASSERT_TRUE(test_support::pollUntil([&] { return withSerial.sysfsSerialReads() >= 2; }, kPatience))
      << "the serial in sysfs compared at each look";

  std::string error;
  ASSERT_TRUE(brick.replug(10, error)) << error;
  ASSERT_TRUE(program->waitForErrorOutput(kBackLine, kPatience)) << program->errorOutput();
  ASSERT_TRUE(brick.waitForTelegrams(6, kPatience)) << "the brick back got no stop";
  program->type("\r");

  EXPECT_EQ(exitStatus(), 0);
  // The pairs for 8 and 4, the stop on the return, and the stop of Enter.
  EXPECT_EQ(brick.telegrams(), usbFrames({{-30, -30}, {-30, 30}, {0, 0}, {0, 0}}));
  // The three bricks the program could rule out without asking: two by a serial, one because it
  // was there before the loss. The two that came during the absence had to be asked, once each.
  for (const auto* untouched : {&withSerial, &descriptorSerial, &present}) {
    SCOPED_TRACE(untouched == &withSerial ? "serial in sysfs" : untouched == &present ? "there before" : "descriptor");
    expectUntouched(*untouched);
  }
  for (const auto* asked : {&newcomer, &later}) {
    SCOPED_TRACE(asked == &newcomer ? "newcomer" : "later");
    expectAskedOnce(*asked);
  }
}

// The brick that is asked keeps silent, so the look stays open until its deadline. Keys, lines and
// the return of the lost brick must all go on working around it.
TEST_F(BrickWithoutSerial, AStrangerThatDoesNotAnswerHoldsUpNoLine) {
  driveThenLoseTheBrick("8", "4");
  emulated_brick::EmulatedUsbBrick silent(strangerAt(5, "1-2", 0x09));
  silent.setAnswering(false);
  plugInAnother(silent);
  ASSERT_TRUE(silent.waitForClaimCount(1, kPatience));

  // Its claim is held until its reply or the look's deadline: each line comes while it is held.
  std::string lines = std::string(kStartMessage) + "Foward\nTurn Left\n";
  // The expected text grows with each key and is waited for whole. The claim is checked straight
  // after the line appears: if it is still held, the question was still open when the line was
  // printed. Both keys must therefore get through within one look.
  for (const auto& [key, line] : {std::pair{"6", "Turn Right\n"}, std::pair{"8", "Foward\n"}}) {
    SCOPED_TRACE(key);
    program->type(key);
    lines += line;
    ASSERT_TRUE(program->waitForTerminalOutput(lines, kPatience));
    EXPECT_TRUE(silent.interfaceClaimed()) << "the line waited for the look";
  }
  std::string error;
  ASSERT_TRUE(brick.replug(6, error)) << error;
  ASSERT_TRUE(brick.waitForTelegrams(4, kPatience)) << "the brick back got no stop";
  program->type("\r");

  EXPECT_EQ(exitStatus(), 0);
  // The 4, 6 and 8 typed during the absence printed their lines but sent nothing. What the brick
  // has is the first 8, the stop on its return and the stop of Enter.
  EXPECT_EQ(brick.telegrams(), usbFrames({{-30, -30}, {0, 0}, {0, 0}}));
  expectAskedOnce(silent);
}

// Here byte 3 is typed at the terminal, which turns it into SIGINT; this works because raw mode
// leaves the terminal's signal handling on for Ctrl-C. A signal stops the motors like Enter does
// but prints no Stop line, so the output ends with the 8's.
TEST_F(ProgramWithUsbBrick, CtrlCWhileDrivingStopsTheMotorsAndRestoresTheTerminal) {
  startDriving();
  program->type("8");
  ASSERT_TRUE(brick.waitForTelegrams(2, kPatience));
  program->type("\x03");

  EXPECT_EQ(exitStatus(), 128 + SIGINT);
  EXPECT_EQ(brick.telegrams(), usbFrames({{-30, -30}, {0, 0}}));
  EXPECT_EQ(brick.releaseCount(), 1);
  EXPECT_EQ(program->terminalOutput(), std::string(kStartMessage) + "Foward\n");
  EXPECT_EQ(program->errorOutput(), "");
  EXPECT_TRUE(sameSettings(program->terminalSettings(), program->initialTerminalSettings()));
}

TEST_F(ProgramWithUsbBrick, BrickOnUsbIsTakenWithoutAskingBluetooth) {
  test_support::MockedBluez bluez;
  if (!bluez.ready()) GTEST_SKIP() << "no mocked BlueZ: " << bluez.whyNotReady();
  bluez.addAdapter();
  bluez.addDevice("00:16:53:00:00:01", "NXT", 0x000804, true);
  plugIn();

  start(ProgramOnTerminal::Input::Pipe, bluez.busAddress());
  ASSERT_TRUE(brick.waitForClaim(kPatience)) << program->errorOutput();
  program->type("\r");
  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(brick.telegrams(), usbFrames({{0, 0}}));
  // GetManagedObjects is the call by which a client learns what BlueZ knows. No such call means
  // that Bluetooth was not consulted, although a paired brick was there to be found.
  EXPECT_EQ(bluez.callCount("GetManagedObjects", "/"), 0);
}

TEST_F(ProgramWithUsbBrick, PairedBluetoothBrickWithoutBluetoothInTheKernelIsAClearError) {
  test_support::MockedBluez bluez;
  if (!bluez.ready()) GTEST_SKIP() << "no mocked BlueZ: " << bluez.whyNotReady();
  bluez.addAdapter();
  bluez.addDevice("00:16:53:00:00:01", "NXT", 0x000804, true);

  start(ProgramOnTerminal::Input::Terminal, bluez.busAddress());
  EXPECT_EQ(exitStatus(), 1);
  EXPECT_EQ(program->terminalOutput(), kStartMessage);
  // These machines have no Bluetooth in the kernel; elsewhere the connect itself would fail.
  EXPECT_EQ(program->errorOutput(),
            "nxt-drive: cannot open the brick: this machine has no Bluetooth support "
            "(bluetooth: rfcomm socket: Address family not supported by protocol)\n");
  // A paired brick that BlueZ already knows is enough, so no discovery is started. The start line
  // on the terminal shows the same thing: the search succeeded and it was the open that failed.
  EXPECT_EQ(bluez.callCount("StartDiscovery"), 0);
}

// A link that does not keep up: the stop is never held back by keys typed before it.
class StopOnAStalledBrick : public ProgramWithUsbBrick, public testing::WithParamInterface<WayOut> {};

// The order on the wire is the port A frame of the 8, which was in flight, then the two frames of
// the stop. The 8's frame for port C and the five queued keys must not appear, since each would
// keep the vehicle moving after the driver asked for a stop.
TEST_P(StopOnAStalledBrick, IsTheNextPairAfterTheFrameInFlight) {
  startDriving();
  brick.setStalled(true);
  program->type("8");
  ASSERT_TRUE(brick.waitForTelegrams(1, kPatience));
  program->type("46464");  // queued behind the stalled frame
  // The lines prove that the program has read at least three of the queued keys before the stop is
  // given. Otherwise the stop might overtake keys that were still in the terminal, and the test
  // would show nothing about the program's own queue.
  ASSERT_TRUE(program->waitForTerminalOutput("Turn Left\nTurn Right\nTurn Left\n", kPatience));
  if (*GetParam().keys != '\0') {
    program->type(GetParam().keys);
  } else {
    program->sendSignal(SIGINT);
  }
  // The frame in flight is cancelled and the stop's first frame goes out at once.
  ASSERT_TRUE(brick.waitForTelegrams(2, kPatience));
  // Stalling is switched off before the held frame is let through, so that the frame after it does
  // not stall in its turn.
  brick.setStalled(false);
  brick.completeStalled();
  ASSERT_TRUE(brick.waitForTelegrams(3, kPatience));
  // The 5 stops the motors but does not end the program, so this case needs an Enter as well,
  // which adds a second stop pair to the expected frames.
  if (std::string(GetParam().keys) == "5") program->type("\r");

  EXPECT_EQ(exitStatus(), GetParam().exitStatus);
  std::vector<Telegram> expected = {test_support::usbFrame(test_support::kPortA, -30)};
  for (const Telegram& frame : usbFrames({{0, 0}})) expected.push_back(frame);
  if (std::string(GetParam().keys) == "5") {
    for (const Telegram& frame : usbFrames({{0, 0}})) expected.push_back(frame);
  }
  EXPECT_EQ(brick.telegrams(), expected);
  EXPECT_TRUE(sameSettings(program->terminalSettings(), program->initialTerminalSettings()));
}

INSTANTIATE_TEST_SUITE_P(Stops, StopOnAStalledBrick,
                         testing::Values(WayOut{"Five", "5", 0}, WayOut{"Enter", "\r", 0},
                                         WayOut{"SIGINT", "", 128 + SIGINT}),
                         [](const testing::TestParamInfo<WayOut>& info) { return std::string(info.param.name); });

// The stall is never lifted. Enter cancels the 8's frame for port A, and its frame for port C is
// dropped. The stop then tries port A, times out, and still tries port C, so that one motor's
// failure does not keep the other from being told to stop. Neither arrives, hence status 1 and the
// warning.
TEST_F(ProgramWithUsbBrick, StalledBrickEndsWithinTheStopsTimeOutSayingTheMotorsMayRun) {
  startDriving();
  brick.setStalled(true);
  program->type("8");
  ASSERT_TRUE(brick.waitForTelegrams(1, kPatience));
  program->type("\r");

  EXPECT_EQ(exitStatus(), 1);
  EXPECT_EQ(brick.telegrams(), (std::vector<Telegram>{test_support::usbFrame(test_support::kPortA, -30),
                                                      test_support::usbFrame(test_support::kPortA, 0),
                                                      test_support::usbFrame(test_support::kPortC, 0)}));
  EXPECT_EQ(program->errorOutput(),
            "nxt-drive: the stop did not reach the brick, its motors may still be running: the brick did not "
            "answer in time (usb: send: LIBUSB_ERROR_TIMEOUT)\n");
  EXPECT_TRUE(sameSettings(program->terminalSettings(), program->initialTerminalSettings()));
}

// While the first pair is under way, newer keys replace the one that is waiting, so the remaining
// eights are skipped and the 6 is the next pair to go out. A queue that sent a pair for each key
// would leave the vehicle driving on long after the key was let go.
TEST_F(ProgramWithUsbBrick, HeldKeyOnASlowBrickSendsFewerPairsThanKeysTheNewestLast) {
  startDriving();
  brick.setTransferDelay(milliseconds(20));
  program->type("8888888888886");  // key repeat, then a turn, all while the first pair is on its way
  ASSERT_TRUE(program->waitForTerminalOutput("Turn Right\n", kPatience));
  ASSERT_TRUE(brick.waitForTelegrams(4, kPatience));
  program->type("\r");

  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(brick.telegrams(), usbFrames({{-30, -30}, {30, -30}, {0, 0}}));
}

// The key loop and the link of the program, in this process, over real libusb, so that the
// keep-alive period can be short: key repeat on a slow brick must still let a keep-alive out.
using HeldKeyInProcess = ProgramWithUsbBrick;

TEST_F(HeldKeyInProcess, OnASlowBrickAKeepAliveGoesOutBetweenPairs) {
  plugIn();
  // A pair is two frames, so it takes about 40 ms, and the typist adds a key every 33 ms. There is
  // a newer pair waiting nearly all the time, which is the load under which a keep-alive could be
  // put off for ever.
  brick.setTransferDelay(milliseconds(20));
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  common::UniqueFd keysRead(ends[0]), keysWrite(ends[1]);
  // Declared before the typist and the emulation's thread, which write them.
  std::mutex mutex;
  std::vector<Telegram> wire;  // every telegram, in order
  std::atomic<bool> keepAliveBetweenPairs{false};
  // The observer takes the mutex because the telegrams arrive on another thread than the one that
  // reads the list at the end. The flag is atomic since the typist polls it without the mutex.
  brick.setTelegramObserver([&](const Telegram& t) {
    std::lock_guard<std::mutex> lock(mutex);
    wire.push_back(t);
    // A keep-alive, then a pair after it: enough to let go of the key.
    for (std::size_t i = 0; i + 2 < wire.size(); ++i) {
      // Telegram i is the keep-alive and i + 2 the port C frame of a motor command. A pair is sent
      // as A then C, so this matches once the whole pair after the keep-alive has gone out. The
      // later bytes are looked at only after the command byte fits, as a keep-alive has just two
      // bytes.
      if (wire[i].at(1) == 0x0D && wire[i + 2].at(1) == 0x04 && wire[i + 2].at(2) == test_support::kPortC) {
        keepAliveBetweenPairs = true;
      }
    }
  });
  std::thread typist([&] {
    // Key repeat, 30 keys a second, until the keep-alive got out or a failing test gives up.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!keepAliveBetweenPairs && std::chrono::steady_clock::now() < giveUp) {
      EXPECT_EQ(write(keysWrite.get(), "8", 1), 1);
      std::this_thread::sleep_for(milliseconds(33));
    }
    // Enter is written on both ways out of the loop, success and time-out. Without it the key loop
    // below would not return and the join would not be reached.
    EXPECT_EQ(write(keysWrite.get(), "\r", 1), 1);
  });
  fakes::RecordingConsole console;
  // The shortened period is the reason for running in this process: at 200 ms a keep-alive falls
  // due after about six keys.
  nxt_link::NxtLink link(nxt_link::realDeviceLibrary(), milliseconds(200));
  const int status = drive_console::runDriveConsole(
      link, [&] { return std::make_unique<fakes::PipeKeySource>(keysRead.get()); }, console);
  typist.join();
  // The observer refers to the mutex, the list and the flag on this stack, so it is taken off
  // before they go away; the brick belongs to the fixture and outlives them.
  brick.setTelegramObserver(nullptr);

  EXPECT_EQ(status, 0);
  EXPECT_TRUE(console.errors.empty()) << console.errors.front();
  EXPECT_TRUE(keepAliveBetweenPairs) << "no keep-alive in 20 s of a held key";
  std::lock_guard<std::mutex> lock(mutex);
  std::size_t keepAlives = 0;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    if (wire[i].at(1) != 0x0D) continue;
    ++keepAlives;
    EXPECT_EQ(wire[i], (Telegram{0x80, 0x0D})) << "a keep-alive asks for no reply";
    ASSERT_GT(i, 0u);
    // A pair goes out as A then C. A keep-alive that follows a port C frame stands between two
    // pairs, while one after a port A frame would delay the second motor and make the vehicle
    // swerve. The check above it rules out a keep-alive as the first telegram, which would have
    // nothing before it.
    EXPECT_EQ(wire[i - 1].at(2), test_support::kPortC) << "telegram " << i << ": a keep-alive inside a pair";
  }
  EXPECT_GE(keepAlives, 1u);
  EXPECT_EQ(wire.back(), test_support::usbFrame(test_support::kPortC, 0));
}

// The first frame meets the halt, the program clears it once and sends the frame again, so the
// pair for 8 arrives complete and in order. The empty stderr shows that a halt that can be cleared
// is not reported.
TEST_F(ProgramWithUsbBrick, HaltedEndpointIsClearedAndDrivingGoesOn) {
  startDriving();
  brick.haltOutEndpoint();
  program->type("8");
  ASSERT_TRUE(brick.waitForTelegrams(2, kPatience)) << program->errorOutput();
  program->type("4");
  ASSERT_TRUE(brick.waitForTelegrams(4, kPatience));
  program->type("\r");

  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(brick.clearHaltCount(), 1);
  EXPECT_EQ(brick.telegrams(), usbFrames({{-30, -30}, {-30, 30}, {0, 0}}));
  EXPECT_EQ(program->errorOutput(), "");
}

// The console and the signals never hold back the stop.
TEST_F(ProgramWithUsbBrick, SuspendedTerminalOutputDoesNotHoldBackTheFramesOrCtrlC) {
  startDriving();
  program->suspendOutput(true);  // Scroll Lock: every write to the terminal would wait
  program->type("4");
  ASSERT_TRUE(brick.waitForTelegrams(2, kPatience));
  program->type("5");
  ASSERT_TRUE(brick.waitForTelegrams(4, kPatience)) << "the line of the 4 held back the 5";
  program->type("\x03");

  // Three pairs went out with the terminal held up: the 4, the 5 and the stop of Ctrl-C. The count
  // of two lines in the message fits them, Turn Left and Stop, since a signal prints no line of
  // its own.
  EXPECT_EQ(exitStatus(), 128 + SIGINT);
  EXPECT_EQ(brick.telegrams(), usbFrames({{-30, 30}, {0, 0}, {0, 0}}));
  EXPECT_EQ(program->errorOutput(),
            "nxt-drive: 2 lines of output could not be written (stdout: the terminal did not take them in time: its "
            "output was held up, as by Scroll Lock)\n");
  program->suspendOutput(false);
  EXPECT_TRUE(sameSettings(program->terminalSettings(), program->initialTerminalSettings()));
}

// The last line says what kept the output from being written.
TEST_F(ProgramWithUsbBrick, LostOutputSaysWhatRefusedIt) {
  struct Case {
    const char* name;
    ProgramOnTerminal::Options::Output stdoutTo;
    const char* line;
  };
  const Case cases[] = {
      {"a pipe its reader closed", ProgramOnTerminal::Options::Output::ClosedPipe,
       "nxt-drive: 1 line of output could not be written (stdout: the pipe was closed by its reader: Broken pipe)\n"},
      {"a full disk", ProgramOnTerminal::Options::Output::FullDisk,
       "nxt-drive: 1 line of output could not be written (stdout: the disk is full: No space left on device)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // --version prints one line and ends, so this needs no brick, and the one line that gets lost
    // is the one counted in the message. The status is 1 although the option itself was valid: the
    // caller did not get what was asked for.
    ProgramOnTerminal::Options options{ProgramOnTerminal::Input::Pipe, {}, false, false, {"--version"}};
    options.stdoutTo = c.stdoutTo;
    program = std::make_unique<ProgramOnTerminal>(NXT_DRIVE_PATH, std::vector<std::string>{}, options);
    ASSERT_TRUE(program->started());
    EXPECT_EQ(exitStatus(), 1) << "the version was not written";
    EXPECT_EQ(program->errorOutput(), c.line);
  }
}

TEST_F(ProgramWithUsbBrick, FullStderrNobodyReadsDoesNotHoldBackTheStop) {
  plugIn();
  // With a halt that cannot be cleared, the program's clear requests have no effect, so the frames
  // keep failing and each failure wants to write to a stderr that has no room.
  brick.haltOutEndpoint(/*clearable=*/false);  // every frame fails: one error line a pair
  ProgramOnTerminal::Options options;
  options.stderrFull = true;
  program = std::make_unique<ProgramOnTerminal>(
      NXT_DRIVE_PATH, std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent"}, options);
  ASSERT_TRUE(brick.waitForClaim(kPatience));
  // The options differ from the fixture's usual start, so the test waits for readiness itself: the
  // claim shows the brick is open, and echo off shows that the program has taken the terminal
  // over.
  ASSERT_TRUE(program->waitForTerminalSettings([](const termios& t) { return (t.c_lflag & ECHO) == 0; }, kPatience));
  program->type("8");  // fails, and its error line finds no room on stderr
  // Four clear requests show that the program went on trying instead of sitting in a blocked
  // write. Then the halt is lifted from the brick's side, so the 5 can arrive; the 8 left nothing
  // on the wire, and the log starts with its stop pair.
  ASSERT_TRUE(test_support::pollUntil([&] { return brick.clearHaltCount() >= 4; }, kPatience));
  brick.clearHaltNow();
  program->type("5");
  ASSERT_TRUE(brick.waitForTelegrams(2, kPatience)) << "the error line held back the 5";
  program->sendSignal(SIGTERM);

  EXPECT_EQ(exitStatus(), 128 + SIGTERM);
  EXPECT_EQ(brick.telegrams(), usbFrames({{0, 0}, {0, 0}}));
  EXPECT_TRUE(sameSettings(program->terminalSettings(), program->initialTerminalSettings()));
}

TEST_F(ProgramWithUsbBrick, SuspendStopsTheMotorsAndGivesTheTerminalBackUntilFg) {
  plugIn();
  ProgramOnTerminal::Options options;
  options.underJobControl = true;
  program = std::make_unique<ProgramOnTerminal>(
      NXT_DRIVE_PATH, std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent"}, options);
  ASSERT_TRUE(program->started());
  ASSERT_TRUE(brick.waitForClaim(kPatience));
  // Echo off is the sign of raw mode. It is waited for twice, before the first key and again after
  // the program is brought back to the foreground.
  const auto raw = [](const termios& t) { return (t.c_lflag & ECHO) == 0; };
  ASSERT_TRUE(program->waitForTerminalSettings(raw, kPatience));
  program->type("8");
  ASSERT_TRUE(brick.waitForTelegrams(2, kPatience));

  // Ctrl-Z typed at this terminal is a plain unlisted key while the program drives, so the suspend
  // has to come as a signal.
  program->sendSignal(SIGTSTP);  // kill -TSTP, as from another terminal
  ASSERT_TRUE(program->waitForSuspended(kPatience)) << "the program did not stop";
  EXPECT_EQ(brick.telegrams(), usbFrames({{-30, -30}, {0, 0}})) << "the stop comes before the suspend";
  EXPECT_TRUE(sameSettings(program->terminalSettings(), program->initialTerminalSettings()))
      << "the terminal is the shell's while the program is suspended";

  program->resumeInForeground();
  ASSERT_TRUE(program->waitForTerminalSettings(raw, kPatience)) << "raw mode did not come back after fg";
  // Still the two pairs from before the suspend. Re-sending the 8 on the return would set the
  // vehicle off without anyone pressing a key.
  EXPECT_EQ(brick.telegrams().size(), 4u) << "the vehicle stays stopped until the next key";
  program->type("6");
  ASSERT_TRUE(brick.waitForTelegrams(6, kPatience));
  program->type("\r");

  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(brick.telegrams(), usbFrames({{-30, -30}, {0, 0}, {30, -30}, {0, 0}}));
  EXPECT_TRUE(sameSettings(program->terminalSettings(), program->initialTerminalSettings()));
}

// The terminal goes away, so its settings are not compared here as they are for the other signals.
// The stop still has to reach the brick, which does not depend on the terminal.
TEST_F(ProgramWithUsbBrick, RealHangUpStopsTheMotorsAndEnds129) {
  startDriving();
  program->type("8");
  ASSERT_TRUE(brick.waitForTelegrams(2, kPatience));
  program->hangUp();

  EXPECT_EQ(exitStatus(), 128 + SIGHUP);
  EXPECT_EQ(program->killedBy(), SIGHUP) << "a hang-up seen as the end of input dies by SIGHUP";
  EXPECT_EQ(brick.telegrams(), usbFrames({{-30, -30}, {0, 0}}));
}

// The first read already finds the end of input. The program still opens the brick and sends one
// stop pair before it ends, and treats this as a normal end, not as an error.
TEST_F(ProgramWithUsbBrick, ClosedStdinIsNoKeyboardTheEndOfInputStopsAndEndsZero) {
  plugIn();
  start(ProgramOnTerminal::Input::Closed);
  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(brick.telegrams(), usbFrames({{0, 0}}));
  EXPECT_EQ(program->errorOutput(), "");
}

TEST_F(ProgramWithUsbBrick, SystemBusThatAcceptsAndNeverAnswersIsNoBrickNotAWait) {
  // A socket that takes connections (the kernel's backlog does) and never says a word.
  char directory[] = "/tmp/nxt-drive-bus-XXXXXX";
  // mkdtemp replaces the X characters in place, which is why the name is an array and not a
  // pointer to a literal. The full path is 29 characters long and so fits the socket address,
  // whose size snprintf keeps to.
  ASSERT_NE(mkdtemp(directory), nullptr);
  const std::string path = std::string(directory) + "/bus";
  common::UniqueFd silent(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Listening is enough for a connect to succeed; accept is never called. The program gets a
  // connection and then no answer, so it has to give up by a time limit of its own.
  ASSERT_EQ(listen(silent.get(), 8), 0);

  start(ProgramOnTerminal::Input::Terminal, "unix:path=" + path);
  EXPECT_EQ(exitStatus(), 1) << "still waiting for the bus";
  EXPECT_EQ(program->errorOutput().rfind("nxt-drive: no brick found", 0), 0u) << program->errorOutput();
  // The socket file goes first, because rmdir removes only an empty directory.
  unlink(path.c_str());
  rmdir(directory);
}

// The command line.
class WithArguments : public ProgramWithUsbBrick {
 protected:
  void run(const std::vector<std::string>& arguments, const std::string& systemBus = "unix:path=/nonexistent") {
    // Input is a pipe, so keys written early stay there until the program reads them. The default
    // bus address points at a path that does not exist, which keeps Bluetooth out of the runs that
    // do not ask for it.
    start(ProgramOnTerminal::Input::Pipe, systemBus, {}, arguments);
  }
  // Not opened, not claimed, nothing sent.
  void expectUntouched(emulated_brick::EmulatedUsbBrick& b) {
    // Within this fixture the member hides the free function of the same name. It looks at what a
    // finished run leaves behind: an interface claimed and let go again would show as a release.
    EXPECT_EQ(b.releaseCount(), 0);
    EXPECT_FALSE(b.interfaceClaimed());
    EXPECT_TRUE(b.telegrams().empty());
  }
};

TEST_F(WithArguments, HelpVersionAndBadCommandLinesLeaveTheBrickAlone) {
  plugIn();
  struct Case {
    std::vector<std::string> arguments;
    int exitStatus;
    const char* stdoutHas;  // or stderr's one line, for a bad command line
  };
  // Some rows give the whole message and some just the part that quotes the refused value, as the
  // wording around it is already covered by the row before them. The empty --motors value is a
  // value, and is refused as one, unlike the option with nothing after it.
  const Case cases[] = {
      {{"--help"}, 0, "Usage: nxt-drive [--brick WHICH] [--power N]"},
      {{"--version"}, 0, "nxt-drive " NXT_DRIVE_EXPECTED_VERSION "\n"},
      {{"--bogus"}, 2, "nxt-drive: unknown option '--bogus'; see 'nxt-drive --help'\n"},
      {{"stray"}, 2, "nxt-drive: unexpected argument 'stray'; see 'nxt-drive --help'\n"},
      {{"--brick"}, 2, "nxt-drive: option '--brick' needs a value; see 'nxt-drive --help'\n"},
      {{"--power", "0"}, 2, "nxt-drive: --power wants a whole number from 1 to 100, not '0'; see 'nxt-drive --help'\n"},
      {{"--power", "101"}, 2, "not '101'"},
      {{"--power", "abc"}, 2, "not 'abc'"},
      {{"--power=12x"}, 2, "not '12x'"},
      {{"--motors", "B"}, 2,
       "nxt-drive: --motors wants two different letters of A, B and C, such as BC, not 'B'; see 'nxt-drive --help'\n"},
      {{"--motors", "ABC"}, 2, "not 'ABC'"},
      {{"--motors", "AD"}, 2, "not 'AD'"},
      {{"--motors", "AA"}, 2, "not 'AA'"},
      {{"--motors", ""}, 2, "such as BC, not ''"},
      {{"--motors"}, 2, "nxt-drive: option '--motors' needs a value; see 'nxt-drive --help'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    run(c.arguments);
    EXPECT_EQ(exitStatus(), c.exitStatus);
    // The status decides which stream is looked at: help and version go to stdout with 0, a bad
    // command line to stderr with 2. For the latter the newline count makes sure that it is one
    // line and not a usage text.
    const std::string output = c.exitStatus == 0 ? program->terminalOutput() : program->errorOutput();
    EXPECT_NE(output.find(c.stdoutHas), std::string::npos) << output;
    if (c.exitStatus == 2) {
      EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
    }
    expectUntouched(brick);
  }
}

TEST_F(WithArguments, HelpGivesTheExitStatuses) {
  run({"--help"});
  EXPECT_EQ(exitStatus(), 0);
  const std::string help = program->terminalOutput();
  // The spaces around each entry make it match a row of the table and not a digit somewhere in the
  // text.
  for (const char* row : {"  0  ", "  1  ", "  2  ", "  128+N  "}) EXPECT_NE(help.find(row), std::string::npos) << row;
}

// The voltage is cut to two decimals, so 7352 mV is shown as 7.35 V. Name and voltage have to be
// asked from the brick, which the log keeps apart from motor commands; listing must not move or
// stop a vehicle.
TEST_F(WithArguments, ListShowsTheBrickWithNameAndVoltageAndSendsNoMotorCommand) {
  plugIn();
  brick.setBatteryMillivolts(7352);
  run({"--list"});
  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(program->terminalOutput(), "usb 1-1  NXT  7.35 V  serial 001653000001\n");
  EXPECT_TRUE(brick.telegrams().empty()) << "a motor command was sent";
}

TEST_F(WithArguments, ListWithNoBrickSaysSoAndEndsOne) {
  run({"--list"});
  EXPECT_EQ(exitStatus(), 1);
  EXPECT_EQ(program->terminalOutput(), "");
  EXPECT_EQ(program->errorOutput().rfind("nxt-drive: no brick found", 0), 0u) << program->errorOutput();
}

TEST_F(WithArguments, ListOverBluetoothShowsAKnownPairedBrickWithItsAddress) {
  test_support::MockedBluez bluez;
  if (!bluez.ready()) GTEST_SKIP() << "no mocked BlueZ: " << bluez.whyNotReady();
  bluez.addAdapter();
  bluez.addDevice("00:16:53:0A:0B:0C", "Rover", 0x000804, true);
  run({"--list"}, bluez.busAddress());
  // --list also waits the whole discovery, 5 s, for bricks BlueZ does not know yet.
  EXPECT_EQ(program->waitForExit(std::chrono::seconds(20)), std::optional<int>(0));
  EXPECT_EQ(program->terminalOutput(), "bluetooth 00:16:53:0A:0B:0C  Rover  paired\n");
}

class TwoBricks : public WithArguments {
 protected:
  // The two bricks differ in socket, serial and name: 1-1 is called NXT and 1-2 Rover. Tests that
  // need two bricks with one name swap the second for another.
  void SetUp() override {
    plugIn();
    plugInOther(brickAt(3, "1-2", "001653000002", "Rover"));
  }
  // The other brick goes; this one takes its place.
  void plugInOther(emulated_brick::BrickDescription description) {
    // The old brick is destroyed before the new one is built. A plain assignment would build the
    // new one first, and for a moment both would exist.
    other.reset();
    other = std::make_unique<emulated_brick::EmulatedUsbBrick>(std::move(description));
    std::string error;
    ASSERT_TRUE(other->plugIn(error)) << error;
  }
  std::unique_ptr<emulated_brick::EmulatedUsbBrick> other;
};

TEST_F(TwoBricks, NoBrickNamedDrivesTheFirstAndSaysWhichAndHowToChoose) {
  run({});
  // The notice is a single line, so its newline shows that the choice was made and reported before
  // Enter is typed.
  ASSERT_TRUE(program->waitForErrorOutput("\n", kPatience));
  program->type("\r");
  EXPECT_EQ(exitStatus(), 0);
  // The search takes the first brick libusb lists (here the one plugged in last): the line says which.
  EXPECT_EQ(program->errorOutput(),
            "nxt-drive: 2 bricks found (usb 1-1, usb 1-2): driving the one at usb 1-2; to drive another, name it "
            "with --brick (nxt-drive --list shows them)\n");
  EXPECT_EQ(other->telegrams(), usbFrames({{0, 0}}));
  EXPECT_TRUE(brick.telegrams().empty());
}

TEST_F(TwoBricks, BrickByNameDrivesThatOneAndTheOtherGetsNothing) {
  run({"--brick", "Rover"});
  ASSERT_TRUE(other->waitForClaim(kPatience)) << program->errorOutput();
  program->type("8\r");
  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(other->telegrams(), usbFrames({{-30, -30}, {0, 0}}));
  EXPECT_TRUE(brick.telegrams().empty());
}

// Without --brick the program would take the one at 1-2, so driving the one at 1-1 shows that the
// value was followed. The log runs over both rounds, hence two stop pairs at the end, one for the
// serial and one for the port path.
TEST_F(TwoBricks, BrickBySerialOrPortPathDrivesThatOne) {
  for (const char* which : {"001653000001", "1-1"}) {
    SCOPED_TRACE(which);
    run({"--brick", which});
    ASSERT_TRUE(brick.waitForClaim(kPatience)) << program->errorOutput();
    program->type("\r");
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_TRUE(other->telegrams().empty());
  }
  EXPECT_EQ(brick.telegrams(), usbFrames({{0, 0}, {0, 0}}));
}

// Both bricks are called NXT after the swap, so that name fits two and the program must not pick
// one for the user. A null line marks this case, whose message lists the candidates. The status is
// 1 and neither brick gets so much as a stop.
TEST_F(TwoBricks, BrickThatMatchesNoneOrSeveralIsAClearErrorAndDrivesNone) {
  struct Case {
    const char* which;
    const char* line;
  };
  const Case cases[] = {
      {"Other", "nxt-drive: no brick matches 'Other' (bricks seen: usb 1-1  NXT  7.40 V  serial 001653000001, "
                "usb 1-3  NXT  7.40 V  serial 001653000003)\n"},
      {"NXT", nullptr},
  };
  plugInOther(brickAt(4, "1-3", "001653000003"));  // a second brick named NXT, in another socket
  for (const Case& c : cases) {
    SCOPED_TRACE(c.which);
    run({"--brick", c.which});
    EXPECT_EQ(exitStatus(), 1);
    if (c.line != nullptr) {
      EXPECT_EQ(program->errorOutput(), c.line);
    } else {
      EXPECT_EQ(program->errorOutput(),
                "nxt-drive: several bricks match 'NXT': usb 1-1  NXT  7.40 V  serial 001653000001, usb 1-3  NXT  "
                "7.40 V  serial 001653000003; choose one by its serial, port path or address\n");
    }
    EXPECT_TRUE(brick.telegrams().empty());
    EXPECT_TRUE(other->telegrams().empty());
  }
}

// Both bricks match the name, yet this is not the error for several matches: the first cannot be
// claimed, so one usable match is left and is driven.
TEST_F(TwoBricks, BrickHeldByAnotherProgramIsSkippedForAnotherMatch) {
  brick.setClaimError(EBUSY);
  plugInOther(brickAt(4, "1-3", "001653000003"));
  run({"--brick", "NXT"});
  ASSERT_TRUE(other->waitForClaim(kPatience)) << program->errorOutput();
  program->type("\r");
  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(other->telegrams(), usbFrames({{0, 0}}));
}

TEST_F(WithArguments, ListWithLateRepliesShowsEachFieldOrNone) {
  emulated_brick::BrickDescription rover = strangerAt(3, "1-2", 0x09);
  rover.name = "ROVER1";
  emulated_brick::BrickDescription dozer = strangerAt(4, "1-3", 0x0A, "001653000002");
  dozer.name = "Dozer";
  emulated_brick::EmulatedUsbBrick withoutSerial(rover);
  emulated_brick::EmulatedUsbBrick withSerial(dozer);
  plugInAnother(withoutSerial);
  plugInAnother(withSerial);
  withSerial.setReplyDelay(milliseconds(1200));  // past one transfer's time-out, within the deadline
  struct Case {
    int replyDelayMs;
    const char* listed;
  };
  // Too late for the deadline first: those replies then come while the next requests wait.
  const Case cases[] = {
      {3500, "usb 1-2  known only by its socket\nusb 1-3  Dozer  7.40 V  serial 001653000002\n"},
      {1200, "usb 1-2  ROVER1  7.40 V  address 00:16:53:00:00:09\nusb 1-3  Dozer  7.40 V  serial 001653000002\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.replyDelayMs);
    // A name and a voltage are asked for one after the other. At 3500 ms both replies miss their 3
    // s deadline, and the brick is listed by its socket alone. At 1200 ms both come in time. A
    // reply that belongs to an earlier question must not be taken as the answer to the next one,
    // which the order of the cases puts to the test.
    withoutSerial.setReplyDelay(milliseconds(c.replyDelayMs));
    run({"--list"});
    EXPECT_EQ(program->waitForExit(std::chrono::seconds(30)), std::optional<int>(0));
    EXPECT_EQ(program->terminalOutput(), c.listed);
  }
  // Choosing by name needs the name, which still takes 1200 ms to come. Enter is written at once
  // and waits in the pipe until the program reads its keys.
  run({"--brick", "ROVER1"});
  program->type("\r");
  EXPECT_EQ(program->waitForExit(std::chrono::seconds(30)), std::optional<int>(0)) << program->errorOutput();
  EXPECT_EQ(withoutSerial.telegrams(), usbFrames({{0, 0}}));
  EXPECT_TRUE(withSerial.telegrams().empty());
}

// The option changes the size and leaves the directions to the key table: 4 is {-30, 30} by
// default and {-50, 50} here, and a stop stays {0, 0}.
TEST_F(WithArguments, PowerSetsTheMagnitudeWithTheKeyTablesSigns) {
  plugIn();
  run({"--power", "50"});
  ASSERT_TRUE(brick.waitForClaim(kPatience)) << program->errorOutput();
  program->type("8");
  ASSERT_TRUE(brick.waitForTelegrams(2, kPatience));
  program->type("4");
  ASSERT_TRUE(brick.waitForTelegrams(4, kPatience));
  program->type("6\r");
  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(brick.telegrams(), usbFrames({{-50, -50}, {-50, 50}, {50, -50}, {0, 0}}));
}

// The 8 fails on the halted endpoint and would be sent again after the clear. By then the 4 and
// the 5 have come, and a stop overrides both the retry and the older key. The lines for the 8 and
// the 4 are printed all the same, so the terminal shows four lines for two pairs.
TEST_F(ProgramWithUsbBrick, StopTypedWhileAHaltIsClearedIsTheFirstFrameAfterIt) {
  startDriving();
  brick.haltOutEndpoint();
  brick.setClearHaltDelay(milliseconds(300));  // the kernel may take seconds
  program->type("8");
  ASSERT_TRUE(test_support::pollUntil([&] { return brick.clearHaltCount() == 1; }, kPatience));
  program->type("45");  // while the program waits for the clear
  ASSERT_TRUE(brick.waitForTelegrams(2, kPatience));
  program->type("\r");

  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(brick.telegrams(), usbFrames({{0, 0}, {0, 0}})) << "8's retry or 4's pair went before the stop";
  EXPECT_EQ(program->terminalOutput(), std::string(kStartMessage) + "Foward\nTurn Left\nStop\nStop\n");
}

class TerminationSignal : public ProgramWithUsbBrick, public testing::WithParamInterface<int> {};

// The program stops the motors, releases the interface and gives the terminal back, and then dies
// by the very signal it caught. A parent can thus tell a kill from a normal end, and the status
// reads as in a shell: 143 for SIGTERM.
TEST_P(TerminationSignal, StopsTheMotorsAndEndsWith128PlusItsNumber) {
  startDriving();
  program->type("6");
  ASSERT_TRUE(brick.waitForTelegrams(2, kPatience));
  program->sendSignal(GetParam());

  EXPECT_EQ(exitStatus(), 128 + GetParam());
  EXPECT_EQ(program->killedBy(), GetParam()) << "it dies by the signal, as shells and loops expect";
  EXPECT_EQ(brick.telegrams(), usbFrames({{30, -30}, {0, 0}}));
  EXPECT_EQ(brick.releaseCount(), 1);
  EXPECT_EQ(program->terminalOutput(), std::string(kStartMessage) + "Turn Right\n");
  EXPECT_TRUE(sameSettings(program->terminalSettings(), program->initialTerminalSettings()));
}

TEST_F(ProgramWithUsbBrick, SigtermBlockedInTheInheritedMaskStillStopsIt) {
  plugIn();
  // A blocked signal mask is inherited by a started program. One that did not unblock SIGTERM
  // would leave it pending and keep driving.
  start(ProgramOnTerminal::Input::Terminal, "unix:path=/nonexistent", {SIGTERM});
  ASSERT_TRUE(brick.waitForClaim(kPatience)) << program->errorOutput();
  ASSERT_TRUE(program->waitForTerminalSettings([](const termios& t) { return (t.c_lflag & ECHO) == 0; }, kPatience));
  program->type("8");
  ASSERT_TRUE(brick.waitForTelegrams(2, kPatience));
  program->sendSignal(SIGTERM);

  EXPECT_EQ(exitStatus(), 128 + SIGTERM);
  EXPECT_EQ(brick.telegrams(), usbFrames({{-30, -30}, {0, 0}}));
  EXPECT_TRUE(sameSettings(program->terminalSettings(), program->initialTerminalSettings()));
}

// The names given to the cases are the short forms without SIG, such as TERM, which fit the
// letters and digits a test name may have.
INSTANTIATE_TEST_SUITE_P(Signals, TerminationSignal, testing::Values(SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM),
                         [](const testing::TestParamInfo<int>& info) { return std::string(sigabbrev_np(info.param)); });

TEST_F(ProgramWithUsbBrick, EndOfPipedInputStopsTheMotorsAndEndsZero) {
  startDriving(ProgramOnTerminal::Input::Pipe);
  program->type("6");
  ASSERT_TRUE(brick.waitForTelegrams(2, kPatience));
  // Closing the writing end is the end of input for the program. It stops the motors as Enter does
  // and ends with 0, but no key was pressed, so no Stop line is printed.
  program->closeInput();

  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(brick.telegrams(), usbFrames({{30, -30}, {0, 0}}));
  EXPECT_EQ(program->terminalOutput(), std::string(kStartMessage) + "Turn Right\n");
  EXPECT_EQ(brick.releaseCount(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  // The emulation is set up before any test can build a brick, and gets the arguments before
  // InitGoogleTest takes its own flags out of them.
  emulated_brick::runUnderUsbEmulation(argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

namespace {

using namespace end_to_end;

// A brick that answers every IN read at once with a stray reply: the reads are paced, at most one
// each 10 ms while a reply is awaited, so it costs no core. (Without pacing, thousands a second.)
constexpr int kStrayReadsAtMost(int identityReads) { return identityReads * (3000 / 10) + 10; }

class FloodingStrangerAtTheOpen : public ProgramWithUsbBrick {
 protected:
  FloodingStrangerAtTheOpen() : ProgramWithUsbBrick(withoutSerial()) {
    brick.setAnswering(false);
    brick.setFloodingStrayReplies(true);
  }
};

TEST_F(FloodingStrangerAtTheOpen, ItsStrayRepliesArePacedWhileItIsAskedWhoItIs) {
  startDriving();
  program->type("\r");
  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(program->errorOutput(), kKnownOnlyBySocketLine) << "no reply of its own came";
  // More than one read proves that the stray replies were really met and passed over. The upper
  // bound is one question of 3 s at a read each 10 ms, 300, and 10 to spare: 310.
  EXPECT_GT(brick.inReads(), 1);
  EXPECT_LE(brick.inReads(), kStrayReadsAtMost(1));
}

TEST_F(BrickWithoutSerial, AFloodingStrangerAskedWhileTheBrickIsAwayIsReadAtAPace) {
  driveThenLoseTheBrick("8", "4");
  emulated_brick::EmulatedUsbBrick flooding(strangerAt(5, "1-2", 0x09));
  flooding.setAnswering(false);
  flooding.setFloodingStrayReplies(true);
  plugInAnother(flooding);
  ASSERT_TRUE(flooding.waitForClaimCount(1, kPatience));
  ASSERT_TRUE(flooding.waitForRelease(kPatience)) << "asked until the identity's deadline";
  EXPECT_GT(flooding.inReads(), 1);
  EXPECT_LE(flooding.inReads(), kStrayReadsAtMost(1));
  program->type("\r");
  // The brick that was lost is still away, so the stop could not be delivered.
  EXPECT_EQ(exitStatus(), 1);
}

TEST_F(WithArguments, ListReadsAFloodingBrickAtAPace) {
  emulated_brick::EmulatedUsbBrick flooding(strangerAt(3, "1-2", 0x09));
  flooding.setAnswering(false);
  flooding.setFloodingStrayReplies(true);
  plugInAnother(flooding);
  run({"--list"});
  EXPECT_EQ(program->waitForExit(std::chrono::seconds(30)), std::optional<int>(0)) << "6 s of reads, then the list";
  EXPECT_EQ(program->terminalOutput(), "usb 1-2  known only by its socket\n");
  EXPECT_GT(flooding.inReads(), 1);
  // Two questions are put to this brick and both run into their deadline, so the bound is 2 * 300
  // + 10 = 610 reads. The brick is listed all the same, by its socket.
  EXPECT_LE(flooding.inReads(), kStrayReadsAtMost(2)) << "its name, then its battery, each read for 3 s";
}

std::size_t linesWith(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // The search goes on one character after each match. The parts looked for stand at most once in
  // a line, so the count is a count of lines; for a newline it is the number of complete lines.
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The stop looks for the brick at most every 100 ms during its second, about 10 times, and then
// once a second. Three seconds of looking make about 12 connects, so 15 leaves a little room and
// still catches a loop without a pause.
constexpr int kMostConnects = 15;

class EndingWithAFlappingBrick : public ProgramWithUsbBrick, public testing::WithParamInterface<WayOut> {};

// Every look of the stop's second finds the brick and loses it again at once: the stop's second
// still ends, and the program with it, saying that the stop did not reach the brick.
TEST_P(EndingWithAFlappingBrick, EndsAfterTheStopsSecondWithTheLostStopLine) {
  startDriving();
  program->type("8");
  ASSERT_TRUE(brick.waitForTelegrams(2, kPatience));
  {
    test_support::FlappingBrick flapping(brick);
    ASSERT_TRUE(program->waitForErrorOutput(kBackLine, kPatience)) << program->errorOutput();
    // Two frames for the 8 and one of the stop: the brick goes away again before the pair is
    // complete.
    ASSERT_TRUE(brick.waitForTelegrams(3, kPatience)) << "the brick back got no stop";
    if (*GetParam().keys != '\0') {
      program->type(GetParam().keys);
    } else {
      // The signal is worked out from the expected status: 130 gives 2, which is SIGINT, and 143
      // gives SIGTERM.
      program->sendSignal(GetParam().exitStatus - 128);
    }
    EXPECT_EQ(exitStatus(), GetParam().exitStatus);
  }
  const std::string errors = program->errorOutput();
  EXPECT_LE(brick.claimCount(), kMostConnects) << errors;
  // At most lost, back, lost. A brick that comes and goes many times must not fill the terminal
  // with a line for each time.
  EXPECT_LE(linesWith(errors, "nxt-drive: lost the brick") + linesWith(errors, "is back"), 3u) << errors;
  EXPECT_EQ(errors.rfind(kLostLine, 0), 0u) << errors;
  // Its cause is the unplug, seen as the device gone or as a failed transfer, by where the frame
  // met it.
  EXPECT_NE(errors.find("\nnxt-drive: the stop did not reach the brick, its motors may still be running: "),
            std::string::npos)
      << errors;
  EXPECT_LE(linesWith(errors, "came and went"), 1u) << errors;
  // Each line must be of a known kind: the losses, the returns, the summary if there is one, and
  // the single line about the lost stop. A line of another kind would make the total too large.
  EXPECT_EQ(linesWith(errors, "\n"), linesWith(errors, "nxt-drive: lost the brick") + linesWith(errors, "is back") +
                                         linesWith(errors, "came and went") + 1)
      << errors;
  const std::vector<Telegram> frames = brick.telegrams();
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(std::vector<Telegram>(frames.begin(), frames.begin() + 2), usbFrames({{-30, -30}}));
  // After the 8 there may be several tries at the stop, but each got no further than its port A
  // frame, so the rest of the log is that one frame repeated. Nothing that drives may be among
  // them.
  for (std::size_t i = 2; i < frames.size(); ++i) EXPECT_EQ(frames[i], usbFrames({{0, 0}})[0]) << "frame " << i;
  EXPECT_TRUE(sameSettings(program->terminalSettings(), program->initialTerminalSettings()));
}

INSTANTIATE_TEST_SUITE_P(WaysOut, EndingWithAFlappingBrick,
                         testing::Values(WayOut{"Enter", "\r", 1}, WayOut{"SIGINT", "", 128 + SIGINT},
                                         WayOut{"SIGTERM", "", 128 + SIGTERM}),
                         [](const testing::TestParamInfo<WayOut>& info) { return std::string(info.param.name); });

TEST_F(ProgramWithUsbBrick, AStopWithAFlappingBrickLooksForItWithinItsSecondThenOnceASecond) {
  startDriving();
  program->type("8");
  ASSERT_TRUE(brick.waitForTelegrams(2, kPatience));
  test_support::FlappingBrick flapping(brick);
  ASSERT_TRUE(program->waitForErrorOutput(kBackLine, kPatience)) << program->errorOutput();
  // The flapping has already caused connects before the 5 is typed, so the limit is applied to
  // those that come after this mark.
  const int claimsBefore = brick.claimCount();
  program->type("5");
  ASSERT_TRUE(program->waitForTerminalOutput("Stop\n", kPatience));
  // Three seconds of looking: the stop's second, every 100 ms at most, then once a second.
  EXPECT_FALSE(test_support::pollUntil([&] { return brick.claimCount() - claimsBefore > kMostConnects; },
                                       milliseconds(3000)))
      << brick.claimCount() - claimsBefore << " connects";
  program->sendSignal(SIGTERM);
  EXPECT_EQ(exitStatus(), 128 + SIGTERM);
}

}  // namespace
