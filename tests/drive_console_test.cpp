// The whole run against a recording device library: call order, frames, lines, exit status.
#include "drive_console/drive_console.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "drive_console/key_table.h"
#include "fakes/fake_console.h"
#include "fakes/recording_device_library.h"
#include "support/expected_frames.h"

namespace {

using drive_console::KeyRead;
using fakes::ScriptedKeySource;
using testing::AllOf;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;

struct DriveRun {
  fakes::RecordingDeviceLibrary library;
  fakes::RecordingConsole console;
  int exitStatus = -1;

  // The key source writes its reads into the library's call list, so one list shows key reads and
  // device calls in their true order. Failure settings on the library have to be made before this
  // call, as the whole run happens inside it.
  void drive(std::deque<KeyRead> script) {
    // The link lives only as long as this call, so whatever it releases is in the log before a
    // test looks at it.
    nxt_link::NxtLink link(library);
    exitStatus = drive_console::runDriveConsole(
        link, [&] { return std::make_unique<ScriptedKeySource>(library.log, script); }, console);
  }

  // The (port, power) pairs of every send, in order.
  std::vector<std::pair<int, int>> sentPowers() const {
    std::vector<std::pair<int, int>> powers;
    for (const fakes::RecordedSend& send : library.log.sends) {
      // The cast brings the sign back: a power byte of 226 is -30. Without it a motor driving
      // ahead would read as a large positive power.
      powers.emplace_back(send.command.at(1), static_cast<std::int8_t>(send.command.at(2)));
    }
    return powers;
  }
};

constexpr int A = test_support::kPortA;
constexpr int C = test_support::kPortC;
constexpr int kEnter = drive_console::kKeyEnter;

TEST(DriveConsole, CallsTheLibraryInOrderAndSendsTwoFramesPerKey) {
  DriveRun run;
  // The 'x' comes first because it is not in the key table: it sends the start-up state, two
  // frames of power 0, and prints nothing.
  run.drive({ScriptedKeySource::key('x'), ScriptedKeySource::key('8'), ScriptedKeySource::key(kEnter)});

  // The search is released once the brick is open and before the first key is read. The match is
  // exact, so an extra call anywhere, such as a second search, fails too.
  EXPECT_THAT(run.library.log.calls,
              ElementsAre("createNXTIterator(1, 5)", "getNXT", "destroyNXTIterator",
                          "readKey", "startDirectCommand", "startDirectCommand",
                          "readKey", "startDirectCommand", "startDirectCommand",
                          "readKey", "startDirectCommand", "startDirectCommand", "destroyNXT"));
  for (const fakes::RecordedSend& send : run.library.log.sends) {
    // No send may block the key loop. The answer asked for on the pair's second frame is therefore
    // not waited for inside the send itself.
    EXPECT_FALSE(send.waited);
    // The pair's second frame asks the brick to confirm the pair.
    EXPECT_EQ(send.requireResponse, send.command.at(1) == C);
    EXPECT_EQ(send.commandLength, 11u);
    EXPECT_FALSE(send.hasResponseBuffer);
    EXPECT_EQ(send.responseBufferSize, 0u);
  }
  // Sends 0 and 1 belong to the 'x', so index 2 is the first frame of the 8. The whole frame is
  // compared here, not just its port and power.
  EXPECT_EQ(run.library.log.sends.at(2).command, test_support::outputCommand(A, -30));
  EXPECT_THAT(run.console.messages, ElementsAre("Communication start with NXT...\n", "Foward\n", "Stop\n"));
  EXPECT_THAT(run.console.errors, IsEmpty());
  EXPECT_EQ(run.exitStatus, 0);
}

TEST(DriveConsole, KeyScripts) {
  struct Case {
    const char* name;
    std::deque<KeyRead> script;
    std::vector<std::string> messages;  // after the start message
    std::vector<std::pair<int, int>> powers;
    // A run ended by a signal gives 128 plus the signal's number: 130 for SIGINT, which is 2, and
    // 143 for SIGTERM, which is 15.
    int exitStatus;
  };
  // An unlisted key sends the current state again instead of sending nothing. In the third row the
  // 7 repeats -30 and 30 from the 4 before it, and in the first row the 'a' repeats the zeros of
  // the start. However a run ends, its last pair is a stop.
  const Case cases[] = {
      {"unlisted first key sends the start-up state",
       {ScriptedKeySource::key('a'), ScriptedKeySource::key(kEnter)},
       {"Stop\n"},
       {{A, 0}, {C, 0}, {A, 0}, {C, 0}},
       0},
      {"same key twice prints and sends twice",
       {ScriptedKeySource::key('6'), ScriptedKeySource::key('6'), ScriptedKeySource::key(kEnter)},
       {"Turn Right\n", "Turn Right\n", "Stop\n"},
       {{A, 30}, {C, -30}, {A, 30}, {C, -30}, {A, 0}, {C, 0}},
       0},
      {"unlisted key while driving keeps the powers, silently",
       {ScriptedKeySource::key('4'), ScriptedKeySource::key('7'), ScriptedKeySource::key('5'),
        ScriptedKeySource::key(kEnter)},
       {"Turn Left\n", "Stop\n", "Stop\n"},
       {{A, -30}, {C, 30}, {A, -30}, {C, 30}, {A, 0}, {C, 0}, {A, 0}, {C, 0}},
       0},
      {"a two-code key is two presses, the second acting as itself",
       {ScriptedKeySource::key(224), ScriptedKeySource::key('8'), ScriptedKeySource::key(kEnter)},
       {"Foward\n", "Stop\n"},
       {{A, 0}, {C, 0}, {A, -30}, {C, -30}, {A, 0}, {C, 0}},
       0},
      {"keys after Enter are not read",
       {ScriptedKeySource::key(kEnter), ScriptedKeySource::key('8')},
       {"Stop\n"},
       {{A, 0}, {C, 0}},
       0},
      {"Ctrl-C while driving stops the motors, prints nothing, ends 130",
       {ScriptedKeySource::key('8'), ScriptedKeySource::signal(SIGINT)},
       {"Foward\n"},
       {{A, -30}, {C, -30}, {A, 0}, {C, 0}},
       130},
      {"SIGTERM ends 143",
       {ScriptedKeySource::signal(SIGTERM)},
       {},
       {{A, 0}, {C, 0}},
       143},
      {"end of input stops the motors and ends 0",
       {ScriptedKeySource::key('6')},
       {"Turn Right\n"},
       {{A, 30}, {C, -30}, {A, 0}, {C, 0}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriveRun run;
    run.drive(c.script);
    std::vector<std::string> messages = {"Communication start with NXT...\n"};
    messages.insert(messages.end(), c.messages.begin(), c.messages.end());
    EXPECT_EQ(run.console.messages, messages);
    EXPECT_EQ(run.sentPowers(), c.powers);
    EXPECT_THAT(run.console.errors, IsEmpty());
    EXPECT_EQ(run.exitStatus, c.exitStatus);
    // The brick is released last on each way out, after the stop has been sent, as a stop needs
    // the open brick.
    EXPECT_EQ(run.library.log.calls.back(), "destroyNXT");
  }
}

TEST(DriveConsole, NoBrickFoundEndsWithOneErrorLineAndNoOtherCall) {
  DriveRun run;
  run.library.searchCode = nFANTOM100::kStatusNoBrickFound;
  run.drive({ScriptedKeySource::key('8')});

  // With no brick there is no iterator to release, and no key is read. The missing start message
  // shows that it is printed only once the search has found something.
  EXPECT_THAT(run.library.log.calls, ElementsAre("createNXTIterator(1, 5)"));
  EXPECT_THAT(run.console.messages, IsEmpty());
  EXPECT_THAT(run.console.errors, ElementsAre(HasSubstr("no brick found")));
  EXPECT_EQ(run.exitStatus, 1);
}

TEST(DriveConsole, FailedOpenReleasesTheSearchAndSendsNothing) {
  struct Case {
    const char* name;
    // Handed to the fake library as the result of getNXT; the search before it still succeeds.
    std::int32_t openCode;
    const char* explanation;
  };
  const Case cases[] = {
      {"busy", nFANTOM100::kStatusBrickBusy, "cannot open the brick: the brick is busy: another program holds it"},
      {"permission denied", nFANTOM100::kStatusPermissionDenied, "permission denied: no udev rule gave this user"},
      {"permission denied, no seat", nFANTOM100::kStatusNoSeat, "log in at the machine's own seat"},
      {"gone", nFANTOM100::kStatusBrickGone, "unplugged"},
      {"not paired", nFANTOM100::kStatusNotPaired, "pair it once with bluetoothctl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriveRun run;
    run.library.openCode = c.openCode;
    run.drive({ScriptedKeySource::key('8')});
    // The iterator is released although the open failed. There is no destroyNXT, because no brick
    // was opened that could be released.
    EXPECT_THAT(run.library.log.calls, ElementsAre("createNXTIterator(1, 5)", "getNXT", "destroyNXTIterator"));
    EXPECT_THAT(run.console.messages, ElementsAre("Communication start with NXT...\n"));
    // Both parts must be in the same single line: the advice for the user and the library's own
    // text in brackets.
    EXPECT_THAT(run.console.errors, ElementsAre(AllOf(HasSubstr(c.explanation), HasSubstr("(fake: open failed)"))));
    EXPECT_EQ(run.exitStatus, 1);
  }
}

TEST(DriveConsole, FailedSendIsReportedOncePerKeyAndLaterSendsAreTried) {
  DriveRun run;
  // Sends are counted from 0 over the whole run: the 8 makes 0 and 1, the 4 makes 2 and 3.
  run.library.log.failingSends = {2, 3};  // both frames of the second key
  run.drive({ScriptedKeySource::key('8'), ScriptedKeySource::key('4'), ScriptedKeySource::key('6'),
             ScriptedKeySource::key(kEnter)});

  // Four keys with two frames each. The second frame goes out even when the first has failed, and
  // a failed key does not end the driving.
  EXPECT_EQ(run.library.log.sends.size(), 8u);
  EXPECT_THAT(run.console.errors, ElementsAre(HasSubstr("sending to the brick failed")));
  // The line quotes the first failure of the pair; the failure of send 3 adds no line of its own.
  EXPECT_THAT(run.console.errors.front(), HasSubstr("fake: send 2 failed"));
  // The failure was in the middle of the run and the final stop got through, so the status is
  // still 0.
  EXPECT_EQ(run.exitStatus, 0);
}

TEST(DriveConsole, StopThatFailsOnEnterSaysTheMotorsMayRunAndEndsOne) {
  // Sends 0 and 1 are the 8, so 2 is the stop's frame for port A and 3 the one for port C. Either
  // one failing leaves a motor that may be running.
  for (std::size_t failing : {2u, 3u}) {
    SCOPED_TRACE("failing send " + std::to_string(failing));
    DriveRun run;
    run.library.log.failingSends = {failing};
    run.drive({ScriptedKeySource::key('8'), ScriptedKeySource::key(kEnter)});
    // With send 2 failing, send 3 is still made: a failed stop on one motor must not keep the
    // other from its own.
    EXPECT_EQ(run.library.log.sends.size(), 4u);
    EXPECT_THAT(run.console.errors, ElementsAre(HasSubstr("motors may still be running")));
    EXPECT_EQ(run.library.log.calls.back(), "destroyNXT");
    EXPECT_EQ(run.exitStatus, 1);
  }
}

TEST(DriveConsole, KeysThatCannotBeReadStopTheMotorsAndEndOne) {
  DriveRun run;
  // A failed read carries its reason as text, and the error line quotes it after "cannot read
  // keys: ".
  run.drive({ScriptedKeySource::key('8'), KeyRead{KeyRead::Kind::Failed, 0, 0, "read a key: Input/output error"}});
  EXPECT_EQ(run.sentPowers(), (std::vector<std::pair<int, int>>{{A, -30}, {C, -30}, {A, 0}, {C, 0}}));
  EXPECT_THAT(run.console.errors, ElementsAre("cannot read keys: read a key: Input/output error"));
  EXPECT_EQ(run.exitStatus, 1);
}

// A stop that finds the brick gone, at its own frame or already lost, looks for it at once and
// sends the stop to it if it is back; otherwise it says so once the stop's second is over.
TEST(DriveConsole, StopThatFindsTheBrickGoneLooksOnceMoreAndStopsTheBrickThatIsBack) {
  // One lost brick per row: which send finds it gone, at which look it is back, and what the run
  // then calls, sends and prints.
  struct Case {
    const char* name;
    std::deque<KeyRead> keys;
    std::size_t failingSend;  // the send that finds the brick gone
    std::size_t backAtLook;   // 0: never
    // Starts at the send that found the brick gone. Left empty in the rows where the brick stays
    // away, which skips the check of the calls.
    std::vector<std::string> callsFromTheLoss;
    std::vector<std::pair<int, int>> powers;
    std::vector<std::string> lines;
    int exitStatus;
  };
  const std::deque<KeyRead> driveThenEnter = {ScriptedKeySource::key('8'), ScriptedKeySource::key(kEnter)};
  // The looking ends with a full stop of two frames to the brick that was found, and only then is
  // the brick released.
  const std::vector<std::string> stoppedOnTheBrickThatIsBack = {"lookAgain", "found", "startDirectCommand",
                                                                "startDirectCommand", "destroyNXT"};
  // The number is the index of the send that failed, which the fake library puts into its error
  // text.
  const auto lost = [](std::size_t send) {
    return "lost the brick (fake: send " + std::to_string(send) + " failed); waiting for it to come back; Enter quits";
  };
  const auto notReached = [](std::size_t send) {
    return "the stop did not reach the brick, its motors may still be running: the brick is gone: it was unplugged "
           "or switched off (fake: send " + std::to_string(send) + " failed)";
  };
  // The first list is taken by value and extended, so the shared tail stays unchanged for the
  // other rows.
  const auto withPrefix = [](std::vector<std::string> first, const std::vector<std::string>& then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
  };
  // In the first row the 8 makes sends 0 and 1, and the stop's frame for A is send 2. It finds the
  // brick gone, so the frame for C is not sent. The brick found again gets both frames anew, which
  // makes the powers end in A 0, A 0, C 0. In the third row the loss is at the first frame of the
  // 6, and the readKey of the Enter comes before the look.
  const Case cases[] = {
      {"the stop's first frame, back at once", driveThenEnter, 2, 1,
       withPrefix({"startDirectCommand", "createLook", "destroyNXT"}, stoppedOnTheBrickThatIsBack),
       {{A, -30}, {C, -30}, {A, 0}, {A, 0}, {C, 0}}, {lost(2), "the brick is back; it was stopped; press a key to drive it"}, 0},
      {"the stop's second frame, back at once", driveThenEnter, 3, 1,
       withPrefix({"startDirectCommand", "createLook", "destroyNXT"}, stoppedOnTheBrickThatIsBack),
       {{A, -30}, {C, -30}, {A, 0}, {C, 0}, {A, 0}, {C, 0}}, {lost(3), "the brick is back; it was stopped; press a key to drive it"}, 0},
      {"lost before Enter, looked for at the Enter",
       {ScriptedKeySource::key('8'), ScriptedKeySource::key('6'), ScriptedKeySource::key(kEnter)}, 2, 1,
       withPrefix({"startDirectCommand", "createLook", "destroyNXT", "readKey"}, stoppedOnTheBrickThatIsBack),
       {{A, -30}, {C, -30}, {A, 30}, {A, 0}, {C, 0}}, {lost(2), "the brick is back; it was stopped; press a key to drive it"}, 0},
      {"the stop's first frame, never back", driveThenEnter, 2, 0, {}, {{A, -30}, {C, -30}, {A, 0}},
       {lost(2), notReached(2)}, 1},
      {"the stop's second frame, never back", driveThenEnter, 3, 0, {}, {{A, -30}, {C, -30}, {A, 0}, {C, 0}},
       {lost(3), notReached(3)}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriveRun run;
    run.library.log.failingSends = {c.failingSend};
    // The code decides how a failed send is taken: this one makes the link give up the brick and
    // look for it, where a plain failure keeps the brick and goes on sending.
    run.library.log.failingCode = nFANTOM100::kStatusBrickGone;
    run.library.log.backAtLook = c.backAtLook;
    run.drive(c.keys);

    EXPECT_EQ(run.exitStatus, c.exitStatus);
    EXPECT_EQ(run.sentPowers(), c.powers);
    EXPECT_EQ(run.console.errors, c.lines);
    const std::vector<std::string>& calls = run.library.log.calls;
    if (!c.callsFromTheLoss.empty()) {
      // One step back from createLook is the send that found the loss, which is where the expected
      // list begins.
      const auto loss = std::find(calls.begin(), calls.end(), "createLook") - 1;
      EXPECT_EQ(std::vector<std::string>(loss, calls.end()), c.callsFromTheLoss);
    }
    // The stop's look waits no longer than what is left of the stop's second; one that finds
    // nothing looks again within it.
    const std::vector<std::chrono::milliseconds>& patience = run.library.log.lookPatience;
    // A brick that never comes back must be looked for at least twice; one that is back at the
    // first look needs only that one.
    const std::size_t stopLooks = c.backAtLook == 0 ? 2 : 1;
    // Guards the indexing below, which would go past the end if too few looks had been made.
    ASSERT_GE(patience.size(), stopLooks);
    for (std::size_t i = 0; i < stopLooks; ++i) EXPECT_LE(patience[i], nxt_link::kStopLookTime);
  }
}

// A brick back after a loss, the same one or one only in the same socket, gets a stop from the
// link, never the state from before the loss, and opens no look of its own: keys after it drive.
TEST(DriveSession, BrickBackGetsAStopAndOnlyAKeyAfterItDrives) {
  using Event = nxt_link::PairOutcome::Event;
  struct Case {
    const char* name;
    bool onlyInTheSameSocket;
    const char* line;
  };
  const Case cases[] = {
      {"the same brick", false, "the brick is back; it was stopped; press a key to drive it"},
      {"only the same socket", true, "a brick is back in the same socket; it was stopped; press a key to drive it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriveRun run;
    // Send 2 is the first frame of the 6, after the two frames of the 8.
    run.library.log.failingSends = {2};
    run.library.log.failingCode = nFANTOM100::kStatusBrickGone;
    run.library.log.backAtLook = 1;
    run.library.log.backOnlyInTheSameSocket = c.onlyInTheSameSocket;
    nxt_link::LinkClock::time_point now{};
    // The link reads the time through this lambda from the local variable, so the test moves the
    // clock by changing it and does not have to sleep.
    nxt_link::NxtLink link(run.library, nxt_link::kKeepAlivePeriod, [&] { return now; });
    // Both calls give something that tests false on success, hence ASSERT_FALSE; the open needs
    // the brick that the search found.
    ASSERT_FALSE(link.search());
    ASSERT_FALSE(link.open());
    drive_console::DriveSession session(link, run.console);
    std::vector<Event> events;
    // Stands in for the key loop: it starts and finishes frames and hands each outcome to the
    // session. The braces call both link methods before the first outcome is handled. The clock
    // does not move within a turn, so no look once a second can come due in the middle of one.
    const auto turn = [&] {
      for (int i = 0; i < 10; ++i) {
        for (const auto& outcomes : {link.startFrames(), link.finishFrames()}) {
          for (const nxt_link::PairOutcome& outcome : outcomes) {
            events.push_back(outcome.event);
            session.onPairDone(outcome);
          }
        }
      }
    };
    session.onRead(ScriptedKeySource::key('8'));
    turn();
    session.onRead(ScriptedKeySource::key('6'));  // its first frame finds the brick gone
    turn();
    // One whole period is needed for the next look to be due; without this step the turn below
    // would find nothing.
    now += nxt_link::kReconnectPeriod;  // the look once a second finds it
    turn();
    EXPECT_TRUE(link.idle()) << "the stop is done";
    EXPECT_FALSE(link.stopCannotReachBecause());
    // Had the session kept the state from before the loss, this key would send the 30 and -30 of
    // the 6 and set the brick off.
    session.onRead(ScriptedKeySource::key('x'));  // re-sends the state it has now: stopped
    turn();
    session.onRead(ScriptedKeySource::key('8'));
    turn();

    // In order: the 8, the one frame of the 6 that found the loss, the link's stop, the 'x' with
    // its zeros, and the second 8. The frame of the 6 for port C is not made up for later.
    EXPECT_EQ(run.sentPowers(), (std::vector<std::pair<int, int>>{
                                    {A, -30}, {C, -30}, {A, 30}, {A, 0}, {C, 0}, {A, 0}, {C, 0}, {A, -30}, {C, -30}}));
    // The three pairs after the return are the link's stop, the 'x' and the last 8.
    EXPECT_EQ(events, (std::vector<Event>{Event::Pair, Event::Lost, c.onlyInTheSameSocket ? Event::BackInSameSocket : Event::Back,
                                          Event::Pair, Event::Pair, Event::Pair}));
    EXPECT_THAT(run.console.errors, ElementsAre(HasSubstr("lost the brick"), c.line));
    // One look in all: the session starts none of its own next to the link's.
    EXPECT_EQ(run.library.log.lookPatience.size(), 1u);
  }
}

// Keys a user types in answer to the lines printed, as on a terminal: a key typed waits until it
// is read, and a stop taken from elsewhere marks every key waiting then as older.
class AnsweringTypist : public drive_console::KeySource {
 public:
  // The start of a line to wait for, and the keys typed once it is printed.
  struct Answer {
    std::string lineStart;
    std::vector<int> keys;
  };
  explicit AnsweringTypist(std::deque<Answer> answers) : answers_(std::move(answers)) {}

  // The user reads the line, then types.
  void read(const std::string& line) {
    // Only the front answer is compared, so the answers are used strictly in order and any other
    // line is passed over. rfind with position 0 finds a match only at the very start of the line.
    if (answers_.empty() || line.rfind(answers_.front().lineStart, 0) != 0) return;
    for (int code : answers_.front().keys) typed_.push_back(ScriptedKeySource::key(code));
    answers_.pop_front();
  }

  // Always ready, as the scripted keys are: the fake library's frames finish when the loop turns.
  void addPollDescriptors(std::vector<pollfd>& descriptors) override {
    descriptors.push_back(ready_.pollDescriptor());
  }
  std::optional<KeyRead> readReady() override {
    if (typed_.empty()) {
      // The input ends only when every answer has been given and read. Until then an empty queue
      // means that the user is still waiting for a line, so the loop has to go on.
      if (answers_.empty()) return KeyRead{KeyRead::Kind::EndOfInput, 0, 0, {}};
      return std::nullopt;
    }
    KeyRead read = typed_.front();
    typed_.pop_front();
    return read;
  }
  // The keys stay queued and are only marked, so the reader can tell those typed before a stop
  // from those typed after it. A key typed later has no mark.
  void markTypedAsOlder() override {
    for (KeyRead& read : typed_) read.older = true;
  }

 private:
  std::deque<Answer> answers_;
  std::deque<KeyRead> typed_;
  fakes::AlwaysReadable ready_;
};

class ConsoleReadByTheTypist : public fakes::RecordingConsole {
 public:
  // Not owned here. It is null until the run has made its key source, and has to be null again
  // once that source is gone.
  AnsweringTypist* typist = nullptr;
  void printMessage(const char* message) override {
    // Recorded first, then shown to the typist, so the line is in the log before any key typed in
    // answer to it exists.
    RecordingConsole::printMessage(message);
    if (typist != nullptr) typist->read(message);
  }
  void printError(const std::string& error) override {
    RecordingConsole::printError(error);
    if (typist != nullptr) typist->read(error);
  }
};

// The stop a brick that is back gets is taken before its line is printed: a key the user types
// once the line is on the screen is newer than that stop, and drives.
TEST(DriveConsole, AKeyTypedInAnswerToTheBackLineDrives) {
  fakes::RecordingDeviceLibrary library;
  // The 8 makes sends 0 and 1 and the 6 makes 2 and 3, so the loss comes after port A has already
  // been given its 30.
  library.log.failingSends = {3};  // the 6's second frame
  library.log.failingCode = nFANTOM100::kStatusBrickGone;
  library.log.backAtLook = 1;
  ConsoleReadByTheTypist console;
  nxt_link::NxtLink link(library);
  const int exitStatus = drive_console::runDriveConsole(
      link,
      [&] {
        // The key source has to exist before the start message is printed, or the first answer
        // would miss its line and nothing would be typed.
        auto typist = std::make_unique<AnsweringTypist>(std::deque<AnsweringTypist::Answer>{
            {"Communication start", {'8', '6'}}, {"lost the brick", {'5'}}, {"the brick is back", {'4'}}});
        // The plain pointer is taken before the ownership goes to the run, so the console can go
        // on reaching the typist.
        console.typist = typist.get();
        return typist;
      },
      console);
  // The run owned the typist, so the pointer must not be used after it.
  console.typist = nullptr;

  EXPECT_EQ(exitStatus, 0);
  EXPECT_THAT(console.errors, ElementsAre(HasSubstr("lost the brick"), "the brick is back; it was stopped; press a key to drive it"));
  std::vector<std::pair<int, int>> powers;
  for (const fakes::RecordedSend& send : library.log.sends) {
    // Skips frames too short to hold a port and a power, on which at() would throw.
    if (send.command.size() > 2) powers.emplace_back(send.command.at(1), static_cast<std::int8_t>(send.command.at(2)));
  }
  EXPECT_THAT(console.messages, ElementsAre("Communication start with NXT...\n", "Foward\n", "Turn Right\n", "Stop\n", "Turn Left\n"));
  // The loss, the 5 typed in answer to it and the brick's return give one pair of zeros between
  // them. The 4 comes after the "back" line and drives with -30 and 30; were it taken as older
  // than that stop, this pair would be missing.
  EXPECT_EQ(powers, (std::vector<std::pair<int, int>>{
                        {A, -30}, {C, -30}, {A, 30}, {C, -30}, {A, 0}, {C, 0}, {A, -30}, {C, 30}, {A, 0}, {C, 0}}))
      << "the 4 drives, then the end of input stops";
}

}  // namespace
