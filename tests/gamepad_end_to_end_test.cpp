// The built program driving the emulated brick from an emulated gamepad.
#include <linux/input-event-codes.h>

#include <gtest/gtest.h>

#include "support/program_with_usb_brick.h"
#include "virtual_gamepad/emulated_gamepad.h"

namespace {

using namespace end_to_end;
using emulated_gamepad::EmulatedGamepad;

class GamepadDriving : public ProgramWithUsbBrick {
 protected:
  GamepadDriving() : pad(emulated_gamepad::padWithSignedAxes()) {}

  void startWithPad(const std::vector<std::string>& arguments = {"--gamepad"}) {
    plugIn();
    std::string error;
    ASSERT_TRUE(pad.plugIn(error)) << error;
    start(ProgramOnTerminal::Input::Terminal, "unix:path=/nonexistent", {}, arguments);
    ASSERT_TRUE(brick.waitForClaim(kPatience)) << program->errorOutput();
    ASSERT_TRUE(pad.waitForGrab(kPatience)) << program->errorOutput();
    ASSERT_TRUE(program->waitForTerminalOutput(kStartMessage, kPatience));
  }

  EmulatedGamepad pad;
};

TEST_F(GamepadDriving, Prototype) {
  startWithPad();
  pad.send({{EV_ABS, ABS_Y, -32768}});
  ASSERT_TRUE(brick.waitForTelegrams(2, kPatience)) << program->errorOutput();
  program->type("\r");
  EXPECT_EQ(exitStatus(), 0) << program->errorOutput();
  EXPECT_EQ(brick.telegrams(), usbFrames({{-30, -30}, {0, 0}}));
}

}  // namespace
