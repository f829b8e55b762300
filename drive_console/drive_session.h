// What keys and ending signals do to the drive state and the lines: the key loop's rules,
// without its waiting.
#pragma once

#include <optional>
#include <string>

#include "drive_console/console_output.h"
#include "drive_console/key_source.h"
#include "drive_console/key_table.h"
#include "nxt_link/nxt_link.h"

namespace drive_console {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitSignalBase = 128;  // ended by signal N: 128 + N

class DriveSession {
 public:
  DriveSession(nxt_link::NxtLink& link, ConsoleOutput& console, std::int8_t power = kDrivePower)
      : link_(link), console_(console), power_(power) {}

  // A listed key prints its line and sets the drive state; every key hands the state to the link,
  // 5 as a stop. Enter, the end of input, an ending signal or a failed read stop the motors and
  // end the session: nothing read after them is acted on. A suspending signal stops the motors
  // too; they stay stopped until the next key after the program continues. Until the suspend
  // happens, Enter and 5 still count and other keys are dropped. A continue after someone else
  // stopped the program stops the motors as well.
  void onRead(const KeyRead& read);

  // A pair that failed is one line on stderr; the stop that ends the session decides the status.
  void onPairDone(const nxt_link::PairOutcome& pair);

  bool ending() const { return ending_; }
  // Keys are read until the session ends.
  bool readingKeys() const { return !ending_; }
  // The signal to stop the program with, once the stop it asked for is done.
  std::optional<int> suspendWanted() const { return suspendSignal_; }
  void resumed() { suspendSignal_.reset(); }

  // Once ending and the link idle: the last lines, and the exit status.
  int finish();

 private:
  void end(int exitStatus);
  void sendDriveState();
  void stopMotors();
  void onReadWhileSuspending(const KeyRead& read);

  nxt_link::NxtLink& link_;
  ConsoleOutput& console_;
  std::int8_t power_;
  nxt_link::DriveState driveState_;
  bool ending_ = false;
  int exitStatus_ = kExitSuccess;
  std::optional<std::string> readFailure_;
  std::optional<int> suspendSignal_;
  bool stopSent_ = false;  // the last state handed to the link was a stop
  // While ending, the last pair: the final stop, unless another one follows it.
  std::optional<nxt_link::PairOutcome> lastPair_;
};

}  // namespace drive_console
