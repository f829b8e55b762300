// Re-raising an ending signal with its default action, from anywhere, a signal handler included.
#include "drive_console/die_by_signal.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

namespace drive_console {

void dieBySignal(int signalNumber) {
  if (signalNumber == SIGQUIT) {
    // The user asked to quit, not for a core file of a program that did nothing wrong.
    const rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
  }
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  sigaction(signalNumber, &byDefault, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signalNumber);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signalNumber);
  // A signal whose default is not to end (none of ours): the status says which one it was.
  _exit(128 + signalNumber);
}

}  // namespace drive_console
