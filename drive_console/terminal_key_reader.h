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

// While it lives: a terminal on inputFd gives one key per read without echo or Enter, Ctrl-Z
// and Ctrl-\ are plain keys, and SIGINT, SIGTERM and SIGHUP end the reads instead of the program.
// Its destructor gives the terminal and the signals back as they were.
class TerminalKeyReader : public KeySource {
 public:
  explicit TerminalKeyReader(int inputFd);
  ~TerminalKeyReader() override;
  TerminalKeyReader(const TerminalKeyReader&) = delete;
  TerminalKeyReader& operator=(const TerminalKeyReader&) = delete;

  void addPollDescriptors(std::vector<pollfd>& descriptors) override;
  std::optional<KeyRead> readReady() override;

  // Blocks until readReady has something.
  KeyRead readKey();

 private:
  void watchSignals();
  void enterRawMode();
  KeyRead pendingSignal();

  int inputFd_;
  std::string setupError_;
  bool terminalChanged_ = false;
  termios savedTerminal_{};
  bool signalsWatched_ = false;
  std::array<struct sigaction, kEndingSignals.size()> savedSignalActions_{};
  common::UniqueFd signalPipeRead_;
  common::UniqueFd signalPipeWrite_;
};

}  // namespace drive_console
