// Ending the program by a signal, so that its parent sees the signal and not an exit status.
#pragma once

namespace drive_console {

// Resets the signal to its default action, unblocks it and raises it: the program dies by it, as
// shells and loops expect of an interrupted program. SIGQUIT dumps no core. Async-signal-safe.
[[noreturn]] void dieBySignal(int signalNumber);

}  // namespace drive_console
