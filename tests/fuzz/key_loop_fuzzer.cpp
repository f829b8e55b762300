// Arbitrary key-code streams through the whole run against a recording brick; every key's
// outcome is checked against the key table.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drive_console/drive_console.h"
#include "drive_console/key_table.h"
#include "fakes/fake_console.h"
#include "fakes/recording_device_library.h"
#include "support/expected_frames.h"

namespace {

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

bool allowedPower(std::int8_t power) { return power == 0 || power == 30 || power == -30; }

// Checks the pair of sends that key number `pass` produced.
void checkPair(const fakes::CallLog& log, std::size_t pass, std::int8_t portAPower, std::int8_t portCPower) {
  require(log.sends.size() >= 2 * pass + 2, "two sends per key");
  for (std::size_t half = 0; half < 2; ++half) {
    const fakes::RecordedSend& send = log.sends[2 * pass + half];
    require(!send.requireResponse && send.commandLength == 11 && !send.hasResponseBuffer, "a no-reply 11-byte send");
    require(send.command[1] == (half == 0 ? test_support::kPortA : test_support::kPortC), "port A, then C");
    const auto power = static_cast<std::int8_t>(send.command[2]);
    require(allowedPower(power), "powers 0, +30 or -30 only");
    require(power == (half == 0 ? portAPower : portCPower), "the drive state the keys set");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fakes::RecordingDeviceLibrary library;
  fakes::RecordingConsole console;
  std::deque<drive_console::KeyRead> script;
  for (std::size_t i = 0; i < size; ++i) script.push_back(fakes::ScriptedKeySource::key(data[i]));

  nxt_link::NxtLink link(library);
  const int exitStatus = drive_console::runDriveConsole(
      link, [&] { return std::make_unique<fakes::ScriptedKeySource>(library.log, script); }, console);
  require(exitStatus == 0, "exit status 0 when every send works");
  require(console.errors.empty(), "no errors when every send works");
  require(!console.messages.empty() && console.messages[0] == "Communication start with NXT...\n", "start message");

  std::int8_t portAPower = 0;
  std::int8_t portCPower = 0;
  std::size_t message = 1;
  std::size_t pass = 0;
  bool ended = false;
  for (; pass < size && !ended; ++pass) {
    if (const auto action = drive_console::lookUpKey(data[pass])) {
      require(message < console.messages.size() && console.messages[message] == action->message,
              "the key table's line for a listed key");
      ++message;
      portAPower = action->driveState.portAPower;
      portCPower = action->driveState.portCPower;
      ended = action->requestsQuit;
    }
    checkPair(library.log, pass, portAPower, portCPower);
  }
  if (!ended) {
    // The keys ran out before Enter: the end of input stops both motors.
    checkPair(library.log, pass, 0, 0);
    ++pass;
  }
  require(message == console.messages.size(), "no line for unlisted keys");
  require(library.log.sends.size() == 2 * pass, "nothing sent after the first Enter");
  require(library.log.calls.back() == "destroyNXT", "the brick released at the end");
  return 0;
}
