// The built program on a pseudo-terminal against a brick on an emulated USB bus: what the
// end-to-end tests share.
#pragma once

#include <string.h>
#include <termios.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "virtual_brick/emulated_usb_brick.h"
#include "support/expected_frames.h"
#include "support/program_on_terminal.h"

namespace end_to_end {

using emulated_brick::Telegram;
using std::chrono::milliseconds;
using test_support::ProgramOnTerminal;

// The emulation is slow at its worst; these are upper bounds to give up at, not expectations.
constexpr milliseconds kPatience{5000};

constexpr const char* kStartMessage = "Communication start with NXT...\n";
constexpr const char* kNoSystemBus = "unix:path=/nonexistent";

using test_support::usbFrames;
using test_support::usbFramesOn;

inline bool sameSettings(const termios& left, const termios& right) {
  return left.c_iflag == right.c_iflag && left.c_oflag == right.c_oflag && left.c_cflag == right.c_cflag &&
         left.c_lflag == right.c_lflag && memcmp(left.c_cc, right.c_cc, sizeof left.c_cc) == 0;
}

// How a test ends a run: keys typed, or SIGINT when there are none.
struct WayOut {
  const char* name;
  const char* keys;  // typed, or empty for SIGINT
  int exitStatus;
};

// Another brick than the default one, in another socket.
inline emulated_brick::BrickDescription brickAt(int deviceNumber, const std::string& portPath, const std::string& serial,
                                         const std::string& name = "NXT") {
  emulated_brick::BrickDescription description;
  description.deviceNumber = deviceNumber;
  description.portPath = portPath;
  description.serial = serial;
  description.name = name;
  return description;
}

constexpr const char* kLostLine =
    "nxt-drive: lost the brick (usb: bus 1 device 2 left the bus: LIBUSB_ERROR_NO_DEVICE); waiting for it to come "
    "back; Enter quits\n";

constexpr const char* kBackLine = "nxt-drive: the brick is back; it was stopped; press a key to drive it\n";

class ProgramWithUsbBrick : public testing::Test {
 protected:
  explicit ProgramWithUsbBrick(emulated_brick::BrickDescription description = {}) : brick(std::move(description)) {}

  void plugIn() {
    std::string error;
    ASSERT_TRUE(brick.plugIn(error)) << error;
  }

  // The system bus defaults to none: the search must not wait on one this machine may have.
  void start(ProgramOnTerminal::Input input = ProgramOnTerminal::Input::Terminal,
             const std::string& systemBus = kNoSystemBus, const std::vector<int>& blockedSignals = {},
             const std::vector<std::string>& arguments = {}) {
    program = std::make_unique<ProgramOnTerminal>(
        NXT_DRIVE_PATH, std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + systemBus},
        ProgramOnTerminal::Options{input, blockedSignals, false, false, arguments});
    ASSERT_TRUE(program->started());
  }

  // Starts the program on a plugged-in brick and waits until it holds the brick and reads keys.
  void startDriving(ProgramOnTerminal::Input input = ProgramOnTerminal::Input::Terminal,
                    const std::vector<std::string>& arguments = {}) {
    plugIn();
    start(input, kNoSystemBus, {}, arguments);
    waitUntilDriving(input);
  }

  // Waits until the program started holds the brick and reads keys.
  void waitUntilDriving(ProgramOnTerminal::Input input = ProgramOnTerminal::Input::Terminal) {
    ASSERT_TRUE(brick.waitForClaim(kPatience)) << program->errorOutput();
    ASSERT_TRUE(program->waitForTerminalOutput(kStartMessage, kPatience));
    if (input == ProgramOnTerminal::Input::Terminal) {
      // Keys typed before the terminal is raw would still work, but would echo.
      ASSERT_TRUE(program->waitForTerminalSettings([](const termios& t) { return (t.c_lflag & ECHO) == 0; },
                                                   kPatience));
    }
  }

  // Drives with `before`, unplugs the brick, waits for the loss line (it needs no key), then types
  // `whileAway` and waits until the program has read it.
  void driveThenLoseTheBrick(const std::string& before, const std::string& whileAway) {
    startDriving();
    program->type(before);
    ASSERT_TRUE(brick.waitForTelegrams(2, kPatience));
    brick.unplug();
    ASSERT_TRUE(program->waitForErrorOutput(kLostLine, kPatience)) << program->errorOutput();
    program->type(whileAway);
    ASSERT_TRUE(program->waitForKeysRead(kPatience));
  }

  // Plugs the same brick in again as a new device and waits until the stop was sent to it, as the
  // pair after the `pairsBefore` it got before.
  void replugAndWaitForTheStop(int newDeviceNumber, std::size_t pairsBefore = 1) {
    std::string error;
    ASSERT_TRUE(brick.replug(newDeviceNumber, error)) << error;
    ASSERT_TRUE(program->waitForErrorOutput(kBackLine, kPatience)) << program->errorOutput();
    ASSERT_TRUE(brick.waitForTelegrams(2 * pairsBefore + 2, kPatience)) << "the brick back got no stop";
    const std::vector<Telegram> frames = brick.telegrams();
    EXPECT_EQ(std::vector<Telegram>(frames.begin() + 2 * pairsBefore, frames.end()), usbFrames({{0, 0}}));
  }

  int exitStatus() {
    std::optional<int> status = program->waitForExit(kPatience);
    EXPECT_TRUE(status.has_value()) << "still running";
    return status.value_or(-1);
  }

  emulated_brick::EmulatedUsbBrick brick;
  std::unique_ptr<ProgramOnTerminal> program;
};

inline emulated_brick::BrickDescription withoutSerial() {
  emulated_brick::BrickDescription description;
  description.serial.clear();
  return description;
}

}  // namespace end_to_end
