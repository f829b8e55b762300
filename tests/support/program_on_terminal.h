// Runs a program on a fresh pseudo-terminal, stdout on the terminal and stderr on a pipe.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class ProgramOnTerminal {
 public:
  enum class Input { Terminal, Pipe };

  // Starts `path` with `extraEnvironment` ("NAME=value") added to this process's environment.
  // With Input::Pipe, stdin is a pipe that type() writes to and closeInput() ends. The program
  // starts with `blockedSignals` blocked, as a parent's mask can leave them, and no other.
  ProgramOnTerminal(const std::string& path, const std::vector<std::string>& extraEnvironment = {},
                    Input input = Input::Terminal, const std::vector<int>& blockedSignals = {});
  ~ProgramOnTerminal();  // kills the program if it still runs
  ProgramOnTerminal(const ProgramOnTerminal&) = delete;
  ProgramOnTerminal& operator=(const ProgramOnTerminal&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Types bytes as keys on the terminal.
  void type(const std::string& keys);
  void closeInput();
  void sendSignal(int signalNumber);

  // What the terminal showed (carriage returns dropped) and what went to stderr, so far.
  std::string terminalOutput() const;
  std::string errorOutput() const;
  bool waitForTerminalOutput(const std::string& text, std::chrono::milliseconds timeout) const;
  bool waitForErrorOutput(const std::string& text, std::chrono::milliseconds timeout) const;

  // The exit status (128 + N when killed by signal N), or nothing if it did not end in time.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);

  // The terminal's settings as the program sees them, and as they were before it started.
  termios terminalSettings() const;
  const termios& initialTerminalSettings() const { return initialSettings_; }
  bool waitForTerminalSettings(const std::function<bool(const termios&)>& condition,
                               std::chrono::milliseconds timeout) const;

 private:
  void collectOutput();

  pid_t pid_ = -1;
  int master_ = -1;
  int slave_ = -1;
  termios initialSettings_{};  // held open, so the terminal keeps its settings after the program ends
  int errorPipe_ = -1;
  int inputPipe_ = -1;  // write end, with Input::Pipe
  int stopPipe_[2] = {-1, -1};
  std::thread collector_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string terminal_;
  std::string error_;
  bool errorClosed_ = false;
  std::optional<int> exitStatus_;
};

}  // namespace test_support
