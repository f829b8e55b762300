// Listing lines, and which brick a --brick value names.
#include "nxt_link/brick_listing.h"

#include <gtest/gtest.h>

namespace {

using nxt_link::BrickChoice;
using nxt_link::BrickListing;

const BrickListing kUsbBySerial{"usb-serial:001653000001", false, "1-1", false, false, "NXT", 7352};
const BrickListing kUsbByAddress{"usb-address:00:16:53:0A:0B:0C", false, "1-2", false, false, "Rover", -1};
const BrickListing kUsbHeld{"usb-port:1-3", false, "1-3", false, true, "", -1};
const BrickListing kBluetooth{"bluetooth:00:16:53:0D:0E:0F", true, "00:16:53:0D:0E:0F", true, false, "Dozer", -1};
const BrickListing kUsbBySocket{"usb-port:1-4", false, "1-4", false, false, "Tracker", 7400};
const BrickListing kUsbNoAccess{"", false, "1-5", false, false, "", -1, true};

TEST(BrickListing, OneLineEach) {
  EXPECT_EQ(describe(kUsbBySerial), "usb 1-1  NXT  7.35 V  serial 001653000001");
  EXPECT_EQ(describe(kUsbByAddress), "usb 1-2  Rover  address 00:16:53:0A:0B:0C");
  EXPECT_EQ(describe(kUsbHeld), "usb 1-3  held by another program");
  EXPECT_EQ(describe(kBluetooth), "bluetooth 00:16:53:0D:0E:0F  Dozer  paired");
  EXPECT_EQ(describe(kUsbBySocket), "usb 1-4  Tracker  7.40 V  known only by its socket");
  EXPECT_EQ(describe(kUsbNoAccess), "usb 1-5  permission denied");
}

TEST(BrickListing, ChoiceByNameAddressSerialOrPort) {
  const std::vector<BrickListing> bricks = {kUsbBySerial, kUsbByAddress, kUsbHeld, kBluetooth, kUsbBySocket,
                                            kUsbNoAccess};
  struct Case {
    const char* which;
    BrickChoice::Outcome outcome;
    const char* chosen;
  };
  const Case cases[] = {
      {"NXT", BrickChoice::Outcome::Chosen, "usb-serial:001653000001"},
      {"nxt", BrickChoice::Outcome::None, nullptr},  // names exactly
      {"001653000001", BrickChoice::Outcome::Chosen, "usb-serial:001653000001"},
      {"1-2", BrickChoice::Outcome::Chosen, "usb-address:00:16:53:0A:0B:0C"},
      {"00:16:53:0a:0b:0c", BrickChoice::Outcome::Chosen, "usb-address:00:16:53:0A:0B:0C"},  // any case
      {"00:16:53:0d:0e:0f", BrickChoice::Outcome::Chosen, "bluetooth:00:16:53:0D:0E:0F"},
      {"1-3", BrickChoice::Outcome::None, nullptr},  // held by another program
      {"1-4", BrickChoice::Outcome::Chosen, "usb-port:1-4"},
      {"1-5", BrickChoice::Outcome::None, nullptr},  // cannot be opened: its identity is unknown
      {"", BrickChoice::Outcome::None, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.which);
    const BrickChoice choice = chooseBrick(bricks, c.which, common::OutputCharset::Utf8);
    EXPECT_EQ(choice.outcome, c.outcome);
    if (c.chosen != nullptr) {
      ASSERT_EQ(choice.matches.size(), 1u);
      EXPECT_EQ(choice.matches[0].identity, c.chosen);
    }
  }
}

TEST(BrickListing, TwoOfTheSameNameAreSeveral) {
  BrickListing twin = kUsbBySerial;
  twin.identity = "usb-serial:001653000009";
  twin.where = "1-4";
  const BrickChoice choice = nxt_link::chooseBrick({kUsbBySerial, twin}, "NXT", common::OutputCharset::Utf8);
  EXPECT_EQ(choice.outcome, BrickChoice::Outcome::Several);
  EXPECT_EQ(choice.matches.size(), 2u);
}

// A name or serial with bytes the listing escapes is chosen by what the listing shows as well
// as by its own bytes; the listing's form depends on the locale's charset, as the output does.
TEST(BrickListing, ANameOrSerialCopiedFromTheListingMatches) {
  const BrickListing hostile{"usb-serial:S\x1b[2J\\", false, "1-6", false, false, "Rov\x1b]0;x\x07\xc3\xa9", -1};
  const std::vector<BrickListing> bricks = {kUsbBySerial, hostile};
  struct Case {
    const char* name;
    std::string which;
    common::OutputCharset charset;
    bool chosen;
  };
  const Case cases[] = {
      {"the name's own bytes", "Rov\x1b]0;x\x07\xc3\xa9", common::OutputCharset::Utf8, true},
      {"the name as shown, UTF-8", "Rov\\x1b]0;x\\x07\xc3\xa9", common::OutputCharset::Utf8, true},
      {"the name as shown elsewhere", "Rov\\x1b]0;x\\x07\\xc3\\xa9", common::OutputCharset::NotUtf8, true},
      {"the other charset's form", "Rov\\x1b]0;x\\x07\\xc3\\xa9", common::OutputCharset::Utf8, false},
      {"the serial's own bytes", "S\x1b[2J\\", common::OutputCharset::Utf8, true},
      {"the serial as shown", "S\\x1b[2J\\\\", common::OutputCharset::Utf8, true},
      {"half the escape", "S\\x1b[2J\\", common::OutputCharset::Utf8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BrickChoice choice = chooseBrick(bricks, c.which, c.charset);
    if (!c.chosen) {
      EXPECT_EQ(choice.outcome, BrickChoice::Outcome::None);
      continue;
    }
    ASSERT_EQ(choice.outcome, BrickChoice::Outcome::Chosen);
    EXPECT_EQ(choice.matches[0].where, "1-6");
  }
}

}  // namespace
