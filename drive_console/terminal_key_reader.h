// Single keys from a terminal, or bytes from any other input: the only file that touches termios.
#pragma once

#include <signal.h>
#include <termios.h>

#include <array>
#include <chrono>
#include <deque>
#include <optional>
#include <string>

#include "common/unique_fd.h"
#include "drive_console/key_decoder.h"
#include "drive_console/key_source.h"

namespace drive_console {

// The signals that end the program; while a reader lives they end its reads instead, so that the
// motors are stopped first.
constexpr std::array<int, 7> kEndingSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM};
// The signals that stop the program for a while; the motors are stopped first too.
constexpr std::array<int, 3> kSuspendingSignals = {SIGTSTP, SIGTTIN, SIGTTOU};

// How often a program in the background that could not stop itself looks whether it is in front.
constexpr std::chrono::milliseconds kBackgroundCheck{250};

// While it lives: a terminal on inputFd gives one key per read without echo or Enter (an escape
// sequence is one key), Ctrl-Z and Ctrl-\ are plain keys, the ending signals end the reads instead
// of the program (until beginDriving, they end the program at once, terminal restored), and the
// suspending ones become Suspend reads (until beginDriving, they stop the program at once, with
// the terminal given back until it continues). The terminal is only changed and read while the
// program is in its foreground; found in the background, the reader asks for a suspend and stops
// the program until fg. Its destructor drops what was typed and not read (it belongs to nobody:
// not to the shell) and gives the terminal and the signals back.
//
// With `hold`, once driving it asks the terminal for the keyboard protocol that reports releases,
// and takes it where the terminal has it: pushed on its stack of flags with focus reports on while
// the program has the terminal, popped with them off whenever it gives the terminal back. A
// Notice read says how releases are seen.
class TerminalKeyReader : public KeySource {
 public:
  explicit TerminalKeyReader(int inputFd, bool hold = false);
  ~TerminalKeyReader() override;
  TerminalKeyReader(const TerminalKeyReader&) = delete;
  TerminalKeyReader& operator=(const TerminalKeyReader&) = delete;

  void addPollDescriptors(common::WaitList& descriptors) override;
  void limitPollTimeout(int& timeoutMs) override;
  std::optional<KeyRead> readReady() override;
  void suspend(int signalNumber) override;
  void waitUntilInFront() override;
  void discardTyped() override;
  void beginDriving() override;
  bool inFront() override { return inForeground(); }
  void markTypedAsOlder() override;

  // Blocks until readReady has something.
  KeyRead readKey();

 private:
  static constexpr std::size_t kHandledSignals = kEndingSignals.size() + kSuspendingSignals.size() + 1;

  void watchSignals();
  bool inForeground() const;
  // Raw mode, from the terminal's settings as they are now: settings someone else made while the
  // program was stopped become the ones it gives back at the end.
  void takeTerminal();
  void restoreTerminal();
  // Stops the program with the signal's default action; returns once it continues. Returns
  // false when the kernel did not stop it (an orphaned process group).
  bool stopUntilContinued(int signalNumber, bool wholeGroup);
  std::optional<KeyRead> pendingSignal();
  std::optional<KeyRead> nextDecoded();
  std::optional<KeyRead> readInput();
  void dropTyped();
  // The keyboard protocol: the answers to its queries, and putting it on or off the terminal.
  void answered(int code);
  void releasesBy(bool terminal);
  void pushProtocol();
  void popProtocol();

  int inputFd_;
  bool isTerminal_;
  std::string setupError_;
  bool terminalChanged_ = false;
  bool haveSavedTerminal_ = false;
  termios savedTerminal_{};
  termios rawTerminal_{};
  // SIGTTIN was inherited neither ignored nor blocked: the kernel can stop a background program.
  bool canStopItself_ = true;
  bool inBackground_ = false;
  bool ownContinueExpected_ = false;
  KeyDecoder decoder_;
  std::deque<int> decoded_;
  std::size_t older_ = 0;  // the first keys in decoded_ that were typed before a stop from elsewhere
  std::chrono::steady_clock::time_point escapeDeadline_{};
  bool signalsWatched_ = false;
  std::array<int, kHandledSignals> handledSignals_{};
  std::array<struct sigaction, kHandledSignals> savedSignalActions_{};
  enum class Asking { Nothing, Flags, FlagsPushed };
  bool hold_;
  common::UniqueFd terminalWrite_;  // the input terminal, written without blocking
  Asking asking_ = Asking::Nothing;
  bool flagsAnswered_ = false;
  std::chrono::steady_clock::time_point answerDeadline_{};
  bool protocolTaken_ = false;  // while the program has the terminal, the protocol is on it
  bool protocolOnTerminal_ = false;
  std::optional<std::string> notice_;
  common::UniqueFd signalPipeRead_;
  common::UniqueFd signalPipeWrite_;
};

}  // namespace drive_console
