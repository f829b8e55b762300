// Start-up, the key loop and shut-down.
#include "drive_console/drive_console.h"

#include "drive_console/failure_messages.h"
#include "drive_console/key_table.h"

namespace drive_console {
namespace {

using nxt_link::DriveState;
using nxt_link::LinkResult;
using nxt_link::NxtLink;

// The way out for anything but Enter: stop the motors, then say how it ended.
int endWithoutEnter(const KeyRead& read, NxtLink& link, ConsoleOutput& console) {
  const LinkResult stop = link.send(nxt_link::kStopped);
  if (stop) console.printError(describeStopFailure(*stop));
  switch (read.kind) {
    case KeyRead::Kind::Interrupted:
      return kExitSignalBase + read.signalNumber;
    case KeyRead::Kind::Failed:
      console.printError("cannot read keys: " + read.error);
      return kExitFailure;
    default:
      return stop ? kExitFailure : kExitSuccess;
  }
}

}  // namespace

int runDriveConsole(NxtLink& link, const KeySourceFactory& openKeySource, ConsoleOutput& console) {
  DriveState driveState;

  if (const LinkResult search = link.search()) {
    console.printError(describeSearchFailure(*search));
    return kExitFailure;
  }
  console.printMessage("Communication start with NXT...\n");
  if (const LinkResult open = link.open()) {
    console.printError(describeOpenFailure(*open));
    return kExitFailure;
  }

  std::unique_ptr<KeySource> keys = openKeySource();
  int exitStatus = kExitSuccess;
  bool quitRequested = false;
  while (!quitRequested) {
    const KeyRead read = keys->readKey();
    if (read.kind != KeyRead::Kind::Key) {
      exitStatus = endWithoutEnter(read, link, console);
      break;
    }
    if (const std::optional<KeyAction> action = lookUpKey(read.code)) {
      console.printMessage(action->message);
      quitRequested = action->requestsQuit;
      driveState = action->driveState;
    }
    if (const LinkResult sent = link.send(driveState)) {
      if (quitRequested) {
        console.printError(describeStopFailure(*sent));
        exitStatus = kExitFailure;
      } else {
        console.printError(describeSendFailure(*sent));
      }
    }
  }
  // The brick is released before the keys give the terminal back.
  link.close();
  return exitStatus;
}

}  // namespace drive_console
