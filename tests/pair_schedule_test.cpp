// The order of telegrams on the wire: scripted steps on a fake clock, the telegrams they give.
#include "nxt_link/pair_schedule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using nxt_link::DriveState;
using nxt_link::LinkClock;
using nxt_link::LinkFailure;
using nxt_link::PairOutcome;
using nxt_link::PairSchedule;
using std::chrono::milliseconds;

// Plays PairSchedule without a link or real time. run() turns short step strings into calls to
// drive, stop, next and finished, on a clock that moves only at a "+N" step. next() hands out a
// telegram, and finished() has to say how it ended before another can start. What comes out is
// collected in a Script, and the tests compare its lists with the expected ones.
const LinkClock::time_point kOpened = LinkClock::time_point() + std::chrono::hours(1);

struct Script {
  std::vector<std::string> wire;      // what started, in order
  std::vector<std::string> outcomes;  // what finished() reported
  int cancels = 0;                    // how often a stop asked for the telegram on its way to go
  // One entry for each "R" in wire, as time since kOpened; empty where the schedule set no
  // deadline.
  std::vector<std::optional<milliseconds>> reconnectsUntil;  // each reconnect's deadline, after the opening
};

// Gives texts such as "pair -30,30 ok", "stop 0,0 ok" or "keep-alive failed". The powers come from
// the state asked for, not from the frames, so they keep their signs on a vehicle that flips them.
std::string describe(const PairOutcome& outcome) {
  std::string text = outcome.event == PairOutcome::Event::KeepAlive
                         ? "keep-alive"
                         : std::string(outcome.isStop ? "stop " : "pair ") + std::to_string(outcome.state.portAPower) +
                               "," + std::to_string(outcome.state.portCPower);
  return text + (outcome.failure ? " failed" : " ok");
}

// Steps: "d-30,30" asks for a state, "s" a stop, "n" starts the next telegram (noted as "A-30",
// "C30" for a pair's frames by their ports' letters, "c0" for the second port's frame written
// without asking for a reply, "K" for a
// keep-alive, "R" for a new connection), "+N" lets N ms pass; what is on its way finishes with
// "f" (done), "h" (a cleared halt), "x" (cancelled), "e" (failed) or "o" (replies out of step);
// "o-idle" says the replies went out of step while nothing was on its way.
Script run(const std::vector<std::string>& steps, milliseconds keepAlivePeriod = nxt_link::kKeepAlivePeriod,
           const nxt_link::Vehicle& vehicle = {}) {
  PairSchedule schedule(keepAlivePeriod, vehicle);
  LinkClock::time_point now = kOpened;
  // The first keep-alive period counts from here: with the default period nothing is due at
  // +29999, and a keep-alive is at +30000.
  schedule.opened(now);
  Script result;
  // finished() returns an outcome only when there is something to report. After the first frame of
  // a pair that goes on it returns nothing, so two "f" steps for one pair add one text.
  const auto finish = [&](const nxt_link::LinkResult& outcome) {
    if (const std::optional<PairOutcome> done = schedule.finished(outcome)) result.outcomes.push_back(describe(*done));
  };
  for (const std::string& step : steps) {
    // Drive and time steps are known by their first character, so a new step name must not begin
    // with "d" or "+".
    if (step[0] == 'd') {
      const std::size_t comma = step.find(',');
      // For "d-30,30" the comma is at 4, so substr(1, 3) gives "-30" and the rest gives "30". Both
      // must fit a signed byte.
      schedule.drive({static_cast<std::int8_t>(std::stoi(step.substr(1, comma - 1))),
                      static_cast<std::int8_t>(std::stoi(step.substr(comma + 1)))});
    } else if (step[0] == '+') {
      now += milliseconds(std::stoi(step.substr(1)));
    } else if (step == "s") {
      // stop() returns whether the telegram on its way should be cancelled, which adds 1 or 0. It
      // does not end that telegram: the script still needs an "x" or another ending before "n" can
      // start the stop.
      result.cancels += schedule.stop();
    } else if (step == "n") {
      const std::optional<nxt_link::Frame> frame = schedule.next(now);
      // Nothing may start while a telegram is on its way or when none is waiting or due. Rows use
      // such an "n" on purpose: the missing entry in wire is the proof.
      if (!frame) continue;
      switch (frame->kind) {
        case nxt_link::Frame::Kind::KeepAlive:
          result.wire.push_back("K");
          break;
        case nxt_link::Frame::Kind::Reconnect:
          result.wire.push_back("R");
          result.reconnectsUntil.push_back(
              frame->until ? std::optional<milliseconds>(std::chrono::duration_cast<milliseconds>(*frame->until - kOpened))
                           : std::nullopt);
          break;
        case nxt_link::Frame::Kind::Motor:
          // These constants are declared without braces, so this case has to stay the last: a
          // label after it would jump past their initialisation, which C++ rejects.
          const char letter = nxt_link::portLetter(frame->port);
          // The second port's frame normally ends its pair. When it does not, it goes out without
          // asking for a reply and gets a small letter: 'C' - 'A' + 'a' is 'c'. Comparing with the
          // vehicle's second port, not with C, keeps this right for other port pairs.
          const bool unconfirmedSecond = frame->port == vehicle.ports.second && !frame->endsPair;
          result.wire.push_back((unconfirmedSecond ? std::string(1, static_cast<char>(letter - 'A' + 'a'))
                                                   : std::string(1, letter)) +
                                std::to_string(frame->power));
          break;
      }
    } else if (step == "f") {
      // An empty result means success; the steps below pass a LinkFailure of the kind they stand
      // for.
      finish(std::nullopt);
    } else if (step == "h") {
      finish(LinkFailure{LinkFailure::Kind::HaltCleared, {}});
    } else if (step == "x") {
      finish(LinkFailure{LinkFailure::Kind::Cancelled, {}});
    } else if (step == "e") {
      finish(LinkFailure{LinkFailure::Kind::Other, {}});
    } else if (step == "o") {
      finish(LinkFailure{LinkFailure::Kind::OutOfStep, {}});
    } else if (step == "o-idle") {
      // Goes straight to the schedule, since with nothing on its way there is no telegram for
      // finished() to end.
      schedule.outOfStep();
    }
  }
  return result;
}

struct Case {
  const char* name;
  std::vector<std::string> steps;
  std::vector<std::string> wire;
  // Left out of most rows, which then also check that no stop asked for a cancel.
  int cancels = 0;
};

// Runs each row with the default keep-alive period and compares the wire and the cancels. Outcomes
// are not looked at here, so a test that cares about them calls run() itself.
void expectRows(const std::vector<Case>& cases, const nxt_link::Vehicle& vehicle = {}) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Script result = run(c.steps, nxt_link::kKeepAlivePeriod, vehicle);
    EXPECT_EQ(result.wire, c.wire);
    EXPECT_EQ(result.cancels, c.cancels);
  }
}

// In the third row A-30 is on its way and 30,-30 waits when the stop comes. The stop asks for a
// cancel and drops the waiting state; -30,30 comes after it and is kept. Once "x" ends A-30, the
// wire goes on with A0, C0, A-30, C30. The halt rows show that a frame is repeated once at most,
// and that a stop takes the place of that repeat.
TEST(PairSchedule, Orders) {
  expectRows({
      {"a link that keeps up: every state its own pair, A then C",
       {"d-30,-30", "n", "f", "n", "f", "d-30,30", "n", "f", "n", "f"},
       {"A-30", "C-30", "A-30", "C30"}},
      {"states asked for while a pair is on its way: only the newest goes next",
       {"d-30,-30", "n", "d-30,30", "d30,-30", "f", "n", "f", "n", "f", "n", "f"},
       {"A-30", "C-30", "A30", "C-30"}},
      {"a stop drops the states before it and goes next; a newer state follows it",
       {"d-30,-30", "n", "d30,-30", "s", "d-30,30", "x", "n", "f", "n", "f", "n", "f", "n", "f"},
       {"A-30", "A0", "C0", "A-30", "C30"},
       1},
      {"a cleared halt sends the same frame once more, then the pair goes on",
       {"d-30,-30", "n", "h", "n", "f", "n", "f"},
       {"A-30", "A-30", "C-30"}},
      {"a second halt of the same frame is its failure: the pair goes on without a third try",
       {"d-30,-30", "n", "h", "n", "h", "n", "f"},
       {"A-30", "A-30", "C-30"}},
      {"a stop while a halted frame waits for its retry takes its place",
       {"d-30,-30", "n", "h", "s", "n", "f", "n", "f"},
       {"A-30", "A0", "C0"}},
      {"a stop while a stop is on its way: another stop pair, never cancelled",
       {"s", "n", "s", "f", "n", "f", "n", "f", "n", "f"},
       {"A0", "C0", "A0", "C0"}},
      {"nothing starts while a frame is on its way",
       {"d-30,-30", "n", "n", "d30,30", "n"},
       {"A-30"}},
  });
}

// The row "once a period" pins down where the count starts. The keep-alive starts at 30000 ms and
// finishes at 30500; at 59999 the pair goes and nothing is due after it; at 60000 the next one
// goes. Counting from the finish would delay it to 60500. The order of precedence is a stop, then
// a keep-alive that is due, then a drive state, and a pair is not split by a keep-alive.
TEST(PairSchedule, KeepAlives) {
  expectRows({
      {"none before its period; due on a quiet link, it goes at once",
       {"+29999", "n", "+1", "n", "f", "n"},
       {"K"}},
      {"due while a pair is on its way: after the pair's second frame, never between its frames",
       {"d-30,-30", "n", "+30000", "n", "f", "n", "f", "n", "f", "n"},
       {"A-30", "C-30", "K"}},
      {"due: it goes before the next drive state, which waits for it",
       {"d-30,-30", "n", "+30000", "d30,30", "f", "n", "f", "n", "f", "n", "f", "n", "f", "n"},
       {"A-30", "C-30", "K", "A30", "C30"}},
      {"a drive state never cancels a keep-alive on its way: it waits one telegram",
       {"+30000", "n", "d-30,-30", "n", "f", "n", "f", "n", "f"},
       {"K", "A-30", "C-30"}},
      {"a stop waiting goes before a keep-alive that is due",
       {"d-30,-30", "n", "f", "+30000", "s", "n", "f", "n", "f", "n", "f"},
       {"A-30", "A0", "C0", "K"}},
      {"a stop cancels a keep-alive on its way, goes first, and the keep-alive follows it",
       {"+30000", "n", "s", "x", "n", "f", "n", "f", "n", "f"},
       {"K", "A0", "C0", "K"},
       1},
      {"once a period, counted from when the last one started",
       {"+30000", "n", "+500", "f", "+29499", "d-30,-30", "n", "f", "n", "f", "n", "+1", "n", "f"},
       {"K", "A-30", "C-30", "K"}},
      {"a keep-alive that failed is not tried again before its period",
       {"+30000", "n", "e", "n", "d-30,-30", "n", "f", "n", "f", "n"},
       {"K", "A-30", "C-30"}},
      {"a halted keep-alive goes once more, but a stop comes first",
       {"+30000", "n", "h", "s", "n", "f", "n", "f", "n", "f"},
       {"K", "A0", "C0", "K"}},
  });
}

// Once replies no longer match their commands, a confirmation on that connection means nothing, so
// a pair has to be sent again on a new one. A stop does not wait for that: in the second row A0
// and c0 are written on the old connection at once, c0 asking for no reply, then come R and the
// full stop A0, C0. A drive pair gets no such early write.
TEST(PairSchedule, RepliesOutOfStep) {
  expectRows({
      {"on the stop's confirmation: a new connection, and the stop again on it",
       {"s", "n", "f", "n", "o", "n", "f", "n", "f", "n", "f"},
       {"A0", "C0", "R", "A0", "C0"}},
      {"with a stop waiting: it is written on the old connection first, then again on the new one",
       {"d-30,-30", "n", "f", "n", "s", "o", "n", "f", "n", "f", "n", "f", "n", "f", "n", "f"},
       {"A-30", "C-30", "A0", "c0", "R", "A0", "C0"},
       1},
      {"on the stop's first frame: its second written on the old connection, then the stop again",
       {"s", "n", "o", "n", "f", "n", "f", "n", "f", "n", "f"},
       {"A0", "c0", "R", "A0", "C0"}},
      {"a write that fails on the old connection: straight to the new one",
       {"d-30,-30", "n", "f", "n", "s", "o", "n", "e", "n", "f", "n", "f", "n", "f"},
       {"A-30", "C-30", "A0", "R", "A0", "C0"},
       1},
      {"on a drive pair: the pair again on the new connection, then the newer state",
       {"d-30,-30", "n", "f", "n", "d30,30", "o", "n", "f", "n", "f", "n", "f", "n", "f", "n", "f"},
       {"A-30", "C-30", "R", "A-30", "C-30", "A30", "C30"}},
      {"while nothing is on its way: a new connection before the next state",
       {"o-idle", "d-30,-30", "n", "f", "n", "f", "n", "f"},
       {"R", "A-30", "C-30"}},
      {"a stop typed while the drive pair waits for the new connection goes first",
       {"d-30,-30", "n", "f", "n", "o", "s", "n", "f", "n", "f", "n", "f"},
       {"A-30", "C-30", "R", "A0", "C0"}},
  });
}

// Motors on B and C mounted backwards: every frame, the stop written before a new connection and
// the pairs round a keep-alive go to B, then C, with the signs flipped; the outcome keeps the key
// table's signs.
TEST(PairSchedule, AnotherVehiclesPortsAndDirectionInEveryFrame) {
  // The flag turns every sign round: a state of -30,30 goes out as B30, then C-30, while a stop
  // stays 0.
  const nxt_link::Vehicle motorsOnBCBackwards{{nxt_link::kOutputPortB, nxt_link::kOutputPortC}, true};
  expectRows(
      {
          {"a pair: B first, then C, signs flipped",
           {"d-30,-30", "n", "f", "n", "f", "d-30,30", "n", "f", "n", "f"},
           {"B30", "C30", "B30", "C-30"}},
          {"a stop cancels the drive frame and goes next",
           {"d30,-30", "n", "s", "x", "n", "f", "n", "f"},
           {"B-30", "B0", "C0"},
           1},
          {"a keep-alive due while a pair is on its way comes after the pair's C frame",
           {"d-30,-30", "n", "+30000", "n", "f", "n", "f", "n", "f", "d-30,30", "n", "f", "n", "f"},
           {"B30", "C30", "K", "B30", "C-30"}},
          {"replies out of step with a stop waiting: B, then c, written first, then the stop again",
           {"d-30,-30", "n", "f", "n", "s", "o", "n", "f", "n", "f", "n", "f", "n", "f", "n", "f"},
           {"B30", "C30", "B0", "c0", "R", "B0", "C0"},
           1},
      },
      motorsOnBCBackwards);
  // The first port takes the state's A power and goes first, whatever its letter: for -30,30, C
  // gets -30 and then A gets 30. The outcome still reads -30,30.
  const nxt_link::Vehicle swappedMotors{{nxt_link::kOutputPortC, nxt_link::kOutputPortA}};
  const Script swapped = run({"d-30,30", "n", "f", "n", "f"}, nxt_link::kKeepAlivePeriod, swappedMotors);
  EXPECT_EQ(swapped.wire, (std::vector<std::string>{"C-30", "A30"})) << "CA: C in port A's place";
  EXPECT_EQ(swapped.outcomes, (std::vector<std::string>{"pair -30,30 ok"}));
}

// The first "o" earns a new connection and a second try of the pair. The second "o" brings a new
// connection too, but the pair is given up: the last "n" starts nothing, and the failure is
// reported once.
TEST(PairSchedule, OutOfStepTwiceOnThePairIsItsFailureNotALoop) {
  const Script result = run({"d-30,-30", "n", "f", "n", "o", "n", "f", "n", "f", "n", "o", "n", "f", "n", "f"});
  EXPECT_EQ(result.wire, (std::vector<std::string>{"A-30", "C-30", "R", "A-30", "C-30", "R"}));
  EXPECT_EQ(result.outcomes, (std::vector<std::string>{"pair -30,-30 failed"}));
}

// Guards against one telegram's result leaking into the next: a failed keep-alive must not mark
// the pair after it as failed. Within a pair it does carry over, so in the second row the first
// frame's failure stands although the second frame went through.
TEST(PairSchedule, EachTelegramReportsItsOwnOutcome) {
  struct Row {
    const char* name;
    std::vector<std::string> steps;
    std::vector<std::string> outcomes;
  };
  const Row rows[] = {
      {"a failing keep-alive beside a pair that works",
       {"d-30,-30", "n", "+30000", "f", "n", "f", "n", "e", "d30,30", "n", "f", "n", "f"},
       {"pair -30,-30 ok", "keep-alive failed", "pair 30,30 ok"}},
      {"a pair whose first frame failed, then a keep-alive that works",
       {"d-30,-30", "n", "e", "n", "f", "+30000", "n", "f"},
       {"pair -30,-30 failed", "keep-alive ok"}},
      {"a keep-alive and a drive pair that a stop cancelled report nothing; the stop does",
       {"+30000", "n", "s", "x", "n", "f", "n", "f", "n", "f"},
       {"stop 0,0 ok", "keep-alive ok"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(row.steps).outcomes, row.outcomes);
  }
}

// The stop's first frame starts at 0 ms, its second at 200, and the reconnect at 500. The deadline
// is still kStopConfirmTime after the opening, not after the reconnect, so the new connection eats
// into the time the stop already had.
TEST(PairSchedule, AStopSentAgainHasWhatIsLeftOfItsOwnSecond) {
  const Script result = run({"s", "n", "+200", "f", "n", "+300", "o", "n", "f", "n"});
  ASSERT_EQ(result.reconnectsUntil.size(), 1u);
  EXPECT_EQ(result.reconnectsUntil[0], std::optional<milliseconds>(nxt_link::kStopConfirmTime))
      << "counted from the stop's first frame";
  const Script drive = run({"d-30,-30", "n", "f", "n", "o", "n"});
  ASSERT_EQ(drive.reconnectsUntil.size(), 1u);
  EXPECT_EQ(drive.reconnectsUntil[0], std::nullopt) << "no stop owed: the connect's own time-out";
}

// In the last line the drive state was never started, so the stop only drops it and there is
// nothing to cancel.
TEST(PairSchedule, AStopCancelsOnlyADriveFrameOrAKeepAliveOnItsWay) {
  EXPECT_EQ(run({"d-30,-30", "n", "s"}).cancels, 1);
  EXPECT_EQ(run({"+30000", "n", "s"}).cancels, 1);
  EXPECT_EQ(run({"s", "n", "s"}).cancels, 0) << "a stop on its way is never cancelled";
  EXPECT_EQ(run({"d-30,-30", "s"}).cancels, 0) << "nothing on its way to cancel";
}

// idle() takes no time, so it cannot know that a keep-alive is due; hasWork() takes the time and
// does. Code that waits for the schedule to empty can use idle() without being held up by
// keep-alives.
TEST(PairSchedule, IdleOnlyWhenNothingIsOnItsWayOrWaiting) {
  PairSchedule schedule;
  schedule.opened(kOpened);
  EXPECT_TRUE(schedule.idle());
  schedule.drive(DriveState{-30, -30});
  EXPECT_FALSE(schedule.idle());
  // Each next() is asserted before its finished(), because a result only has meaning for a
  // telegram that was handed out.
  ASSERT_TRUE(schedule.next(kOpened));
  schedule.finished(std::nullopt);
  ASSERT_TRUE(schedule.next(kOpened));
  // The second frame's result ends the pair, so this is the call that returns the outcome and
  // leaves the schedule idle.
  const std::optional<PairOutcome> pair = schedule.finished(std::nullopt);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->state, (DriveState{-30, -30}));
  EXPECT_TRUE(schedule.idle());

  const LinkClock::time_point later = kOpened + nxt_link::kKeepAlivePeriod;
  EXPECT_TRUE(schedule.idle()) << "a keep-alive that is due keeps nothing waiting";
  EXPECT_TRUE(schedule.hasWork(later));
  ASSERT_TRUE(schedule.next(later));
  EXPECT_FALSE(schedule.idle()) << "one on its way does";
}

}  // namespace
