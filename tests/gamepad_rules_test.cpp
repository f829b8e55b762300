// The gamepad's pure rules by tables: the dead zone, the mix, the frames, the arming, the choice.
#include <linux/input-event-codes.h>

#include <gtest/gtest.h>

#include "gamepad/pad_listing.h"
#include "gamepad/pad_state.h"
#include "gamepad/stick_arming.h"
#include "gamepad/stick_mixing.h"

// Found by argument-dependent lookup from the comparisons gtest makes.
namespace gamepad {

// Compares the kind first and then just the payload that kind uses, so the filler the builders
// below put in the other members can never make two actions differ. A new kind needs its own
// branch here; without one it would be compared by key.
bool operator==(const PadAction& a, const PadAction& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == PadAction::Kind::Shoulder) return a.held == b.held;
  return a.kind == PadAction::Kind::Stick ? a.stick == b.stick : a.key == b.key;
}

// Lets gtest print a failed comparison readably. Like operator==, it shows just the payload that
// belongs to the kind. The int casts make the powers come out as numbers, since a stream writes a
// char-sized integer as a character.
std::ostream& operator<<(std::ostream& out, const PadAction& action) {
  if (action.kind == PadAction::Kind::Key) return out << "key " << static_cast<int>(action.key);
  if (action.kind == PadAction::Kind::Shoulder) return out << "shoulder " << (action.held ? "held" : "let go");
  return out << "stick " << int(action.stick.powers.portAPower) << "/" << int(action.stick.powers.portCPower)
             << (action.stick.centred ? " centred" : "");
}

}  // namespace gamepad

namespace {

using gamepad::AxisRange;
using gamepad::PadAction;
using gamepad::PadEvent;
using gamepad::PadKey;
using gamepad::PadLayout;
using gamepad::StickPosition;
using nxt_link::DriveState;

// Minimum, maximum and flat. The signed range has no whole number in its middle: the centre is
// -0.5, so a raw 0 is already half a step off it.
const AxisRange kSigned{-32768, 32767, 128};
const AxisRange kByte{0, 255, 15};

// The position is the distance from the centre less the dead zone, divided by the half-range less
// the dead zone, with the sign of the side. The dead zone is the larger of flat and 15% of the
// half-range. For the byte range, 109 is 18.5 from the centre and gives 0, while 108 is 19.5 away
// and gives -0.375 / 108.375, so the output starts near 0 at the edge instead of jumping. Ranges
// that leave nothing to divide by count as centred.
TEST(AxisPosition, DeadZoneThenLinearToTheRangesEnd) {
  struct Case {
    const char* name;
    AxisRange range;
    int value;
    double position;
  };
  // Signed: centre -0.5, half-range 32767.5, dead zone 15% = 4915.125 (flat 128 is smaller).
  // Byte: centre 127.5, half-range 127.5, dead zone 19.125 (flat 15 is smaller).
  const Case cases[] = {
      {"signed centre", kSigned, 0, 0.0},
      {"signed jitter inside the zone", kSigned, 4914, 0.0},
      {"signed minimum", kSigned, -32768, -1.0},
      {"signed maximum", kSigned, 32767, 1.0},
      {"signed half way up", kSigned, -16384, -(16383.5 - 4915.125) / (32767.5 - 4915.125)},
      {"signed just past the zone", kSigned, 4916, (4916.5 - 4915.125) / (32767.5 - 4915.125)},
      {"byte centre", kByte, 128, 0.0},
      {"byte minimum", kByte, 0, -1.0},
      {"byte maximum", kByte, 255, 1.0},
      {"byte inside the zone's edge", kByte, 109, 0.0},
      {"byte just past the zone", kByte, 108, -(19.5 - 19.125) / (127.5 - 19.125)},
      {"byte half way", kByte, 64, -(63.5 - 19.125) / (127.5 - 19.125)},
      {"flat larger than 15%", {0, 255, 40}, 90, 0.0},
      {"flat larger than 15%, past it", {0, 255, 40}, 0, -1.0},
      {"beyond the range clamps", {0, 100, 0}, 150, 1.0},
      {"empty range counts as centred", {5, 5, 0}, 5, 0.0},
      {"inverted range counts as centred", {10, 0, 0}, 0, 0.0},
      {"flat covering the whole range", {0, 10, 20}, 0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected values are worked out in doubles, perhaps in another order of operations than
    // the code under test, so they are compared with a tolerance rather than bit by bit.
    EXPECT_NEAR(gamepad::axisPosition(c.value, c.range), c.position, 1e-12);
  }
}

// Port A gets right minus ahead and port C gets minus right minus ahead, clamped to -1..1 and
// scaled by the power. Ahead therefore drives both ports negative. With ahead 1 and right 1, A is
// 0 and C is -2, clamped to -1, which at power 30 gives {0, -30}. Halves round away from 0 on both
// sides: 1/60 of 30 is 0.5 and becomes 1 in size.
TEST(MixStick, PortsFromAheadAndRightClampedAndRoundedAwayFromZero) {
  struct Case {
    const char* name;
    double ahead, right;
    std::int8_t power;
    DriveState powers;
  };
  const Case cases[] = {
      {"full ahead is key 8", 1, 0, 30, {-30, -30}},
      {"full right is key 6", 0, 1, 30, {30, -30}},
      {"full left is key 4", 0, -1, 30, {-30, 30}},
      {"full back", -1, 0, 30, {30, 30}},
      {"ahead and right both full", 1, 1, 30, {0, -30}},
      {"ahead and left both full", 1, -1, 30, {-30, 0}},
      {"centre", 0, 0, 30, {0, 0}},
      {"half ahead", 0.5, 0, 30, {-15, -15}},
      {"a half rounds away from 0", 1.0 / 60, 0, 30, {-1, -1}},
      {"just under a half rounds to 0", 0.49 / 30, 0, 30, {0, 0}},
      {"a negative half rounds away from 0", -1.0 / 60, 0, 30, {1, 1}},
      {"power 100", 1, 0, 100, {-100, -100}},
      {"power 1, a quarter right", 0, 0.25, 1, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gamepad::mixStick(c.ahead, c.right, c.power), c.powers);
  }
}

// Both axes get the same range and the same starting value. The layout holds where each axis
// stands when the pad is opened, so centre must lie inside the dead zone for a test that begins at
// rest: 128 for 0..255, 0 for the signed range.
PadLayout padLayout(AxisRange range, int centre, bool hasSouth = true) {
  PadLayout layout;
  layout.x = PadLayout::Axis{range, centre};
  layout.y = PadLayout::Axis{range, centre};
  layout.hasSouth = hasSouth;
  return layout;
}

// What a run of frames does; each frame is its events, then SYN_REPORT.
std::vector<PadAction> feedFrames(gamepad::PadState& state, const std::vector<std::vector<PadEvent>>& frames) {
  // Actions of all frames are gathered in one list, so a table row checks their order across the
  // run but not which frame produced which action.
  std::vector<PadAction> actions;
  for (const std::vector<PadEvent>& frame : frames) {
    for (const PadEvent& event : frame) state.feed(event, actions);
    // The report closes the frame even when it held no events, which lets an empty frame be tested
    // as well.
    state.feed({EV_SYN, SYN_REPORT, 0}, actions);
  }
  return actions;
}

// These three builders fill the members their kind does not use with placeholders; operator==
// ignores them.
PadAction stick(DriveState powers, bool centred = false) { return {PadAction::Kind::Stick, {powers, centred}, PadKey::Stop}; }
PadAction key(PadKey key) { return {PadAction::Kind::Key, {}, key}; }
PadAction shoulder(bool held) { return {PadAction::Kind::Shoulder, {}, PadKey::Stop, held}; }

// Each row starts from a fresh state at power 30. An action comes out when the outcome changes,
// not when a raw value does: Y going from -32768 to -32767 still rounds to 30, so no second move
// follows. For 0..255, Y at 64 is 44.375 / 108.375 = 0.409 of the way, times 30 is 12.28, hence
// -12 on both ports. Within a frame the order of the actions is fixed, whatever the order of the
// events: shoulder, stick, D-pad, stop, end.
TEST(PadState, FramesBecomeStickMovesAndKeys) {
  struct Case {
    const char* name;
    PadLayout layout;
    std::vector<std::vector<PadEvent>> frames;
    std::vector<PadAction> actions;
  };
  const PadLayout signedPad = padLayout(kSigned, 0);
  // Both axes stay unset here, so stick events have nothing to act on.
  PadLayout noAxes;
  noAxes.hasSouth = true;
  // Y is unset, so its full push is ignored and X alone decides: left gives {-30, 30}.
  PadLayout onlyX;
  onlyX.x = PadLayout::Axis{kSigned, 0};
  // Y exists here but its minimum equals its maximum, so it has no usable travel. That differs
  // from an unset axis, yet must also leave the stick centred.
  PadLayout emptyY = padLayout(kSigned, 0);
  emptyY.y = PadLayout::Axis{{0, 0, 0}, 0};
  const Case cases[] = {
      {"full ahead", signedPad, {{{EV_ABS, ABS_Y, -32768}}}, {stick({-30, -30})}},
      {"a frame's axes count together", signedPad, {{{EV_ABS, ABS_Y, -32768}, {EV_ABS, ABS_X, 32767}}},
       {stick({0, -30})}},
      {"nothing before the frame's end", signedPad, {}, {}},
      {"jitter in the dead zone is no move", signedPad, {{{EV_ABS, ABS_X, 300}}, {{EV_ABS, ABS_Y, -4000}}}, {}},
      {"a move that keeps the powers is no move", signedPad,
       {{{EV_ABS, ABS_Y, -32768}}, {{EV_ABS, ABS_Y, -32767}}, {{EV_ABS, ABS_X, 200}}}, {stick({-30, -30})}},
      {"back to the centre", signedPad, {{{EV_ABS, ABS_X, 32767}}, {{EV_ABS, ABS_X, 0}}},
       {stick({30, -30}), stick({0, 0}, true)}},
      {"0..255 half ahead", padLayout(kByte, 128), {{{EV_ABS, ABS_Y, 64}}}, {stick({-12, -12})}},
      {"no axes: the stick never moves", noAxes, {{{EV_ABS, ABS_Y, -32768}}}, {}},
      {"a missing axis counts as centred", onlyX, {{{EV_ABS, ABS_Y, -32768}, {EV_ABS, ABS_X, -32768}}},
       {stick({-30, 30})}},
      {"an empty range counts as centred", emptyY, {{{EV_ABS, ABS_Y, -5}}}, {}},
      {"hat up, left, right, let go", signedPad,
       {{{EV_ABS, ABS_HAT0Y, -1}}, {{EV_ABS, ABS_HAT0Y, 0}, {EV_ABS, ABS_HAT0X, -1}}, {{EV_ABS, ABS_HAT0X, 1}},
        {{EV_ABS, ABS_HAT0X, 0}}},
       {key(PadKey::Ahead), key(PadKey::Left), key(PadKey::Right), key(PadKey::Stop)}},
      {"hat down stops; letting it go is no second stop", signedPad,
       {{{EV_ABS, ABS_HAT0Y, 1}}, {{EV_ABS, ABS_HAT0Y, 0}}}, {}},
      {"hat right then down stops", signedPad, {{{EV_ABS, ABS_HAT0X, 1}}, {{EV_ABS, ABS_HAT0Y, 1}}},
       {key(PadKey::Right), key(PadKey::Stop)}},
      {"on a diagonal up wins", signedPad,
       {{{EV_ABS, ABS_HAT0Y, -1}}, {{EV_ABS, ABS_HAT0X, 1}}, {{EV_ABS, ABS_HAT0Y, 0}}},
       {key(PadKey::Ahead), key(PadKey::Right)}},
      {"on a diagonal down wins", signedPad, {{{EV_ABS, ABS_HAT0X, -1}}, {{EV_ABS, ABS_HAT0Y, 1}}},
       {key(PadKey::Left), key(PadKey::Stop)}},
      {"D-pad buttons as the hat", signedPad,
       {{{EV_KEY, BTN_DPAD_UP, 1}}, {{EV_KEY, BTN_DPAD_UP, 0}}, {{EV_KEY, BTN_DPAD_LEFT, 1}},
        {{EV_KEY, BTN_DPAD_LEFT, 0}, {EV_KEY, BTN_DPAD_RIGHT, 1}}, {{EV_KEY, BTN_DPAD_RIGHT, 0}}},
       {key(PadKey::Ahead), key(PadKey::Stop), key(PadKey::Left), key(PadKey::Right), key(PadKey::Stop)}},
      {"south stops on its press only", signedPad,
       {{{EV_KEY, BTN_SOUTH, 1}}, {{EV_KEY, BTN_SOUTH, 2}}, {{EV_KEY, BTN_SOUTH, 0}}}, {key(PadKey::Stop)}},
      {"with south, the trigger does nothing", signedPad, {{{EV_KEY, BTN_TRIGGER, 1}}}, {}},
      {"without south, the trigger stops", padLayout(kByte, 128, false), {{{EV_KEY, BTN_TRIGGER, 1}}},
       {key(PadKey::Stop)}},
      {"start ends", signedPad, {{{EV_KEY, BTN_START, 1}}, {{EV_KEY, BTN_START, 0}}}, {key(PadKey::End)}},
      {"other buttons do nothing", signedPad, {{{EV_KEY, BTN_EAST, 1}}, {{EV_KEY, BTN_EAST, 0}}}, {}},
      {"in one frame the stick first, then the D-pad, the stop, the end", signedPad,
       {{{EV_KEY, BTN_START, 1}, {EV_KEY, BTN_SOUTH, 1}, {EV_ABS, ABS_HAT0X, 1}, {EV_ABS, ABS_Y, -32768}}},
       {stick({-30, -30}), key(PadKey::Right), key(PadKey::Stop), key(PadKey::End)}},
      {"a frame with nothing new does nothing", signedPad, {{}, {{EV_MSC, MSC_SCAN, 4}}}, {}},
      {"the left shoulder pressed and let go, its autorepeat nothing", signedPad,
       {{{EV_KEY, BTN_TL, 1}}, {{EV_KEY, BTN_TL, 2}}, {{EV_KEY, BTN_TL, 0}}}, {shoulder(true), shoulder(false)}},
      {"the shoulder first in its frame: pressed, then the stick", signedPad,
       {{{EV_ABS, ABS_Y, -32768}, {EV_KEY, BTN_TL, 1}}, {{EV_ABS, ABS_Y, 0}, {EV_KEY, BTN_TL, 0}}},
       {shoulder(true), stick({-30, -30}), shoulder(false), stick({0, 0}, true)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The hat is reduced to one key: up is Ahead, down is Stop, then left or right, and Stop when
    // released. A key action follows when that key changes. So hat down from rest gives nothing,
    // going from up to left in one frame gives no Stop between, and letting go of up while right
    // is held gives Right.
    gamepad::PadState state(c.layout, 30);
    EXPECT_EQ(feedFrames(state, c.frames), c.actions);
  }
}

// The starting position comes from the layout and is the baseline that later frames are compared
// with. A pad opened with its stick pushed must not report a move by itself.
TEST(PadState, WhereItStandsWhenOpenedIsNoMove) {
  PadLayout pushed = padLayout(kSigned, 0);
  // Full ahead, since a smaller Y is further up; with hatX at 1 the D-pad is held right as well.
  pushed.y->value = -32768;
  pushed.hatX = 1;
  gamepad::PadState state(pushed, 30);
  // The position can be read before any event is fed. The outer parentheses are needed because the
  // macro would otherwise split its arguments at the commas inside the braces.
  EXPECT_EQ(state.stick(), (StickPosition{{-30, -30}, false}));
  // The hat held at the start is no key; letting it go is a stop.
  EXPECT_EQ(feedFrames(state, {{{EV_ABS, ABS_Y, -32767}}, {{EV_ABS, ABS_HAT0X, 0}}}),
            std::vector<PadAction>{key(PadKey::Stop)});
}

// moved() hands powers on only while armed. reset() arms if the stick is centred and disarms if
// not; stopped() does the same with the last position it was told of. While disarmed, a centred
// move arms but hands nothing on, so the push after it is the first to drive. seen() records a
// position without handing anything on, which is why a later stopped() judges by it.
TEST(StickArming, AStopStaysAStopUntilTheStickWasSeenCentred) {
  // One call on the arming. Stopped takes no stick, so its rows leave that member empty.
  struct Step {
    enum class Kind { Reset, Moved, Seen, Stopped } kind;
    StickPosition stick;
    std::optional<DriveState> handedOn;  // Moved only
  };
  using K = Step::Kind;
  const StickPosition centre{{0, 0}, true};
  const StickPosition ahead{{-30, -30}, false};
  const StickPosition right{{30, -30}, false};
  // Both powers are 0 though the stick is outside the dead zone. A raw 4916 on the signed range
  // does this: 1.375 / 27852.375 of 30 rounds to 0. Arming must go by the centred flag, not by the
  // powers.
  const StickPosition roundedToZero{{0, 0}, false};
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"centred at the open: drives at once", {{K::Reset, centre, {}}, {K::Moved, ahead, DriveState{-30, -30}}}},
      {"pushed at the open: drives once centred",
       {{K::Reset, ahead, {}}, {K::Moved, right, std::nullopt}, {K::Moved, centre, std::nullopt},
        {K::Moved, right, DriveState{30, -30}}}},
      {"back to the centre is a stop", {{K::Reset, centre, {}}, {K::Moved, ahead, DriveState{-30, -30}},
                                        {K::Moved, centre, nxt_link::kStopped}}},
      {"a stop while pushed: jitter and pushes do nothing until centred",
       {{K::Reset, centre, {}}, {K::Moved, ahead, DriveState{-30, -30}}, {K::Stopped, {}, {}},
        {K::Moved, right, std::nullopt}, {K::Moved, ahead, std::nullopt}, {K::Moved, centre, std::nullopt},
        {K::Moved, ahead, DriveState{-30, -30}}}},
      {"a stop while centred: the next push drives",
       {{K::Reset, centre, {}}, {K::Stopped, {}, {}}, {K::Moved, ahead, DriveState{-30, -30}}}},
      {"powers of 0 outside the dead zone are not centred",
       {{K::Reset, ahead, {}}, {K::Moved, roundedToZero, std::nullopt}, {K::Moved, right, std::nullopt}}},
      {"seen while muted, then a stop: where it stands decides",
       {{K::Reset, centre, {}}, {K::Seen, ahead, {}}, {K::Stopped, {}, {}}, {K::Moved, right, std::nullopt}}},
      {"seen centred while muted, then a stop: drives",
       {{K::Reset, ahead, {}}, {K::Seen, centre, {}}, {K::Stopped, {}, {}}, {K::Moved, right, DriveState{30, -30}}}},
      {"the pad back pushed after it drove", {{K::Reset, centre, {}}, {K::Moved, ahead, DriveState{-30, -30}},
                                               {K::Reset, right, {}}, {K::Moved, ahead, std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One object lives through all steps of a case, because each step's result depends on the
    // calls before it.
    gamepad::StickArming arming;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      // The steps of a case share its name, so the index tells which one failed.
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      switch (step.kind) {
        case K::Reset:
          arming.reset(step.stick);
          break;
        case K::Seen:
          arming.seen(step.stick);
          break;
        case K::Stopped:
          arming.stopped();
          break;
        case K::Moved:
          // An empty optional means nothing is handed on, which is not the same as handing on
          // kStopped: a centred move while armed does give a stop.
          EXPECT_EQ(arming.moved(step.stick), step.handedOn);
          break;
      }
    }
  }
}

// If either pad has a unique id, the ids alone decide, so an id on one side against none on the
// other is a mismatch even on the same port. With no id on both sides, the physical path, vendor,
// product, version and name must all agree. The fifth member is left out of the comparison: "p1"
// against "p2" still matches. With neither an id nor a physical path there is no match at all.
TEST(PadListing, SamePadByUniqueIdElseTheSameModelOnTheSamePhysicalPath) {
  struct Case {
    const char* name;
    gamepad::PadIdentity one, other;
    bool same;
  };
  const Case cases[] = {
      {"same unique id, other port", {"aa:bb", "usb-1", 1, 2, "p1", 0, ""}, {"aa:bb", "usb-2", 1, 2, "p2", 0, ""}, true},
      {"same unique id, other model", {"aa:bb", "usb-1", 1, 2, "p1", 1, "Pad"}, {"aa:bb", "usb-1", 3, 4, "p1", 2, "Other"},
       true},
      {"other unique id, same port", {"aa:bb", "usb-1", 1, 2, "p1", 0, ""}, {"cc:dd", "usb-1", 1, 2, "p1", 0, ""}, false},
      {"one has a unique id", {"aa:bb", "usb-1", 1, 2, "p1", 0, ""}, {"", "usb-1", 1, 2, "p1", 0, ""}, false},
      {"no unique id, same model on the same physical path", {"", "usb-1/input0", 1, 2, "p1", 0x110, "Pad"},
       {"", "usb-1/input0", 1, 2, "p2", 0x110, "Pad"}, true},
      {"no unique id, another vendor on the same physical path", {"", "usb-1/input0", 1, 2, "p1", 0x110, "Pad"},
       {"", "usb-1/input0", 3, 2, "p1", 0x110, "Pad"}, false},
      {"no unique id, another product on the same physical path", {"", "usb-1/input0", 1, 2, "p1", 0x110, "Pad"},
       {"", "usb-1/input0", 1, 4, "p1", 0x110, "Pad"}, false},
      {"no unique id, another version on the same physical path", {"", "usb-1/input0", 1, 2, "p1", 0x110, "Pad"},
       {"", "usb-1/input0", 1, 2, "p1", 0x111, "Pad"}, false},
      {"no unique id, another name on the same physical path", {"", "usb-1/input0", 1, 2, "p1", 0x110, "Pad"},
       {"", "usb-1/input0", 1, 2, "p1", 0x110, "Other Model"}, false},
      {"no unique id, other physical path", {"", "usb-1/input0", 1, 2, "p1", 0, ""}, {"", "usb-2/input0", 1, 2, "p1", 0, ""}, false},
      {"neither: never the same, even with the same model and port", {"", "", 1, 2, "p1", 0x110, "Pad"},
       {"", "", 1, 2, "p1", 0x110, "Pad"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gamepad::samePad(c.one, c.other), c.same);
    // The answer must not depend on which pad comes first.
    EXPECT_EQ(gamepad::samePad(c.other, c.one), c.same);
    // A pad compared with itself matches exactly when knownAgain() holds. In the last row both
    // identities are identical and still not the same, so knownAgain() must be false there.
    EXPECT_EQ(gamepad::samePad(c.one, c.one), gamepad::knownAgain(c.one)) << "a pad is itself when it can be known";
  }
}

// An empty request takes the first pad, a path is settled by the predicate passed in, and a name
// must match in full, letter case included. Several pads of one name are all returned, in list
// order, rather than one being picked. Access plays no part in the choice: event9 has none and is
// still chosen.
TEST(PadListing, ChoiceByNothingPathOrName) {
  gamepad::PadListing first{"/dev/input/event3", "Pad", "/sys/a", {}, true};
  gamepad::PadListing second{"/dev/input/event7", "Pad", "/sys/b", {}, true};
  gamepad::PadListing third{"/dev/input/event9", "Stick", "/sys/c", {}, false};
  // This name has bytes that a listing shows escaped. It can be asked for by its raw bytes or by
  // the fully escaped spelling, but a mixture of the two matches neither. It also begins with
  // "Pad", which proves that names are not matched by prefix.
  gamepad::PadListing hostile{"/dev/input/event11", "Pad\x1b[2J\xe2\x80\xae", "/sys/d", {}, true};
  const std::vector<gamepad::PadListing> pads = {first, second, third, hostile};
  // A path leads to a node: here, by-id links lead to event7.
  const auto isAt = [](const std::string& which) {
    // The request is copied into the returned predicate, so the predicate does not depend on the
    // caller's string staying alive.
    return [which](const gamepad::PadListing& pad) {
      // rfind from position 0 that yields 0 is a test for the prefix. The links are imitated this
      // way, so the test needs no device nodes.
      return pad.path == which || (which.rfind("/dev/input/by-id/", 0) == 0 && pad.path == "/dev/input/event7");
    };
  };
  using Outcome = gamepad::PadChoice::Outcome;
  struct Case {
    const char* name;
    std::vector<gamepad::PadListing> pads;
    std::string which;
    Outcome outcome;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"nothing: the first", pads, "", Outcome::Chosen, {"/dev/input/event3"}},
      {"nothing, no pads", {}, "", Outcome::None, {}},
      {"a path", pads, "/dev/input/event9", Outcome::Chosen, {"/dev/input/event9"}},
      {"a link", pads, "/dev/input/by-id/usb-Pad-event-joystick", Outcome::Chosen, {"/dev/input/event7"}},
      {"a path that is no pad", pads, "/dev/input/event1", Outcome::None, {}},
      {"a name", pads, "Stick", Outcome::Chosen, {"/dev/input/event9"}},
      {"a name of two", pads, "Pad", Outcome::Several, {"/dev/input/event3", "/dev/input/event7"}},
      {"a name, exactly", pads, "pad", Outcome::None, {}},
      {"a name's own bytes", pads, "Pad\x1b[2J\xe2\x80\xae", Outcome::Chosen, {"/dev/input/event11"}},
      {"a name as --list shows it", pads, "Pad\\x1b[2J\\xe2\\x80\\xae", Outcome::Chosen, {"/dev/input/event11"}},
      {"a name half escaped", pads, "Pad\\x1b[2J\xe2\x80\xae", Outcome::None, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const gamepad::PadChoice choice = gamepad::choosePad(c.pads, c.which, isAt(c.which), common::OutputCharset::Utf8);
    EXPECT_EQ(choice.outcome, c.outcome);
    std::vector<std::string> paths;
    // Matches are compared by path, which is unique in this list, while two of the pads share a
    // name.
    for (const gamepad::PadListing& pad : choice.matches) paths.push_back(pad.path);
    EXPECT_EQ(paths, c.paths);
  }
  // The note about access belongs to describe() alone: describeAll() lists the same third pad
  // without it, and gives "none" for an empty list instead of an empty string.
  EXPECT_EQ(gamepad::describe(first), "gamepad /dev/input/event3  Pad");
  EXPECT_EQ(gamepad::describe(third), "gamepad /dev/input/event9  Stick  (no access)");
  EXPECT_EQ(gamepad::describeAll({first, third}), "/dev/input/event3 (Pad), /dev/input/event9 (Stick)");
  EXPECT_EQ(gamepad::describeAll({}), "none");
}

}  // namespace
