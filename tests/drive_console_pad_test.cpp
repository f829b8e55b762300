// The key loop with a gamepad beside the keys, against a recording device library: which pad
// reads drive, which wait for the stick to be centred, and what the lines say.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <variant>

#include "drive_console/drive_console.h"
#include "drive_console/key_table.h"
#include "fakes/fake_console.h"
#include "fakes/recording_device_library.h"
#include "support/expected_frames.h"

namespace {

using drive_console::KeyRead;
using gamepad::PadKey;
using gamepad::PadRead;
using gamepad::StickPosition;
using testing::ElementsAre;
using testing::IsEmpty;

// The pad's reads after this one were not queued yet when those before it were read.
struct Later {};
using Input = std::variant<KeyRead, PadRead, Later>;

// One script for both: each poll, the keys take one read if a key is first, then the pad takes
// every read of its own that comes first, as if those had arrived together. A stop takes in the
// pad's reads that are first in the script, up to a Later.
class ScriptedInput {
 public:
  // One byte is written to the pipe and not read back, so its read end stays readable and a poll
  // on it returns at once. If that write fails, the read end is closed, as there would be nothing
  // to wake the poll.
  explicit ScriptedInput(std::deque<Input> script) : script_(std::move(script)) {
    int ends[2];
    if (pipe(ends) == 0) {
      readyRead_.reset(ends[0]);
      readyWrite_.reset(ends[1]);
      if (write(readyWrite_.get(), "k", 1) != 1) readyRead_.reset();
    }
  }

  class Keys : public drive_console::KeySource {
   public:
    explicit Keys(ScriptedInput& input) : input_(input) {}
    // Each call allows one key read. Two keys next to each other in a script are therefore taken
    // in two turns of the loop, not in one.
    void addPollDescriptors(std::vector<pollfd>& descriptors) override {
      descriptors.push_back({input_.readyRead_.get(), POLLIN, 0});
      allowed_ = true;
    }
    std::optional<KeyRead> readReady() override {
      if (!allowed_) return std::nullopt;
      // The turn is used up even if a pad read is first in the script, so the keys get no second
      // look before the next poll.
      allowed_ = false;
      // An empty script reads as the end of input each time, so a script with no Enter still ends
      // the run.
      if (input_.script_.empty()) return KeyRead{KeyRead::Kind::EndOfInput, 0, 0, {}};
      // A key does not overtake a pad read or a Later in front of it; this keeps the two sources
      // in the script's order.
      if (!std::holds_alternative<KeyRead>(input_.script_.front())) return std::nullopt;
      KeyRead read = std::get<KeyRead>(input_.script_.front());
      input_.script_.pop_front();
      return read;
    }

   private:
    ScriptedInput& input_;
    bool allowed_ = false;
  };

  class Pad : public gamepad::PadSource {
   public:
    explicit Pad(ScriptedInput& input) : input_(input) {}
    // The pad adds no descriptor, because the pipe added by the keys already keeps the poll from
    // waiting.
    void addPollDescriptors(std::vector<pollfd>&, int&) override {}
    std::optional<PadRead> readReady() override {
      if (!input_.script_.empty() && std::holds_alternative<Later>(input_.script_.front())) {
        // The marker is used up here and nullopt ends this round of pad reads. What follows it in
        // the script is seen only in a later round.
        input_.script_.pop_front();
        return std::nullopt;
      }
      if (input_.script_.empty() || !std::holds_alternative<PadRead>(input_.script_.front())) return std::nullopt;
      PadRead read = std::get<PadRead>(input_.script_.front());
      input_.script_.pop_front();
      // Only these kinds carry a real stick position. A key, a shoulder or a lost pad has a
      // default one, which would overwrite the last known position if it were copied.
      if (read.kind == PadRead::Kind::Stick || read.kind == PadRead::Kind::Gap || read.kind == PadRead::Kind::Back) {
        stick_ = read.stick;
      }
      return read;
    }
    // Before the first read that carries a position, the answer is the stick as it was when the
    // pad was opened.
    StickPosition stick() const override { return stick_.value_or(input_.stickAtOpen); }
    // Walks the pad reads at the front up to the first key read or Later. Stick moves, gaps and
    // drive keys are dropped, the others are kept for readReady. With D-pad Ahead, D-pad Stop and
    // Enter queued, Ahead goes, Stop is first in the script again and Enter is untouched.
    StickPosition takeInQueued() override {
      std::deque<Input> kept;
      auto& script = input_.script_;
      while (!script.empty() && std::holds_alternative<PadRead>(script.front())) {
        const PadRead read = std::get<PadRead>(script.front());
        script.pop_front();
        // These reads are older than the stop being made and could start the motors again. Stop
        // and End are let through, since losing one would lose a wish to stop or to quit.
        const bool moves = read.kind == PadRead::Kind::Stick || read.kind == PadRead::Kind::Gap ||
                           (read.kind == PadRead::Kind::Key && read.key != PadKey::Stop && read.key != PadKey::End);
        // A dropped move still counts for where the stick is now, and so for whether it has been
        // seen centred. A Back is not taken here: it is put back, and readReady takes its position
        // later.
        if (read.kind == PadRead::Kind::Stick || read.kind == PadRead::Kind::Gap) stick_ = read.stick;
        if (!moves) kept.push_back(read);
      }
      // Inserted as one block, so the kept reads stay in the order they came in.
      script.insert(script.begin(), kept.begin(), kept.end());
      return stick();
    }

   private:
    ScriptedInput& input_;
    std::optional<StickPosition> stick_;
  };

  // Set by the test before the run starts, as the pad may be asked for its position before any
  // read.
  StickPosition stickAtOpen{{0, 0}, true};

 private:
  std::deque<Input> script_;
  common::UniqueFd readyRead_;
  common::UniqueFd readyWrite_;
};

constexpr int A = test_support::kPortA;
constexpr int C = test_support::kPortC;
// The first pair holds the powers for the ports A and C, the flag says whether the stick is
// centred. Negative power drives ahead, so kAhead sends what the key 8 sends and kRight what the
// key 6 sends.
const StickPosition kCentre{{0, 0}, true};
const StickPosition kAhead{{-30, -30}, false};
const StickPosition kRight{{30, -30}, false};
const StickPosition kHalfRight{{15, -15}, false};

const Input kLater = Later{};
Input key(int code) { return KeyRead{KeyRead::Kind::Key, code, 0, {}}; }
// PadRead takes kind, stick, key, text and the shoulder's state. In reads of a kind other than
// Key, PadKey::Stop only fills the place and is no stop.
Input stick(StickPosition position) { return PadRead{PadRead::Kind::Stick, position, PadKey::Stop, {}}; }
Input padKey(PadKey which) { return PadRead{PadRead::Kind::Key, {}, which, {}}; }
Input gap(StickPosition position) { return PadRead{PadRead::Kind::Gap, position, PadKey::Stop, {}}; }
// This text is printed as it stands, while the one in back() is only the pad's name, which the
// printed line puts after "gamepad back: ".
Input gone() { return PadRead{PadRead::Kind::Gone, {}, PadKey::Stop, "lost the gamepad Pad (it was removed)"}; }
Input back(StickPosition position) { return PadRead{PadRead::Kind::Back, position, PadKey::Stop, "Pad"}; }
Input shoulder(bool held) { return PadRead{PadRead::Kind::Shoulder, {}, PadKey::Stop, {}, held}; }
Input notice() { return PadRead{PadRead::Kind::Notice, {}, PadKey::Stop, "another gamepad ignored: Other (/dev/x)"}; }
Input continued() { return KeyRead{KeyRead::Kind::Continued, 0, SIGCONT, {}}; }
Input suspend() { return KeyRead{KeyRead::Kind::Suspend, 0, SIGTSTP, {}}; }
const Input kEnterKey = key(drive_console::kKeyEnter);

struct PadRun {
  fakes::RecordingDeviceLibrary library;
  fakes::RecordingConsole console;
  int exitStatus = -1;
  bool padOpened = false;

  // The keys and the pad both hold a reference to the one input, which keeps their reads in a
  // single order. It is declared first, so it outlives them and the options.
  void drive(std::deque<Input> script, StickPosition atOpen = kCentre, bool hold = false) {
    ScriptedInput input(std::move(script));
    input.stickAtOpen = atOpen;
    nxt_link::NxtLink link(library);
    drive_console::DriveOptions options;
    // Setting the option is what turns the hold rules on; left unset, the pad drives without its
    // shoulder button.
    if (hold) options.hold = drive_console::kFirstRepeatGap;
    options.openPad = [&](std::string&) {
      padOpened = true;
      // Written into the library's own call list, so that the opening of the pad can be placed in
      // order against the device calls.
      library.log.calls.push_back("openPad");
      return std::make_unique<ScriptedInput::Pad>(input);
    };
    exitStatus = drive_console::runDriveConsole(
        link, [&] { return std::make_unique<ScriptedInput::Keys>(input); }, console, options);
  }

  std::vector<std::pair<int, int>> sentPowers() const {
    std::vector<std::pair<int, int>> powers;
    for (const fakes::RecordedSend& send : library.log.sends) {
      // Byte 1 of a frame is the port and byte 2 the power as a signed byte: 226 reads as -30 only
      // after the cast. at() throws on a shorter frame, so these runs may send output commands
      // only.
      powers.emplace_back(send.command.at(1), static_cast<std::int8_t>(send.command.at(2)));
    }
    return powers;
  }
};

using Pairs = std::vector<std::pair<int, int>>;
// Each pair becomes two sends, port A first and then port C, which is the order the frames go out
// in.
Pairs pairs(std::initializer_list<std::pair<int, int>> powersAC) {
  Pairs all;
  for (auto [a, c] : powersAC) {
    all.emplace_back(A, a);
    all.emplace_back(C, c);
  }
  return all;
}

TEST(DriveConsoleWithPad, PadScripts) {
  struct Case {
    const char* name;
    std::deque<Input> script;
    StickPosition atOpen;
    std::vector<std::string> messages;  // after the start message
    std::vector<std::string> errors;
    // Every send of the run, the final stop included. A read that must be ignored shows as a pair
    // that is absent here, not as a zero pair.
    Pairs powers;
  };
  // In the second row the stick is already pushed when the pad opens, so kRight sends nothing,
  // kCentre only frees the stick, and kAhead is the first to drive. A drive key asks for no such
  // centring: in the fourth row kHalfRight drives straight after the 8, with 15 and -15.
  const Case cases[] = {
      {"the stick drives without a line; its centre stops",
       {stick(kAhead), stick(kHalfRight), stick(kCentre), kEnterKey}, kCentre, {"Stop\n"}, {},
       pairs({{-30, -30}, {15, -15}, {0, 0}, {0, 0}})},
      {"pushed at the start: drives once centred",
       {stick(kRight), stick(kCentre), stick(kAhead), kEnterKey}, kAhead, {"Stop\n"}, {},
       pairs({{-30, -30}, {0, 0}})},
      {"after 5 the pushed stick waits for its centre",
       {stick(kAhead), key('5'), kLater, stick(kRight), stick(kHalfRight), stick(kCentre), stick(kRight), kEnterKey}, kCentre,
       {"Stop\n", "Stop\n"}, {}, pairs({{-30, -30}, {0, 0}, {30, -30}, {0, 0}})},
      {"a key overrides the held stick until it moves again",
       {stick(kRight), key('8'), stick(kHalfRight), kEnterKey}, kCentre, {"Foward\n", "Stop\n"}, {},
       pairs({{30, -30}, {-30, -30}, {15, -15}, {0, 0}})},
      {"the D-pad and the buttons act as their keys, with their lines",
       {padKey(PadKey::Ahead), padKey(PadKey::Left), padKey(PadKey::Right), padKey(PadKey::Stop),
        padKey(PadKey::End)},
       kCentre, {"Foward\n", "Turn Left\n", "Turn Right\n", "Stop\n", "Stop\n"}, {},
       pairs({{-30, -30}, {-30, 30}, {30, -30}, {0, 0}, {0, 0}})},
      {"a stick move queued when a 5 is read after other keys is older than it: it only moves the stick",
       {key('8'), key('8'), key('5'), stick(kRight), kEnterKey}, kCentre, {"Foward\n", "Foward\n", "Stop\n", "Stop\n"},
       {}, pairs({{-30, -30}, {-30, -30}, {0, 0}, {0, 0}})},
      {"a stick queued centred at the stop counts as seen: the next push drives",
       {stick(kAhead), key('5'), stick(kCentre), kLater, stick(kRight), kEnterKey}, kCentre, {"Stop\n", "Stop\n"}, {},
       pairs({{-30, -30}, {0, 0}, {30, -30}, {0, 0}})},
      {"the D-pad's drive keys queued at a stop are dropped, its stop still counts",
       {key('5'), padKey(PadKey::Ahead), padKey(PadKey::Stop), kEnterKey}, kCentre, {"Stop\n", "Stop\n", "Stop\n"}, {},
       pairs({{0, 0}, {0, 0}, {0, 0}})},
      {"the pad's stop also waits for the centre",
       {stick(kAhead), padKey(PadKey::Stop), stick(kRight), kEnterKey}, kCentre, {"Stop\n", "Stop\n"}, {},
       pairs({{-30, -30}, {0, 0}, {0, 0}})},
      {"a gap in the events stops, silently, and waits for the centre",
       {stick(kAhead), gap(kAhead), kLater, stick(kRight), stick(kCentre), stick(kRight), kEnterKey}, kCentre, {"Stop\n"},
       {}, pairs({{-30, -30}, {0, 0}, {30, -30}, {0, 0}})},
      {"a gap with the stick centred: the next push drives",
       {stick(kAhead), gap(kCentre), kLater, stick(kRight), kEnterKey}, kCentre, {"Stop\n"}, {},
       pairs({{-30, -30}, {0, 0}, {30, -30}, {0, 0}})},
      {"the pad gone stops the motors, says so once, and the keys drive on",
       {stick(kAhead), gone(), key('4'), kEnterKey}, kCentre, {"Turn Left\n", "Stop\n"},
       {"lost the gamepad Pad (it was removed)"}, pairs({{-30, -30}, {0, 0}, {-30, 30}, {0, 0}})},
      {"the pad back pushed waits for its centre; no pair when it comes",
       {gone(), kLater, back(kAhead), kLater, stick(kRight), stick(kCentre), stick(kAhead), kEnterKey}, kCentre, {"Stop\n"},
       {"lost the gamepad Pad (it was removed)", "gamepad back: Pad"}, pairs({{0, 0}, {-30, -30}, {0, 0}})},
      {"the pad back centred drives at its first push",
       {key('8'), gone(), kLater, back(kCentre), kLater, stick(kRight), kEnterKey}, kCentre, {"Foward\n", "Stop\n"},
       {"lost the gamepad Pad (it was removed)", "gamepad back: Pad"},
       pairs({{-30, -30}, {0, 0}, {30, -30}, {0, 0}})},
      {"another pad is one line", {notice(), kEnterKey}, kCentre, {"Stop\n"},
       {"another gamepad ignored: Other (/dev/x)"}, pairs({{0, 0}})},
      {"after a continue what the pad queued is dropped, and the stick waits for its centre",
       {stick(kAhead), continued(), stick(kRight), padKey(PadKey::Ahead), key('x'), stick(kHalfRight), stick(kCentre),
        stick(kRight), kEnterKey},
       kCentre, {"Stop\n"}, {}, pairs({{-30, -30}, {0, 0}, {0, 0}, {30, -30}, {0, 0}})},
      {"while suspending the stick is dropped, the pad's stop counts",
       {stick(kAhead), suspend(), stick(kRight), padKey(PadKey::Ahead), padKey(PadKey::Stop), kEnterKey}, kCentre,
       {"Stop\n", "Stop\n"}, {}, pairs({{-30, -30}, {0, 0}, {0, 0}})},
      {"while suspending the pad's start ends the program", {stick(kAhead), suspend(), padKey(PadKey::End)},
       kCentre, {"Stop\n"}, {}, pairs({{-30, -30}, {0, 0}, {0, 0}})},
      {"after the suspend the pushed stick waits for its centre",
       {stick(kAhead), suspend(), key('x'), stick(kRight), stick(kCentre), stick(kHalfRight), kEnterKey}, kCentre,
       {"Stop\n"}, {}, pairs({{-30, -30}, {0, 0}, {0, 0}, {15, -15}, {0, 0}})},
      {"nothing of the pad after Enter", {kEnterKey, stick(kAhead)}, kCentre, {"Stop\n"}, {}, pairs({{0, 0}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new run for each row, since the recorded sends and lines add up over a run.
    PadRun run;
    run.drive(c.script, c.atOpen);
    std::vector<std::string> messages = {"Communication start with NXT...\n"};
    messages.insert(messages.end(), c.messages.begin(), c.messages.end());
    EXPECT_EQ(run.console.messages, messages);
    EXPECT_EQ(run.console.errors, c.errors);
    // The full sequences are compared, so a pair too many fails as surely as one that is missing.
    EXPECT_EQ(run.sentPowers(), c.powers);
    EXPECT_EQ(run.exitStatus, 0);
  }
}

// With --hold the pad drives only while its left shoulder button is held.
TEST(DriveConsoleWithPad, HoldScripts) {
  // There is no column for the stick at the opening: each of these runs opens with it centred.
  struct Case {
    const char* name;
    std::deque<Input> script;
    std::vector<std::string> messages;  // after the start message
    std::vector<std::string> errors;
    Pairs powers;
  };
  // In the first row the push to kAhead sends nothing, but its position is kept and the press of
  // the shoulder sends -30, -30 at once. In the last row losing the pad also ends the press, so
  // kRight waits for the next shoulder(true) and is sent then.
  const Case cases[] = {
      {"the stick pushed before the press drives at it; let go, the stop",
       {stick(kAhead), shoulder(true), stick(kRight), shoulder(false), stick(kHalfRight), kEnterKey},
       {"Stop\n", "Stop\n"}, {}, pairs({{-30, -30}, {30, -30}, {0, 0}, {0, 0}})},
      {"the press with the stick centred sends nothing; the next push drives",
       {shoulder(true), stick(kRight), kEnterKey}, {"Stop\n"}, {}, pairs({{30, -30}, {0, 0}})},
      {"without the shoulder the D-pad's drive keys do nothing, its stop and end still act",
       {padKey(PadKey::Ahead), padKey(PadKey::Stop), padKey(PadKey::End)}, {"Stop\n", "Stop\n"}, {},
       pairs({{0, 0}, {0, 0}})},
      {"with the shoulder held the D-pad drives",
       {shoulder(true), padKey(PadKey::Left), shoulder(false), kEnterKey}, {"Turn Left\n", "Stop\n", "Stop\n"}, {},
       pairs({{-30, 30}, {0, 0}, {0, 0}})},
      {"let go with nothing driving: no line, no pair", {shoulder(true), shoulder(false), kEnterKey}, {"Stop\n"}, {},
       pairs({{0, 0}})},
      {"the pad gone and back: the stick waits for a new press",
       {shoulder(true), stick(kAhead), gone(), kLater, back(kCentre), kLater, stick(kRight), shoulder(true), kEnterKey},
       {"Stop\n"}, {"lost the gamepad Pad (it was removed)", "gamepad back: Pad"},
       pairs({{-30, -30}, {0, 0}, {30, -30}, {0, 0}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PadRun run;
    // The last argument turns the hold rules on, the one difference in setup from the scripts
    // above.
    run.drive(c.script, kCentre, true);
    std::vector<std::string> messages = {"Communication start with NXT...\n"};
    messages.insert(messages.end(), c.messages.begin(), c.messages.end());
    EXPECT_EQ(run.console.messages, messages);
    EXPECT_EQ(run.console.errors, c.errors);
    EXPECT_EQ(run.sentPowers(), c.powers);
    EXPECT_EQ(run.exitStatus, 0);
  }
}

TEST(DriveConsoleWithPad, PadIsOpenedBeforeTheSearchAndAMissingOneCostsNone) {
  {
    PadRun run;
    run.drive({kEnterKey});
    // Guards the two indexed reads below; with fewer calls they would go past the end of the list.
    ASSERT_GE(run.library.log.calls.size(), 2u);
    EXPECT_EQ(run.library.log.calls[0], "openPad");
    EXPECT_EQ(run.library.log.calls[1], "createNXTIterator(1, 5)");
  }
  // Built by hand, because PadRun::drive always gives a pad that opens.
  fakes::RecordingDeviceLibrary library;
  fakes::RecordingConsole console;
  ScriptedInput input({kEnterKey});
  nxt_link::NxtLink link(library);
  drive_console::DriveOptions options;
  // A null pad together with a text is how a failed opening is told. The text becomes the error
  // line unchanged and the run ends with status 1.
  options.openPad = [](std::string& error) -> std::unique_ptr<gamepad::PadSource> {
    error = "no gamepad found";
    return nullptr;
  };
  const int status = drive_console::runDriveConsole(
      link, [&] { return std::make_unique<ScriptedInput::Keys>(input); }, console, options);
  EXPECT_EQ(status, 1);
  EXPECT_THAT(library.log.calls, IsEmpty()) << "no search without the pad";
  EXPECT_THAT(console.errors, ElementsAre("no gamepad found"));
  EXPECT_THAT(console.messages, IsEmpty());
}

}  // namespace
