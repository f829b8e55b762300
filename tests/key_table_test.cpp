// The key table over every key code.
#include "drive_console/key_table.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using drive_console::KeyAction;

// A terminal in raw mode delivers Enter as carriage return.
static_assert(drive_console::kKeyEnter == '\r');

// Runs through all 256 byte values, so a key added to the table without a row here fails as well
// as one that is missing or changed.
TEST(KeyTable, EveryKeyCode) {
  // Negative power drives forward, so 4 turns left with A forward and C backward. Enter and 5 both
  // stop; only Enter also quits.
  const std::map<int, KeyAction> listed = {
      {drive_console::kKeyEnter, {"Stop\n", {0, 0}, true}},
      {'4', {"Turn Left\n", {-30, 30}, false}},
      {'5', {"Stop\n", {0, 0}, false}},
      {'6', {"Turn Right\n", {30, -30}, false}},
      {'8', {"Foward\n", {-30, -30}, false}},
  };
  for (int code = 0; code < 256; ++code) {
    SCOPED_TRACE("key code " + std::to_string(code));
    const std::optional<KeyAction> action = drive_console::lookUpKey(code);
    const auto expected = listed.find(code);
    if (expected == listed.end()) {
      EXPECT_FALSE(action.has_value());
      continue;
    }
    // ASSERT leaves the test here, as reading an empty optional below would be undefined
    // behaviour.
    ASSERT_TRUE(action.has_value());
    EXPECT_STREQ(action->message, expected->second.message);
    EXPECT_EQ(action->driveState.portAPower, expected->second.driveState.portAPower);
    EXPECT_EQ(action->driveState.portCPower, expected->second.driveState.portCPower);
    EXPECT_EQ(action->requestsQuit, expected->second.requestsQuit);
  }
}

}  // namespace
