// XInput's polled states to the stick's powers, the pad's keys, the arming and the slot chosen.
#include "gamepad/xinput_pad.h"

#include <gtest/gtest.h>

#include <vector>

#include "gamepad/pad_source.h"
#include "gamepad/stick_arming.h"

namespace {

using gamepad::PadAction;
using gamepad::PadKey;
using gamepad::XInputGamepad;

constexpr std::int8_t kPower = 30;

XInputGamepad stickAt(int x, int y, std::uint16_t buttons = 0) {
  return {buttons, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y)};
}

TEST(XInputStick, XInputsDeadZoneThenTheLinuxMix) {
  struct Case {
    const char* name;
    int x, y;
    int portA, portC;
    bool centred;
  };
  const std::vector<Case> cases = {
      {"at rest", 0, 0, 0, 0, true},
      {"at the dead zone's edge ahead", 0, 7849, 0, 0, true},
      {"at the dead zone's edge behind", 0, -7849, 0, 0, true},
      {"at the dead zone's edge right", 7849, 0, 0, 0, true},
      {"just past it ahead", 0, 9000, -1, -1, false},
      {"full ahead: up is positive in XInput", 0, 32767, -30, -30, false},
      {"full back", 0, -32768, 30, 30, false},
      {"full right", 32767, 0, 30, -30, false},
      {"full left", -32768, 0, -30, 30, false},
      {"halfway ahead", 0, 7849 + (32767 - 7849) / 2, -15, -15, false},
      {"ahead and right: one motor still", 32767, 32767, 0, -30, false},
      // Inside 15% of the half-range the Linux rule's floor, 4915, would drive; XInput's zone wins.
      {"jitter that Linux's floor would pass", 6000, 6000, 0, 0, true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const gamepad::StickPosition stick = gamepad::xinputStick(stickAt(row.x, row.y), kPower);
    EXPECT_EQ(stick.powers.portAPower, row.portA);
    EXPECT_EQ(stick.powers.portCPower, row.portC);
    EXPECT_EQ(stick.centred, row.centred);
  }
}

struct Act {
  PadAction::Kind kind;
  PadKey key;    // Key
  bool held;     // Shoulder
  int portA;     // Stick
};

bool same(const PadAction& action, const Act& expected) {
  if (action.kind != expected.kind) return false;
  switch (action.kind) {
    case PadAction::Kind::Key:
      return action.key == expected.key;
    case PadAction::Kind::Shoulder:
      return action.held == expected.held;
    case PadAction::Kind::Stick:
      return action.stick.powers.portAPower == expected.portA;
  }
  return false;
}

TEST(XInputPadState, PolledStatesBecomeTheActionsOfTheLinuxRules) {
  using Kind = PadAction::Kind;
  const std::uint16_t up = gamepad::kXInputDpadUp, down = gamepad::kXInputDpadDown;
  const std::uint16_t left = gamepad::kXInputDpadLeft, right = gamepad::kXInputDpadRight;
  const std::uint16_t a = gamepad::kXInputA, start = gamepad::kXInputStart;
  const std::uint16_t shoulder = gamepad::kXInputLeftShoulder;
  struct Case {
    const char* name;
    XInputGamepad first;
    std::vector<XInputGamepad> polls;
    std::vector<Act> actions;
  };
  const std::vector<Case> cases = {
      {"the same state again is nothing", stickAt(0, 32767), {stickAt(0, 32767)}, {}},
      {"the stick pushed ahead", stickAt(0, 0), {stickAt(0, 32767)}, {{Kind::Stick, PadKey::Stop, false, -30}}},
      {"jitter inside the dead zone is nothing", stickAt(0, 0), {stickAt(300, -7000), stickAt(-7849, 12)}, {}},
      {"the D-pad: up, up and left, let go",
       stickAt(0, 0),
       {stickAt(0, 0, up), stickAt(0, 0, up | left), stickAt(0, 0)},
       {{Kind::Key, PadKey::Ahead, false, 0}, {Kind::Key, PadKey::Stop, false, 0}}},
      {"the D-pad: down wins over up", stickAt(0, 0), {stickAt(0, 0, up | down)}, {}},
      {"the D-pad: left and right at once is no turn",
       stickAt(0, 0),
       {stickAt(0, 0, left), stickAt(0, 0, left | right)},
       {{Kind::Key, PadKey::Left, false, 0}, {Kind::Key, PadKey::Stop, false, 0}}},
      {"A held across polls stops once", stickAt(0, 0), {stickAt(0, 0, a), stickAt(0, 0, a)},
       {{Kind::Key, PadKey::Stop, false, 0}}},
      {"A held when the pad was opened is no press", stickAt(0, 0, a), {stickAt(0, 0, a)}, {}},
      {"Start ends", stickAt(0, 0), {stickAt(0, 0, start)}, {{Kind::Key, PadKey::End, false, 0}}},
      {"one poll: the shoulder, the stick, the D-pad, then A, then Start",
       stickAt(0, 0),
       {stickAt(32767, 0, shoulder | right | a | start)},
       {{Kind::Shoulder, PadKey::Stop, true, 0},
        {Kind::Stick, PadKey::Stop, false, 30},
        {Kind::Key, PadKey::Right, false, 0},
        {Kind::Key, PadKey::Stop, false, 0},
        {Kind::Key, PadKey::End, false, 0}}},
      {"the shoulder let go", stickAt(0, 0, shoulder), {stickAt(0, 0)}, {{Kind::Shoulder, PadKey::Stop, false, 0}}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    gamepad::XInputPadState state(row.first, kPower);
    std::vector<PadAction> actions;
    for (const XInputGamepad& poll : row.polls) state.feed(poll, actions);
    ASSERT_EQ(actions.size(), row.actions.size());
    for (std::size_t i = 0; i < actions.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(same(actions[i], row.actions[i]));
    }
  }
}

// The Linux arming rule over XInput's stick: pushed at the start, after a stop, it waits to be seen
// centred; jitter inside XInput's zone counts as centred.
TEST(XInputPadState, TheStickArmsAsOnLinux) {
  gamepad::XInputPadState state(stickAt(0, 32767), kPower);
  gamepad::StickArming arming;
  arming.reset(state.stick());
  std::vector<PadAction> actions;
  state.feed(stickAt(0, 30000), actions);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_FALSE(arming.moved(actions.back().stick).has_value()) << "pushed at the start: no drive";
  state.feed(stickAt(500, -6000), actions);
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_TRUE(actions.back().stick.centred) << "jitter inside XInput's zone is centred";
  EXPECT_FALSE(arming.moved(actions.back().stick).has_value()) << "seen centred: it drives from its next move";
  state.feed(stickAt(0, 32767), actions);
  const auto ahead = arming.moved(actions.back().stick);
  ASSERT_TRUE(ahead.has_value());
  EXPECT_EQ(ahead->portAPower, -30);
  arming.stopped();
  state.feed(stickAt(0, 32000), actions);
  EXPECT_FALSE(arming.moved(actions.back().stick).has_value()) << "a stop stays a stop while pushed";
}

TEST(XInputSlot, GamepadsValueAndTheSlotChosen) {
  struct Case {
    const char* which;
    std::array<bool, gamepad::kXInputSlots> connected;
    bool parsed;
    std::optional<int> slot;  // nothing: no controller
    const char* error;        // a part of the line
  };
  const std::vector<Case> cases = {
      {"", {false, false, true, true}, true, 2, ""},
      {"", {true, false, false, false}, true, 0, ""},
      {"", {false, false, false, false}, true, std::nullopt, "no gamepad found: connect an XInput"},
      {"3", {true, false, false, true}, true, 3, ""},
      {"1", {true, false, false, true}, true, std::nullopt, "no gamepad found in XInput's slot 1"},
      {"4", {true, true, true, true}, false, std::nullopt, "--gamepad=4: on Windows a controller is its XInput slot, 0 to 3"},
      {"-1", {true, true, true, true}, false, std::nullopt, "0 to 3"},
      {"01", {true, true, true, true}, false, std::nullopt, "0 to 3"},
      {"/dev/input/event5", {true, true, true, true}, false, std::nullopt, "0 to 3"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.which);
    std::string error;
    std::optional<int> wanted;
    ASSERT_EQ(gamepad::parseXInputSlot(row.which, wanted, error), row.parsed);
    if (row.parsed) {
      EXPECT_EQ(gamepad::chooseXInputSlot(wanted, row.connected, error), row.slot);
    }
    EXPECT_NE(error.find(row.error), std::string::npos) << error;
    EXPECT_EQ(error.empty(), std::string(row.error).empty());
  }
}

// What a pad queued before a stop and is taken in after it: only what cannot drive, and what stops.
TEST(PadIntake, OnlyStopsEndsAndNewsStayAfterAStop) {
  using Kind = gamepad::PadRead::Kind;
  const auto read = [](Kind kind, gamepad::PadKey key = gamepad::PadKey::Stop, bool held = false) {
    gamepad::PadRead r;
    r.kind = kind;
    r.key = key;
    r.shoulderHeld = held;
    return r;
  };
  const struct {
    const char* what;
    gamepad::PadRead read;
    bool stays;
  } cases[] = {
      {"the stick moved", read(Kind::Stick), false},
      {"the D-pad ahead", read(Kind::Key, gamepad::PadKey::Ahead), false},
      {"the D-pad left", read(Kind::Key, gamepad::PadKey::Left), false},
      {"the stop button", read(Kind::Key, gamepad::PadKey::Stop), true},
      {"the start button", read(Kind::Key, gamepad::PadKey::End), true},
      {"the shoulder pressed", read(Kind::Shoulder, gamepad::PadKey::Stop, true), false},
      {"the shoulder let go", read(Kind::Shoulder, gamepad::PadKey::Stop, false), true},
      {"a gap in the events", read(Kind::Gap), false},
      {"the pad gone", read(Kind::Gone), true},
      {"the pad back", read(Kind::Back), true},
      {"a notice", read(Kind::Notice), true},
  };
  for (const auto& row : cases) EXPECT_EQ(gamepad::staysAfterAStop(row.read), row.stays) << row.what;
}

}  // namespace
