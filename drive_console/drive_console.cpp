// Start-up, the key loop and shut-down.
#include "drive_console/drive_console.h"

#include "drive_console/failure_messages.h"
#include "drive_console/key_table.h"

namespace drive_console {
namespace {

using nxt_link::NxtLink;
using nxt_link::OutputCommandFrame;

// Sends the drive state, port A first. Returns false with the first failure in `failure`; the
// second frame is tried even when the first failed.
bool sendDriveState(NxtLink& link, OutputCommandFrame& directCommandBuffer, std::int8_t portAPower,
                    std::int8_t portCPower, nFANTOM100::tStatus& failure) {
  bool delivered = true;
  for (auto [port, power] : {std::pair{nxt_link::kOutputPortA, portAPower},
                             std::pair{nxt_link::kOutputPortC, portCPower}}) {
    nxt_link::addressOutputCommandFrame(directCommandBuffer, port, power);
    if (!link.send(directCommandBuffer) && delivered) {
      failure = link.status();
      delivered = false;
    }
  }
  return delivered;
}

// The way out for anything but Enter: stop the motors, then say how it ended.
int endWithoutEnter(const KeyRead& read, NxtLink& link, OutputCommandFrame& directCommandBuffer,
                    ConsoleOutput& console) {
  nFANTOM100::tStatus failure;
  const bool stopped = sendDriveState(link, directCommandBuffer, 0, 0, failure);
  if (!stopped) console.printError(describeStopFailure(failure));
  switch (read.kind) {
    case KeyRead::Kind::Interrupted:
      return kExitSignalBase + read.signalNumber;
    case KeyRead::Kind::Failed:
      console.printError("cannot read keys: " + read.error);
      return kExitFailure;
    default:
      return stopped ? kExitSuccess : kExitFailure;
  }
}

}  // namespace

int runDriveConsole(nxt_link::DeviceLibrary& library, const KeySourceFactory& openKeySource,
                    ConsoleOutput& console) {
  NxtLink link(library);
  OutputCommandFrame directCommandBuffer = nxt_link::buildOutputCommandFrame();
  std::int8_t portAPower = 0;
  std::int8_t portCPower = 0;

  if (!link.search()) {
    console.printError(describeSearchFailure(link.status()));
    return kExitFailure;
  }
  console.printMessage("Communication start with NXT...\n");
  if (!link.open()) {
    console.printError(describeOpenFailure(link.status()));
    return kExitFailure;
  }

  std::unique_ptr<KeySource> keys = openKeySource();
  int exitStatus = kExitSuccess;
  bool quitRequested = false;
  while (!quitRequested) {
    const KeyRead read = keys->readKey();
    if (read.kind != KeyRead::Kind::Key) {
      exitStatus = endWithoutEnter(read, link, directCommandBuffer, console);
      break;
    }
    if (const std::optional<KeyAction> action = lookUpKey(read.code)) {
      console.printMessage(action->message);
      quitRequested = action->requestsQuit;
      portAPower = action->portAPower;
      portCPower = action->portCPower;
    }
    nFANTOM100::tStatus failure;
    if (!sendDriveState(link, directCommandBuffer, portAPower, portCPower, failure)) {
      if (quitRequested) {
        console.printError(describeStopFailure(failure));
        exitStatus = kExitFailure;
      } else {
        console.printError(describeSendFailure(failure));
      }
    }
  }
  // The brick is released before the keys give the terminal back.
  link.close();
  return exitStatus;
}

}  // namespace drive_console
