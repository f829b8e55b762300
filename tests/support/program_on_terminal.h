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
  // Input::Pipe: stdin is a pipe that type() writes to and closeInput() ends. Input::Closed: the
  // program starts without a descriptor 0.
  enum class Input { Terminal, Pipe, Closed };

  struct Options {
    Input input = Input::Terminal;
    // Blocked when the program starts, as a parent's mask can leave them; no others are.
    std::vector<int> blockedSignals;
    // A job-control parent between this process and the program, as a shell is: the program runs
    // in a process group of its own in the terminal's foreground, and when it stops the parent
    // takes the terminal back until resumeInForeground().
    bool underJobControl = false;
    // stderr is a pipe that is full before the program starts and that nobody reads.
    bool stderrFull = false;
    // The program's command-line arguments, after its name.
    std::vector<std::string> arguments = {};
    // stderr on the terminal too, as an interactive shell has it; errorOutput() stays empty.
    bool stderrOnTerminal = false;
    // Without root's power to override file permissions (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH),
    // so that a node nobody may open stays closed to it, as to a user, when the tests run as root.
    bool withoutPermissionOverride = false;
    // stdout on the terminal; or a pipe whose reader is gone; or /dev/full, a disk that is full.
    enum class Output { Terminal, ClosedPipe, FullDisk };
    Output stdoutTo = Output::Terminal;
  };

  // Starts `path` with `extraEnvironment` ("NAME=value") added to this process's environment.
  ProgramOnTerminal(const std::string& path, const std::vector<std::string>& extraEnvironment, const Options& options);
  ProgramOnTerminal(const std::string& path, const std::vector<std::string>& extraEnvironment = {},
                    Input input = Input::Terminal)
      : ProgramOnTerminal(path, extraEnvironment, Options{input, {}, false, false, {}}) {}
  ~ProgramOnTerminal();  // kills the program if it still runs
  ProgramOnTerminal(const ProgramOnTerminal&) = delete;
  ProgramOnTerminal& operator=(const ProgramOnTerminal&) = delete;

  bool started() const { return pid_ > 0 && programPid_ > 0; }
  // The program itself (under job control, not its parent).
  pid_t pid() const { return programPid_; }

  // Types bytes as keys on the terminal.
  void type(const std::string& keys);
  void closeInput();
  void sendSignal(int signalNumber);

  // Under job control: waits until the program has stopped and the parent took the terminal back;
  // then continues it in the foreground, as fg does.
  bool waitForSuspended(std::chrono::milliseconds timeout);
  void resumeInForeground();

  // Suspends or resumes the terminal's output, as Scroll Lock does.
  void suspendOutput(bool suspended);
  // Closes the terminal's master side: a real hang-up, no kill.
  void hangUp();

  // What the terminal showed (carriage returns dropped) and what went to stderr, so far.
  std::string terminalOutput() const;
  std::string errorOutput() const;
  bool waitForTerminalOutput(const std::string& text, std::chrono::milliseconds timeout) const;
  bool waitForErrorOutput(const std::string& text, std::chrono::milliseconds timeout) const;
  // Until the program has read every key typed on the terminal so far.
  bool waitForKeysRead(std::chrono::milliseconds timeout) const;
  // Until the program's main thread sleeps in poll: it waits for the next thing to happen (a reply,
  // a key), and is not in the middle of a call whose signals a runtime may hold back.
  bool waitForProgramToWait(std::chrono::milliseconds timeout) const;

  // The exit status (128 + N when killed by signal N), or nothing if it did not end in time.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);
  // Once it ended: the signal that killed it (WIFSIGNALED, WTERMSIG), or nothing for an exit.
  std::optional<int> killedBy() const { return killedBy_; }
  // The terminal's side the program reads, for what it has not read yet (FIONREAD).
  int terminalFd() const { return slave_; }

  // The terminal's settings as the program sees them, and as they were before it started.
  termios terminalSettings() const;
  const termios& initialTerminalSettings() const { return initialSettings_; }
  bool waitForTerminalSettings(const std::function<bool(const termios&)>& condition,
                               std::chrono::milliseconds timeout) const;

 private:
  void collectOutput();

  pid_t pid_ = -1;
  pid_t programPid_ = -1;
  int jobReports_ = -1;   // under job control: the parent's reports ('S' when the program stopped)
  int jobCommands_ = -1;  // under job control: 'f' continues the program in the foreground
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
  bool errorClosedByDesign_ = false;
  std::optional<int> exitStatus_;
  std::optional<int> killedBy_;
};

}  // namespace test_support
