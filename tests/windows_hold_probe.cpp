// A probe for the Wine stage: the console's key records with --hold's rules, typed on a real
// pseudo-terminal, so that what Wine's console makes of a key pressed is what is checked. Prints
// "ready", then a line for each drive key held and each let go, and ends 0 at the first let go
// (1 when none came within the patience).
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/handle_wait.h"
#include "drive_console/key_hold.h"
#include "drive_console/windows_console_keys.h"

namespace {

constexpr int kPatienceMs = 30000;

}  // namespace

int main() {
  std::string error;
  std::unique_ptr<drive_console::WindowsConsoleKeys> keys = drive_console::WindowsConsoleKeys::open(error, true);
  if (!keys) {
    std::fprintf(stderr, "windows_hold_probe: %s\n", error.c_str());
    return 1;
  }
  drive_console::KeyHold hold;
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    std::string waitError;
    if (!common::waitForHandles({keys->waitHandle()}, kPatienceMs, waitError)) {
      std::fprintf(stderr, "windows_hold_probe: no let go came %s\n", waitError.c_str());
      return 1;
    }
    std::vector<int> codes;
    if (keys->readReady(codes, error) == drive_console::WindowsConsoleKeys::Read::Failed) {
      std::fprintf(stderr, "windows_hold_probe: %s\n", error.c_str());
      return 1;
    }
    for (const int code : codes) {
      const bool letsGo = hold.letsGo(code, drive_console::KeyHold::Clock::now());
      if (code == '8' || code == '4' || code == '6') std::printf("held %c\n", code);
      if (letsGo) {
        std::printf("let go\n");
        std::fflush(stdout);
        return 0;
      }
    }
    std::fflush(stdout);
  }
}
