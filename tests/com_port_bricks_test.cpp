// On Windows, the bricks on USB and behind COM ports: their lines and the choice of one.
#include "nxt_link/com_port_bricks.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using nxt_link::BrickListing;
using nxt_link::ComPortBrick;
using nxt_link::WindowsBrickChoice;
using Outcome = nxt_link::WindowsBrickChoice::Outcome;

BrickListing usbBrick(const std::string& serial, const std::string& name) {
  BrickListing brick;
  brick.identity = "usb-serial:" + serial;
  brick.where = "USB\\VID_0694&PID_0002\\" + serial;
  brick.name = name;
  return brick;
}

TEST(ComPortBricks, APortsLine) {
  EXPECT_EQ(nxt_link::describe(ComPortBrick{"COM5", "00:16:53:0A:0B:0C", "NXT"}),
            "bluetooth 00:16:53:0A:0B:0C  NXT  paired  COM5");
  EXPECT_EQ(nxt_link::describe(ComPortBrick{"COM12", "00:16:53:0A:0B:0D", ""}),
            "bluetooth 00:16:53:0A:0B:0D  paired  COM12");
}

TEST(ComPortBricks, ChoiceAmongUsbBricksAndPorts) {
  const std::vector<BrickListing> usb = {usbBrick("001653000001", "Rover")};
  BrickListing held = usbBrick("001653000002", "Held");
  held.heldElsewhere = true;
  const std::vector<ComPortBrick> ports = {{"COM5", "00:16:53:0A:0B:0C", "NXT"}, {"COM7", "00:16:53:0A:0B:0D", "NXT"},
                                           {"COM9", "00:16:53:0A:0B:0E", "Scout"}};
  struct Case {
    const char* name;
    std::vector<BrickListing> usb;
    std::vector<ComPortBrick> ports;
    std::optional<std::string> which;
    Outcome outcome;
    const char* chosen;  // the USB brick's name or the port
    std::size_t among;   // lines in `among`
  };
  const std::vector<Case> cases = {
      {"none named: USB comes first", usb, ports, std::nullopt, Outcome::Usb, "Rover", 4},
      {"none named and no USB: the first port", {}, ports, std::nullopt, Outcome::Port, "COM5", 3},
      {"none named, one port: nothing to choose among", {}, {ports[2]}, std::nullopt, Outcome::Port, "COM9", 0},
      {"a USB brick another program holds is passed over", {held}, {ports[2]}, std::nullopt, Outcome::Port, "COM9", 0},
      {"nothing at all", {}, {}, std::nullopt, Outcome::None, "", 0},
      {"an address, in any case", usb, ports, std::string("00:16:53:0a:0b:0d"), Outcome::Port, "COM7", 0},
      {"a name only one has", usb, ports, std::string("Scout"), Outcome::Port, "COM9", 0},
      {"a name two have", usb, ports, std::string("NXT"), Outcome::Several, "", 2},
      {"a USB brick's name", usb, ports, std::string("Rover"), Outcome::Usb, "Rover", 0},
      {"a USB brick's serial", usb, ports, std::string("001653000001"), Outcome::Usb, "Rover", 0},
      {"a port listed", usb, ports, std::string("com7"), Outcome::Port, "COM7", 0},
      {"a port not listed is still the user's to open", usb, ports, std::string("COM3"), Outcome::Port, "COM3", 0},
      {"a port by its device path", {}, {}, std::string("\\\\.\\COM12"), Outcome::Port, "COM12", 0},
      {"a name nobody has", usb, ports, std::string("Lander"), Outcome::None, "", 0},
      {"an address no port leads to", usb, ports, std::string("00:16:53:0A:0B:0F"), Outcome::None, "", 0},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const WindowsBrickChoice choice =
        nxt_link::chooseWindowsBrick(row.usb, row.ports, row.which, common::OutputCharset::Utf8);
    EXPECT_EQ(choice.outcome, row.outcome);
    if (row.outcome == Outcome::Usb) {
      EXPECT_EQ(choice.usb.name, row.chosen);
    }
    if (row.outcome == Outcome::Port) {
      EXPECT_EQ(choice.port, row.chosen);
    }
    EXPECT_EQ(choice.among.size(), row.among);
  }
}

TEST(ComPortBricks, SeveralAreNamedByTheirPorts) {
  const std::vector<ComPortBrick> ports = {{"COM5", "00:16:53:0A:0B:0C", "NXT"}, {"COM7", "00:16:53:0A:0B:0D", "NXT"}};
  const WindowsBrickChoice choice = nxt_link::chooseWindowsBrick({}, ports, std::string("NXT"), common::OutputCharset::Utf8);
  ASSERT_EQ(choice.outcome, Outcome::Several);
  EXPECT_EQ(choice.among, (std::vector<std::string>{"bluetooth 00:16:53:0A:0B:0C  NXT  paired  COM5",
                                                    "bluetooth 00:16:53:0A:0B:0D  NXT  paired  COM7"}));
}

TEST(ComPortBricks, NothingFoundSaysHowToPair) {
  const std::string line = nxt_link::describeNoBrickOnWindows();
  EXPECT_NE(line.find("pair"), std::string::npos);
  EXPECT_NE(line.find("WinUSB"), std::string::npos);
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

}  // namespace
