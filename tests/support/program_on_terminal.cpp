// Starts the program under test on a pseudo-terminal and collects what it writes.
#include "program_on_terminal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <linux/capability.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "poll_until.h"

// Forks a child that gets the pseudo-terminal as its controlling terminal and execs the program,
// directly or below a small job-control parent that plays the shell. A collector thread then polls
// the terminal's master side and the stderr pipe and appends what it reads to two strings, guarded
// by one mutex and announced through a condition variable. The text waits sleep on that variable,
// while waits for terminal settings, unread keys, the program's system call and its exit poll for
// them. Shutting down has a fixed order: the program is reaped, the collector is stopped through
// its own pipe and joined, and then the descriptors are closed.
extern char** environ;

namespace test_support {

namespace {

// Fills a pipe through a file description of its own, so that the program's end stays blocking.
void fillPipe(int writeEnd) {
  // Opening the /proc entry gives a new file description; setting O_NONBLOCK on writeEnd itself
  // would change the description the program inherits.
  const int filler = open(("/proc/self/fd/" + std::to_string(writeEnd)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (filler < 0) return;
  const char chunk[4096] = {};
  // Ends when the pipe is full and write fails with EAGAIN. With a capacity of 65536 bytes, 16
  // chunks fit and the 17th write fails.
  while (write(filler, chunk, sizeof chunk) > 0) {
  }
  close(filler);
}

// The job-control parent, in the forked child: only async-signal-safe calls until it exits.
[[noreturn]] void runAsJobControlParent(int terminal, pid_t program, int reports, int commands) {
  signal(SIGTTOU, SIG_IGN);  // it hands the terminal back and forth from the background
  // The program makes the same call on itself, so the group exists before tcsetpgrp whichever
  // process runs first.
  setpgid(program, program);
  tcsetpgrp(terminal, program);
  // The pid goes out before any 'S' byte, and the constructor reads it first; this order is the
  // protocol of the pipe.
  if (write(reports, &program, sizeof program) < 0) _exit(126);
  for (;;) {
    int status = 0;
    if (waitpid(program, &status, WUNTRACED) < 0) _exit(126);
    if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
      // Dies by the same signal, so that the test sees what a shell would.
      signal(WTERMSIG(status), SIG_DFL);
      kill(getpid(), WTERMSIG(status));
      // Reached only if the signal did not end this process, for instance because it is blocked.
      _exit(128 + WTERMSIG(status));
    }
    if (!WIFSTOPPED(status)) continue;
    // Taken back before the report, so a test that has seen the 'S' finds the terminal in the
    // parent's hands.
    tcsetpgrp(terminal, getpgrp());
    if (write(reports, "S", 1) < 0) _exit(126);
    char command = 0;
    if (read(commands, &command, 1) != 1) _exit(126);
    // The foreground comes before SIGCONT, or the program could touch the terminal as a background
    // job and be stopped again.
    tcsetpgrp(terminal, program);
    kill(-program, SIGCONT);
  }
}

}  // namespace

// A failure before the fork returns with pid_ still -1, which started() reports as false.
ProgramOnTerminal::ProgramOnTerminal(const std::string& path, const std::vector<std::string>& extraEnvironment,
                                     const Options& options) {
  const Input input = options.input;
  if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) < 0) return;
  // Only the program's standard descriptors reach it: a master it held would keep the terminal up.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  tcgetattr(slave_, &initialSettings_);
  int errorPipe[2];
  if (pipe2(errorPipe, O_CLOEXEC) < 0) return;
  if (options.stderrFull) fillPipe(errorPipe[1]);
  int inputPipe[2] = {-1, -1};
  if (input == Input::Pipe && pipe2(inputPipe, O_CLOEXEC) < 0) return;
  if (pipe2(stopPipe_, O_CLOEXEC) < 0) return;
  int reports[2] = {-1, -1}, commands[2] = {-1, -1};
  if (options.underJobControl && (pipe2(reports, O_CLOEXEC) < 0 || pipe2(commands, O_CLOEXEC) < 0)) return;

  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  for (const std::string& extra : extraEnvironment) {
    // The '=' is kept in the name, so "HOME=/x" replaces "HOME=..." but leaves "HOMEPAGE=..."
    // alone.
    const std::string name = extra.substr(0, extra.find('=') + 1);
    environment.erase(std::remove_if(environment.begin(), environment.end(),
                                     [&](const std::string& e) { return e.rfind(name, 0) == 0; }),
                      environment.end());
    environment.push_back(extra);
  }
  // These arrays point into the strings, which must not change until the exec. They are built
  // before the fork because allocating in the child could hang on a heap lock that another thread
  // held.
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> arguments = options.arguments;
  std::vector<char*> argv = {const_cast<char*>(path.c_str())};
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    // A session of its own with the terminal as controlling terminal, as a shell would start it.
    setsid();
    // Only a session leader without a controlling terminal can take one, hence the setsid before
    // it.
    ioctl(slave_, TIOCSCTTY, 0);
    if (options.underJobControl) {
      const pid_t program = fork();
      if (program > 0) runAsJobControlParent(slave_, program, reports[1], commands[0]);
      setpgid(0, 0);
      // Started in the foreground, as a shell starts a job: wait for the parent to hand it over.
      const timespec pause = {0, 1000000};
      // Gives up after 5000 pauses of 1 ms, about five seconds, and starts the program anyway.
      for (int tries = 0; tries < 5000 && tcgetpgrp(slave_) != getpid(); ++tries) nanosleep(&pause, nullptr);
    }
    // The copies dup2 makes do not carry FD_CLOEXEC, so they survive the exec while the originals
    // close.
    dup2(input == Input::Pipe ? inputPipe[0] : slave_, STDIN_FILENO);
    if (input == Input::Closed) close(STDIN_FILENO);
    dup2(slave_, STDOUT_FILENO);
    if (options.stdoutTo == Options::Output::ClosedPipe) {
      int closed[2];
      if (pipe(closed) == 0) {
        close(closed[0]);
        dup2(closed[1], STDOUT_FILENO);
        close(closed[1]);
      }
    } else if (options.stdoutTo == Options::Output::FullDisk) {
      const int full = open("/dev/full", O_WRONLY);
      if (full >= 0) dup2(full, STDOUT_FILENO);
      // With Input::Closed the open may have landed on descriptor 0; closing it keeps stdin
      // absent.
      if (full >= 0) close(full);
    }
    dup2(options.stderrOnTerminal ? slave_ : errorPipe[1], STDERR_FILENO);
    // An ignored signal stays ignored across an exec, so what the test process ignores would
    // otherwise reach the program.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGTTOU}) signal(sig, SIG_DFL);
    sigset_t inherited;
    sigemptyset(&inherited);
    for (int sig : options.blockedSignals) sigaddset(&inherited, sig);
    sigprocmask(SIG_SETMASK, &inherited, nullptr);
    if (options.withoutPermissionOverride) {
      // Out of the bounding set, they are not in the program's permitted set after the exec. As a
      // user this fails, and there is nothing to drop.
      prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
      prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
    }
    execve(path.c_str(), argv.data(), envp.data());
    // A failed exec shows up as exit status 127 from waitForExit; started() is true even then.
    _exit(127);
  }
  programPid_ = pid_;
  if (options.underJobControl) {
    close(reports[1]);
    close(commands[0]);
    jobReports_ = reports[0];
    jobCommands_ = commands[1];
    pid_t program = -1;
    // Blocks until the parent reports, which it does after giving the program the foreground.
    if (read(jobReports_, &program, sizeof program) == sizeof program) programPid_ = program;
  }
  // Nobody reads a full stderr: the program must not wait for it.
  errorClosedByDesign_ = options.stderrFull;
  // While this process held a write end, the collector would never see stderr end.
  close(errorPipe[1]);
  // Kept open even when nobody reads it: without a reader, a write to the full pipe would fail
  // instead of blocking.
  errorPipe_ = errorPipe[0];
  if (input == Input::Pipe) {
    close(inputPipe[0]);
    inputPipe_ = inputPipe[1];
  }
  collector_ = std::thread([this] { collectOutput(); });
}

ProgramOnTerminal::~ProgramOnTerminal() {
  if (pid_ > 0 && !exitStatus_) {
    // Killing the job-control parent alone would leave the program running.
    if (programPid_ != pid_ && programPid_ > 0) kill(programPid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (collector_.joinable()) {
    if (write(stopPipe_[1], "x", 1) < 0) {
    }
    // The collector must be gone before the descriptors it polls are closed.
    collector_.join();
  }
  for (int fd : {master_, slave_, errorPipe_, inputPipe_, stopPipe_[0], stopPipe_[1], jobReports_, jobCommands_}) {
    if (fd >= 0) close(fd);
  }
}

// Runs on the collector thread until a stop byte arrives or poll fails. The program's end does not
// stop it, because slave_ stays open here and keeps the terminal up.
void ProgramOnTerminal::collectOutput() {
  bool errorOpen = true;
  for (;;) {
    pollfd watched[3] = {{stopPipe_[0], POLLIN, 0},
                         {master_, POLLIN, 0},
                         {errorOpen && !errorClosedByDesign_ ? errorPipe_ : -1, POLLIN, 0}};
    if (poll(watched, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[0].revents) return;
    char buffer[512];
    if (watched[1].revents & POLLIN) {
      // Read under the lock, so that a reader who sees the terminal drained sees all of it.
      std::lock_guard<std::mutex> lock(mutex_);
      const ssize_t count = read(master_, buffer, sizeof buffer);
      if (count > 0) {
        for (ssize_t i = 0; i < count; ++i) {
          // The terminal usually turns "\n" into "\r\n"; dropping '\r' lets tests look for plain
          // "\n".
          if (buffer[i] != '\r') terminal_.push_back(buffer[i]);
        }
      }
    }
    if (watched[2].revents) {
      const ssize_t count = read(errorPipe_, buffer, sizeof buffer);
      if (count <= 0) {
        errorOpen = false;
        std::lock_guard<std::mutex> lock(mutex_);
        errorClosed_ = true;
      } else {
        std::lock_guard<std::mutex> lock(mutex_);
        error_.append(buffer, static_cast<std::size_t>(count));
      }
    }
    changed_.notify_all();
  }
}

// Once closeInput() has run, keys go to the terminal even with Input::Pipe.
void ProgramOnTerminal::type(const std::string& keys) {
  if (write(inputPipe_ >= 0 ? inputPipe_ : master_, keys.data(), keys.size()) < 0) {
  }
}

void ProgramOnTerminal::closeInput() {
  if (inputPipe_ >= 0) close(inputPipe_);
  inputPipe_ = -1;
}

void ProgramOnTerminal::sendSignal(int signalNumber) { kill(programPid_, signalNumber); }

// Uses up one 'S' for each stop, so every suspension needs its own call.
bool ProgramOnTerminal::waitForSuspended(std::chrono::milliseconds timeout) {
  pollfd report = {jobReports_, POLLIN, 0};
  char byte = 0;
  return jobReports_ >= 0 && poll(&report, 1, static_cast<int>(timeout.count())) == 1 &&
         read(jobReports_, &byte, 1) == 1 && byte == 'S';
}

// The parent reads this byte only while the program is stopped; sent earlier, it stays in the pipe
// and resumes the next stop at once.
void ProgramOnTerminal::resumeInForeground() {
  if (jobCommands_ >= 0 && write(jobCommands_, "f", 1) < 0) {
  }
}

void ProgramOnTerminal::suspendOutput(bool suspended) { tcflow(slave_, suspended ? TCOOFF : TCOON); }

// Ends the collecting of stderr as well, so errorOutput() no longer grows afterwards.
void ProgramOnTerminal::hangUp() {
  if (collector_.joinable()) {
    if (write(stopPipe_[1], "x", 1) < 0) {
    }
    collector_.join();
  }
  close(master_);
  master_ = -1;
}

std::string ProgramOnTerminal::terminalOutput() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return terminal_;
}

std::string ProgramOnTerminal::errorOutput() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

// Searches everything since the start, so text shown before the call matches immediately.
bool ProgramOnTerminal::waitForTerminalOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return terminal_.find(text) != std::string::npos; });
}

bool ProgramOnTerminal::waitForErrorOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return error_.find(text) != std::string::npos; });
}

// Looks at the terminal's queue only; bytes typed into an input pipe are not counted.
bool ProgramOnTerminal::waitForKeysRead(std::chrono::milliseconds timeout) const {
  return pollUntil(
      [&] {
        int waiting = -1;
        return ioctl(slave_, FIONREAD, &waiting) == 0 && waiting == 0;
      },
      timeout);
}

bool ProgramOnTerminal::waitForProgramToWait(std::chrono::milliseconds timeout) const {
  const std::string syscallFile = "/proc/" + std::to_string(programPid_) + "/syscall";
  return pollUntil(
      [&] {
        // The first field is the number of the system call the thread sleeps in.
        std::ifstream file(syscallFile);
        long number = -1;
        // The file says "running" for a thread that is not blocked; that does not parse as a
        // number and counts as not waiting.
        if (!(file >> number)) return false;
#ifdef SYS_poll
        if (number == SYS_poll) return true;
#endif
        return number == SYS_ppoll;
      },
      timeout);
}

std::optional<int> ProgramOnTerminal::waitForExit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls return the stored status.
  if (exitStatus_ || pid_ <= 0) return exitStatus_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Death by SIGKILL, signal 9, gives 128 + 9 = 137.
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (WIFSIGNALED(status)) killedBy_ = WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (exitStatus_) {
    // Take in all the program wrote: stderr ends with the program, the terminal once drained.
    std::unique_lock<std::mutex> lock(mutex_);
    // After hangUp() no collector is left to set errorClosed_, so a closed master ends the wait
    // too.
    changed_.wait_for(lock, std::chrono::seconds(3), [&] { return errorClosed_ || errorClosedByDesign_ || master_ < 0; });
    // The collector reads under this lock, so an empty terminal seen while holding it means
    // terminal_ is complete. Unlocking for 1 ms lets the collector in, at most 1000 times.
    for (int tries = 0; tries < 1000 && master_ >= 0; ++tries) {
      pollfd pending = {master_, POLLIN, 0};
      if (poll(&pending, 1, 0) <= 0) break;
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      lock.lock();
    }
  }
  return exitStatus_;
}

bool ProgramOnTerminal::waitForTerminalSettings(const std::function<bool(const termios&)>& condition,
                                                std::chrono::milliseconds timeout) const {
  // Settings change without a word on the terminal.
  return pollUntil([&] { return condition(terminalSettings()); }, timeout);
}

// Works after the program has ended too, since slave_ is still open; if tcgetattr fails, the
// result is all zeros.
termios ProgramOnTerminal::terminalSettings() const {
  termios settings{};
  tcgetattr(slave_, &settings);
  return settings;
}

}  // namespace test_support
