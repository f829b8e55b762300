// What keys and ending signals do to the drive state and the lines: the key loop's rules,
// without its waiting.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "drive_console/console_output.h"
#include "drive_console/key_hold.h"
#include "drive_console/key_source.h"
#include "drive_console/key_table.h"
#include "drive_console/loss_lines.h"
#include "gamepad/pad_source.h"
#include "gamepad/stick_arming.h"
#include "nxt_link/nxt_link.h"

namespace drive_console {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitSignalBase = 128;  // ended by signal N: 128 + N

class DriveSession {
 public:
  using Clock = std::function<LossLines::Clock::time_point()>;

  // The rate of the loss lines comes from `now`.
  DriveSession(nxt_link::NxtLink& link, ConsoleOutput& console, std::int8_t power = kDrivePower,
               Clock now = &LossLines::Clock::now)
      : link_(link), console_(console), power_(power), now_(std::move(now)) {}

  // A listed key prints its line and sets the drive state; every key hands the state to the link,
  // 5 as a stop. Enter, the end of input, an ending signal or a failed read stop the motors and
  // end the session: nothing read after them is acted on. A suspending signal stops the motors
  // too; they stay stopped until the next key after the program continues. Until the suspend
  // happens, Enter and 5 still count and other keys are dropped, as they are for an older key. A
  // continue after someone else stopped the program stops the motors as well.
  void onRead(const KeyRead& read);

  // A pair that failed is one line on stderr; the stop that ends the session decides the status.
  // A brick that comes and goes gets at most one loss line and one back line a second; the rest
  // are counted in one line once it stayed, or at the end.
  void onPairDone(const nxt_link::PairOutcome& pair);

  // --hold: a drive key drives only while held; let go, it stops as 5 does. Releases, focus
  // reports and the terminal's answers act on nothing otherwise.
  void useHold(std::chrono::milliseconds firstGap) { hold_.emplace(firstGap); }
  // When a held key counts as let go without a repeat, and the check once that time came.
  std::optional<LossLines::Clock::time_point> holdDeadline() const;
  void holdTimePassed();

  // A gamepad drives too; its stick stands here as the session starts.
  void usePad(gamepad::StickPosition stick) { stickArming_.reset(stick); }
  // With --hold, the stick and the D-pad's drive keys act only while the left shoulder button is
  // held; its press lets the stick drive at once, and letting it go stops as 5 does.
  // The stick's moves hand on its powers (none while it waits to be seen centred after a stop, and
  // while the pad is muted); the D-pad and the buttons act as their keys. A gap in the events, or
  // the pad going away, stops the motors. No line for the stick; one for the pad's going and
  // coming and for other pads.
  void onPadRead(const gamepad::PadRead& read);
  // The pad acts on nothing until it has caught up: the program is in the background, or it
  // just continued and what the pad queued meanwhile is dropped.
  void padMuted() { padMuted_ = true; }
  // Every event the pad had was read: after a mute, the stick drives again once seen centred.
  void padCaughtUp();

  // Every stop, whatever its source, stands until the user acts after it. When one was taken,
  // the key loop takes in what the pad queued before it (padTakenIn, where the stick then stands
  // counts as seen) and, for a stop that did not come from the keys, marks the keys typed before
  // it as older. Returns what was asked since the last call, and forgets it.
  struct Intake {
    bool pad = false;
    bool keys = false;
  };
  Intake takeIntake() { return std::exchange(intake_, Intake{}); }
  void padTakenIn(gamepad::StickPosition stick);

  bool ending() const { return ending_; }
  // Keys are read until the session ends.
  bool readingKeys() const { return !ending_; }
  // The signal to stop the program with, once the stop it asked for is done.
  std::optional<int> suspendWanted() const { return suspendSignal_; }
  void resumed() {
    suspendSignal_.reset();
    padMuted_ = true;
  }

  // Once ending and the link idle: the last lines, and the exit status.
  int finish();

 private:
  void end(int exitStatus);
  void sendDriveState(bool fromTheStick = false);
  void stopMotors(nxt_link::NxtLink::StopAsked asked, bool fromTheKeys);
  void stopTaken(bool fromTheKeys);
  void onBrickBack();
  void onReadWhileSuspending(const KeyRead& read);
  void onStopKeyOnly(int code);
  void onKey(int code);
  void onPadKey(int code);
  void onShoulder(bool held);
  void letGo();
  void printCountedLosses();

  nxt_link::NxtLink& link_;
  ConsoleOutput& console_;
  std::int8_t power_;
  Clock now_;
  LossLines lossLines_;
  nxt_link::DriveState driveState_;
  bool ending_ = false;
  int exitStatus_ = kExitSuccess;
  std::optional<std::string> readFailure_;
  std::optional<int> suspendSignal_;
  bool stopSent_ = false;  // the last state handed to the link was a stop
  gamepad::StickArming stickArming_;
  std::optional<KeyHold> hold_;
  bool padMuted_ = false;
  bool shoulderHeld_ = false;  // with --hold: the pad drives only while it is
  bool keyFromPad_ = false;    // the key being acted on is the pad's, which never repeats
  Intake intake_;
  // While ending, the last pair: the final stop, unless another one follows it.
  std::optional<nxt_link::PairOutcome> lastPair_;
};

}  // namespace drive_console
