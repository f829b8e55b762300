// Single keys from a terminal, or bytes from any other input: the only file that touches termios.
#pragma once

#include <signal.h>
#include <termios.h>

#include <array>
#include <string>

#include "common/unique_fd.h"
#include "drive_console/key_source.h"

namespace drive_console {

// The signals that end the program; while a reader lives they end its reads instead, so that the
// motors are stopped first.
constexpr std::array<int, 7> kEndingSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM};
// The signals that stop the program for a while; the motors are stopped first too.
constexpr std::array<int, 3> kSuspendingSignals = {SIGTSTP, SIGTTIN, SIGTTOU};

// While it lives: a terminal on inputFd gives one key per read without echo or Enter, Ctrl-Z
// and Ctrl-\ are plain keys, the ending signals end the reads instead of the program, and the
// suspending ones become Suspend reads. Its destructor gives the terminal and the signals back.
class TerminalKeyReader : public KeySource {
 public:
  explicit TerminalKeyReader(int inputFd);
  ~TerminalKeyReader() override;
  TerminalKeyReader(const TerminalKeyReader&) = delete;
  TerminalKeyReader& operator=(const TerminalKeyReader&) = delete;

  void addPollDescriptors(std::vector<pollfd>& descriptors) override;
  std::optional<KeyRead> readReady() override;
  void suspend(int signalNumber) override;

  // Blocks until readReady has something.
  KeyRead readKey();

 private:
  static constexpr std::size_t kHandledSignals = kEndingSignals.size() + kSuspendingSignals.size() + 1;

  void watchSignals();
  // Raw mode comes on only while the program is in the terminal's foreground process group.
  void enterRawModeIfForeground();
  void restoreTerminal();
  bool inForeground() const;
  std::optional<KeyRead> pendingSignal();

  int inputFd_;
  bool isTerminal_;
  std::string setupError_;
  bool terminalChanged_ = false;
  bool haveSavedTerminal_ = false;
  termios savedTerminal_{};
  bool signalsWatched_ = false;
  std::array<int, kHandledSignals> handledSignals_{};
  std::array<struct sigaction, kHandledSignals> savedSignalActions_{};
  common::UniqueFd signalPipeRead_;
  common::UniqueFd signalPipeWrite_;
};

}  // namespace drive_console
