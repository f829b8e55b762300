// The Windows console's input and output modes while driving, and what Ctrl-C is under them: pure.
#pragma once

#include <cstdint>

namespace drive_console {

// The console mode bits the program sets or clears, as consoleapi.h numbers them.
constexpr std::uint32_t kEnableProcessedInput = 0x0001;
constexpr std::uint32_t kEnableLineInput = 0x0002;
constexpr std::uint32_t kEnableEchoInput = 0x0004;
constexpr std::uint32_t kEnableWindowInput = 0x0008;
constexpr std::uint32_t kEnableMouseInput = 0x0010;
constexpr std::uint32_t kEnableQuickEditMode = 0x0040;
constexpr std::uint32_t kEnableExtendedFlags = 0x0080;
constexpr std::uint32_t kEnableVirtualTerminalInput = 0x0200;

// The input mode while driving, from the one the console had: each key at once as a key record,
// no echo, no mouse or window records, no escape sequences for keys; processed input stays on, so
// that Ctrl-C is an event for the handler, whatever the console had; QuickEdit off (a stray click
// would select text, and a console with text selected holds every write), which takes the
// extended-flags bit in the same call. The original mode is what the program restores.
std::uint32_t drivingInputMode(std::uint32_t original);

// Whether Ctrl-C, typed in a console with this input mode, reaches the control handler (processed
// input on) or comes as a key record with the character 3 (off).
bool ctrlCIsAnEvent(std::uint32_t inputMode);

}  // namespace drive_console
