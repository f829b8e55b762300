// The whole run against a recording device library: call order, frames, lines, exit status.
#include "drive_console/drive_console.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "fakes/fake_console.h"
#include "fakes/recording_device_library.h"

namespace {

using drive_console::KeyRead;
using fakes::ScriptedKeySource;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;

struct DriveRun {
  fakes::RecordingDeviceLibrary library;
  fakes::RecordingConsole console;
  int exitStatus = -1;

  void drive(std::deque<KeyRead> script) {
    exitStatus = drive_console::runDriveConsole(
        library, [&] { return std::make_unique<ScriptedKeySource>(library.log, script); }, console);
  }

  // The (port, power) pairs of every send, in order.
  std::vector<std::pair<int, int>> sentPowers() const {
    std::vector<std::pair<int, int>> powers;
    for (const fakes::RecordedSend& send : library.log.sends) {
      powers.emplace_back(send.command.at(1), static_cast<std::int8_t>(send.command.at(2)));
    }
    return powers;
  }
};

constexpr int A = nxt_link::kOutputPortA;
constexpr int C = nxt_link::kOutputPortC;

TEST(DriveConsole, CallsTheLibraryInOrderAndSendsTwoFramesPerKey) {
  DriveRun run;
  run.drive({ScriptedKeySource::key('x'), ScriptedKeySource::key('8'), ScriptedKeySource::key(13)});

  EXPECT_THAT(run.library.log.calls,
              ElementsAre("createNXTIterator(1, 5)", "getNXT", "destroyNXTIterator",
                          "readKey", "sendDirectCommand", "sendDirectCommand",
                          "readKey", "sendDirectCommand", "sendDirectCommand",
                          "readKey", "sendDirectCommand", "sendDirectCommand", "destroyNXT"));
  for (const fakes::RecordedSend& send : run.library.log.sends) {
    EXPECT_FALSE(send.requireResponse);
    EXPECT_EQ(send.commandLength, 11u);
    EXPECT_FALSE(send.hasResponseBuffer);
    EXPECT_EQ(send.responseBufferSize, 0u);
  }
  EXPECT_EQ(run.library.log.sends.at(2).command,
            (std::vector<std::uint8_t>{0x04, 0x00, 0xE2, 0x03, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00}));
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
    int exitStatus;
  };
  const Case cases[] = {
      {"unlisted first key sends the start-up state",
       {ScriptedKeySource::key('a'), ScriptedKeySource::key(13)},
       {"Stop\n"},
       {{A, 0}, {C, 0}, {A, 0}, {C, 0}},
       0},
      {"same key twice prints and sends twice",
       {ScriptedKeySource::key('6'), ScriptedKeySource::key('6'), ScriptedKeySource::key(13)},
       {"Turn Right\n", "Turn Right\n", "Stop\n"},
       {{A, 30}, {C, -30}, {A, 30}, {C, -30}, {A, 0}, {C, 0}},
       0},
      {"unlisted key while driving keeps the powers, silently",
       {ScriptedKeySource::key('4'), ScriptedKeySource::key('7'), ScriptedKeySource::key('5'),
        ScriptedKeySource::key(13)},
       {"Turn Left\n", "Stop\n", "Stop\n"},
       {{A, -30}, {C, 30}, {A, -30}, {C, 30}, {A, 0}, {C, 0}, {A, 0}, {C, 0}},
       0},
      {"a two-code key is two presses, the second acting as itself",
       {ScriptedKeySource::key(224), ScriptedKeySource::key('8'), ScriptedKeySource::key(13)},
       {"Foward\n", "Stop\n"},
       {{A, 0}, {C, 0}, {A, -30}, {C, -30}, {A, 0}, {C, 0}},
       0},
      {"keys after Enter are not read",
       {ScriptedKeySource::key(13), ScriptedKeySource::key('8')},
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
    EXPECT_EQ(run.library.log.calls.back(), "destroyNXT");
  }
}

TEST(DriveConsole, NoBrickFoundEndsWithOneErrorLineAndNoOtherCall) {
  DriveRun run;
  run.library.searchCode = nFANTOM100::kStatusNoBrickFound;
  run.drive({ScriptedKeySource::key('8')});

  EXPECT_THAT(run.library.log.calls, ElementsAre("createNXTIterator(1, 5)"));
  EXPECT_THAT(run.console.messages, IsEmpty());
  EXPECT_THAT(run.console.errors, ElementsAre(HasSubstr("no brick found")));
  EXPECT_EQ(run.exitStatus, 1);
}

TEST(DriveConsole, FailedOpenReleasesTheSearchAndSendsNothing) {
  struct Case {
    const char* name;
    std::int32_t openCode;
    bool returnsBrick;
    std::vector<std::string> calls;
    const char* explanation;
  };
  const Case cases[] = {
      {"busy, no handle", nFANTOM100::kStatusBrickBusy, false,
       {"createNXTIterator(1, 5)", "getNXT", "destroyNXTIterator"}, "another program holds it"},
      {"permission denied, no handle", nFANTOM100::kStatusPermissionDenied, false,
       {"createNXTIterator(1, 5)", "getNXT", "destroyNXTIterator"}, "install the udev rule"},
      {"no handle though the status is fine", nFANTOM100::kStatusSuccess, false,
       {"createNXTIterator(1, 5)", "getNXT", "destroyNXTIterator"}, "cannot open the brick"},
      {"a handle with a fatal status", nFANTOM100::kStatusBrickGone, true,
       {"createNXTIterator(1, 5)", "getNXT", "destroyNXTIterator", "destroyNXT"}, "unplugged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriveRun run;
    run.library.openCode = c.openCode;
    run.library.openReturnsBrick = c.returnsBrick;
    run.drive({ScriptedKeySource::key('8')});
    EXPECT_EQ(run.library.log.calls, c.calls);
    EXPECT_THAT(run.console.messages, ElementsAre("Communication start with NXT...\n"));
    EXPECT_THAT(run.console.errors, ElementsAre(HasSubstr(c.explanation)));
    EXPECT_EQ(run.exitStatus, 1);
  }
}

TEST(DriveConsole, FailedSendIsReportedOncePerKeyAndLaterSendsAreTried) {
  DriveRun run;
  run.library.log.failingSends = {2, 3};  // both frames of the second key
  run.drive({ScriptedKeySource::key('8'), ScriptedKeySource::key('4'), ScriptedKeySource::key('6'),
             ScriptedKeySource::key(13)});

  EXPECT_EQ(run.library.log.sends.size(), 8u);
  EXPECT_THAT(run.console.errors, ElementsAre(HasSubstr("sending to the brick failed")));
  EXPECT_THAT(run.console.errors.front(), HasSubstr("fake: send 2 failed"));
  EXPECT_EQ(run.exitStatus, 0);
}

TEST(DriveConsole, StopThatFailsOnEnterSaysTheMotorsMayRunAndEndsOne) {
  for (std::size_t failing : {2u, 3u}) {
    SCOPED_TRACE("failing send " + std::to_string(failing));
    DriveRun run;
    run.library.log.failingSends = {failing};
    run.drive({ScriptedKeySource::key('8'), ScriptedKeySource::key(13)});
    EXPECT_EQ(run.library.log.sends.size(), 4u);
    EXPECT_THAT(run.console.errors, ElementsAre(HasSubstr("motors may still be running")));
    EXPECT_EQ(run.library.log.calls.back(), "destroyNXT");
    EXPECT_EQ(run.exitStatus, 1);
  }
}

TEST(DriveConsole, KeysThatCannotBeReadStopTheMotorsAndEndOne) {
  DriveRun run;
  run.drive({ScriptedKeySource::key('8'), KeyRead{KeyRead::Kind::Failed, 0, 0, "read a key: Input/output error"}});
  EXPECT_EQ(run.sentPowers(), (std::vector<std::pair<int, int>>{{A, -30}, {C, -30}, {A, 0}, {C, 0}}));
  EXPECT_THAT(run.console.errors, ElementsAre("cannot read keys: read a key: Input/output error"));
  EXPECT_EQ(run.exitStatus, 1);
}

}  // namespace
