// On Windows, the bricks on USB and behind COM ports: their lines and the choice of one.
#include "nxt_link/com_port_bricks.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using nxt_link::BrickListing;
using nxt_link::ComPortBrick;
using Outcome = nxt_link::BrickChoice::Outcome;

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

// --brick on Windows: the shared choice among the bricks on USB and the paired bricks' ports, as
// the Windows search lists them (a COM port's name opens that port before any search).
TEST(ComPortBricks, ChoiceAmongUsbBricksAndPorts) {
  const std::vector<ComPortBrick> ports = {{"COM5", "00:16:53:0A:0B:0C", "NXT"}, {"COM7", "00:16:53:0A:0B:0D", "NXT"},
                                           {"COM9", "00:16:53:0A:0B:0E", "Scout"}};
  std::vector<BrickListing> bricks = {usbBrick("001653000001", "Rover")};
  for (const ComPortBrick& port : ports) bricks.push_back(nxt_link::listingOf(port));
  struct Case {
    const char* which;
    Outcome outcome;
    std::vector<std::string> chosen;  // the identities matched
  };
  const std::vector<Case> cases = {
      {"00:16:53:0a:0b:0d", Outcome::Chosen, {"bluetooth:00:16:53:0A:0B:0D"}},
      {"Scout", Outcome::Chosen, {"bluetooth:00:16:53:0A:0B:0E"}},
      {"NXT", Outcome::Several, {"bluetooth:00:16:53:0A:0B:0C", "bluetooth:00:16:53:0A:0B:0D"}},
      {"Rover", Outcome::Chosen, {"usb-serial:001653000001"}},
      {"001653000001", Outcome::Chosen, {"usb-serial:001653000001"}},
      {"Lander", Outcome::None, {}},
      {"00:16:53:0A:0B:0F", Outcome::None, {}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.which);
    const nxt_link::BrickChoice choice = nxt_link::chooseBrick(bricks, row.which, common::OutputCharset::Utf8);
    EXPECT_EQ(choice.outcome, row.outcome);
    std::vector<std::string> matched;
    for (const BrickListing& match : choice.matches) matched.push_back(match.identity);
    EXPECT_EQ(matched, row.chosen);
  }
}

TEST(ComPortBricks, NothingFoundSaysHowToPair) {
  const std::string line = nxt_link::describeNoBrickOnWindows();
  EXPECT_NE(line.find("pair"), std::string::npos);
  EXPECT_NE(line.find("WinUSB"), std::string::npos);
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

}  // namespace
