// --hold's rules on a clock the test moves: what lets a held drive key go, and when.
#include "drive_console/key_hold.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drive_console/key_decoder.h"
#include "drive_console/key_table.h"

namespace {

using drive_console::KeyHold;
using std::chrono::milliseconds;

// The same coding the decoder uses for releases: key code plus offset.
constexpr int released(int key) { return drive_console::kRelease + key; }

struct Step {
  milliseconds at;  // since the start
  // The value 0 is free to mark a step without a key, as no row uses it as a key code.
  int code;         // 0: only the time passes
  bool letsGo;      // the held key counts as let go here
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

// A held key goes at a release, at a focus-out or at a deadline. The first press allows 750 ms,
// enough to bridge the pause before a keyboard starts repeating; each repeat then sets the
// deadline to 150 ms after itself.
TEST(KeyHold, LetsGoAtAReleaseAFocusOutOrAGapWithoutARepeat) {
  const int other = drive_console::kOtherKey;
  const int focusOut = drive_console::kFocusOut;
  // Deadlines are inclusive: held at 749 ms, let go at 750. In the row of repeats the last press
  // at 780 ms sets 780 + 150 = 930. When 6 takes over from 8 at 700 ms it gets 700 + 750 = 1450,
  // so 800 ms, past the old deadline, changes nothing. A release naming another drive key is
  // ignored, but one with the other-key code counts for the held key, since a layout may report a
  // different code for the key that was pressed.
  const Case cases[] = {
      {"the release, with no time passed", {{milliseconds(0), '8', false}, {milliseconds(0), released('8'), true}}},
      {"a release with another code (a French layout)",
       {{milliseconds(0), '8', false}, {milliseconds(10), released(other), true}}},
      {"a focus-out", {{milliseconds(0), '6', false}, {milliseconds(10), focusOut, true}}},
      {"an older drive key let go leaves the newer one held",
       {{milliseconds(0), '4', false}, {milliseconds(5), '8', false}, {milliseconds(10), released('4'), false},
        {milliseconds(20), released('8'), true}}},
      {"the first gap without a repeat",
       {{milliseconds(0), '8', false}, {milliseconds(749), 0, false}, {milliseconds(750), 0, true}}},
      {"repeats every 40 ms keep it held; 150 ms after the last it is let go",
       {{milliseconds(0), '8', false}, {milliseconds(660), '8', false}, {milliseconds(700), '8', false},
        {milliseconds(740), '8', false}, {milliseconds(780), '8', false}, {milliseconds(929), 0, false},
        {milliseconds(930), 0, true}}},
      {"another drive key takes over, with a first gap of its own",
       {{milliseconds(0), '8', false}, {milliseconds(700), '6', false}, {milliseconds(800), 0, false},
        {milliseconds(1449), 0, false}, {milliseconds(1450), 0, true}}},
      {"5 stops by itself: nothing left to let go",
       {{milliseconds(0), '8', false}, {milliseconds(10), '5', false}, {milliseconds(20), released('8'), false},
        {milliseconds(2000), 0, false}}},
      {"Enter, the same", {{milliseconds(0), '8', false}, {milliseconds(10), drive_console::kKeyEnter, false},
                           {milliseconds(2000), 0, false}}},
      {"an other key keeps nothing held longer",
       {{milliseconds(0), '8', false}, {milliseconds(700), 'x', false}, {milliseconds(750), 0, true}}},
      {"a release with nothing held", {{milliseconds(0), released('8'), false}, {milliseconds(1), focusOut, false}}},
      {"a report is no release",
       {{milliseconds(0), '8', false}, {milliseconds(1), drive_console::kFocusIn, false},
        {milliseconds(2), drive_console::kDeviceAttributes, false}, {milliseconds(750), 0, true}}},
      {"let go once, not twice",
       {{milliseconds(0), '8', false}, {milliseconds(10), released('8'), true}, {milliseconds(2000), 0, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyHold hold;
    // The clock is never read; only the distances from this point matter.
    const KeyHold::Clock::time_point start{};
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      // letsGo both takes in the code and answers, so steps must run in order on one object;
      // ranOut asks only about the time.
      const bool letGo = step.code != 0 ? hold.letsGo(step.code, start + step.at) : hold.ranOut(start + step.at);
      EXPECT_EQ(letGo, step.letsGo);
    }
  }
}

TEST(KeyHold, TheFirstGapIsTheOneGiven) {
  // The 2000 ms replace only the first gap. A repeat at 1000 ms moves the deadline to 1150, which
  // is earlier than the 2000 it replaces.
  KeyHold hold(milliseconds(2000));
  const KeyHold::Clock::time_point start{};
  EXPECT_FALSE(hold.deadline().has_value());
  hold.letsGo('8', start);
  EXPECT_EQ(hold.deadline(), start + milliseconds(2000));
  hold.letsGo('8', start + milliseconds(1000));
  EXPECT_EQ(hold.deadline(), start + milliseconds(1150));
  // After forget there is neither a key nor a deadline, so even a time far past the old one lets
  // nothing go.
  hold.forget();
  EXPECT_FALSE(hold.deadline().has_value());
  EXPECT_FALSE(hold.ranOut(start + milliseconds(5000)));
}

}  // namespace
