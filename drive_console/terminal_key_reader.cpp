// Raw terminal mode, job control, and a self-pipe for the signals that end or stop the program.
#include "drive_console/terminal_key_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

namespace drive_console {
namespace {

// The write end of the self-pipe: a signal becomes one byte that the key read wakes up on,
// whichever moment it arrives at, so none is lost between two reads.
volatile sig_atomic_t gSignalPipeWrite = -1;

void noteSignal(int signalNumber) {
  const int savedErrno = errno;
  const unsigned char byte = static_cast<unsigned char>(signalNumber);
  if (write(gSignalPipeWrite, &byte, 1) < 0) {
    // The pipe is full of earlier signals: the reader wakes up all the same.
  }
  errno = savedErrno;
}

std::string systemError(const char* what, int errorNumber = errno) {
  return std::string(what) + ": " + strerror(errorNumber);
}

bool isSuspending(int signalNumber) {
  return std::find(kSuspendingSignals.begin(), kSuspendingSignals.end(), signalNumber) != kSuspendingSignals.end();
}

// Changing the terminal from the background raises SIGTTOU, which would stop the program or
// hand the terminal's settings back to nobody: it is held off around the change.
void setTerminal(int fd, const termios& settings) {
  sigset_t ttou, previous;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  sigprocmask(SIG_BLOCK, &ttou, &previous);
  tcsetattr(fd, TCSANOW, &settings);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

TerminalKeyReader::TerminalKeyReader(int inputFd) : inputFd_(inputFd), isTerminal_(isatty(inputFd) == 1) {
  std::copy(kEndingSignals.begin(), kEndingSignals.end(), handledSignals_.begin());
  std::copy(kSuspendingSignals.begin(), kSuspendingSignals.end(), handledSignals_.begin() + kEndingSignals.size());
  handledSignals_.back() = SIGCONT;
  watchSignals();
  if (!setupError_.empty() || !isTerminal_) return;  // a pipe or a file: bytes as they come
  if (tcgetattr(inputFd_, &savedTerminal_) < 0) {
    setupError_ = systemError("terminal settings");
    return;
  }
  haveSavedTerminal_ = true;
  enterRawModeIfForeground();
}

TerminalKeyReader::~TerminalKeyReader() {
  restoreTerminal();
  if (signalsWatched_) {
    for (std::size_t i = 0; i < handledSignals_.size(); ++i) {
      sigaction(handledSignals_[i], &savedSignalActions_[i], nullptr);
    }
    gSignalPipeWrite = -1;
  }
}

void TerminalKeyReader::watchSignals() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) < 0) {
    setupError_ = systemError("signal pipe");
    return;
  }
  signalPipeRead_.reset(ends[0]);
  signalPipeWrite_.reset(ends[1]);
  gSignalPipeWrite = ends[1];
  struct sigaction action {};
  action.sa_handler = noteSignal;
  sigemptyset(&action.sa_mask);
  sigset_t handled;
  sigemptyset(&handled);
  for (std::size_t i = 0; i < handledSignals_.size(); ++i) {
    // A terminal write or read from the background raises SIGTTOU or SIGTTIN again each time it is
    // restarted: those calls must return, with EINTR, so that the loop gets to the suspend.
    action.sa_flags = isSuspending(handledSignals_[i]) ? 0 : SA_RESTART;
    sigaction(handledSignals_[i], &action, &savedSignalActions_[i]);
    sigaddset(&handled, handledSignals_[i]);
  }
  // A mask inherited from the parent must not make a stop signal wait forever.
  sigprocmask(SIG_UNBLOCK, &handled, nullptr);
  signalsWatched_ = true;
}

// A terminal that is not the program's controlling terminal has no job control over it.
bool TerminalKeyReader::inForeground() const {
  if (!isTerminal_) return true;
  const pid_t foreground = tcgetpgrp(inputFd_);
  return foreground < 0 || foreground == getpgrp();
}

void TerminalKeyReader::enterRawModeIfForeground() {
  if (!haveSavedTerminal_ || terminalChanged_ || !inForeground()) return;
  termios raw = savedTerminal_;
  // One key per read, no echo, no line editing; Enter stays 13 (no CR to NL).
  raw.c_lflag &= ~(ICANON | ECHO | ECHONL | IEXTEN);
  raw.c_iflag &= ~(ICRNL | INLCR | IGNCR | IXON | ISTRIP);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // Ctrl-C still interrupts; suspend and quit would leave the motors running unseen.
  raw.c_lflag |= ISIG;
  raw.c_cc[VSUSP] = _POSIX_VDISABLE;
  raw.c_cc[VQUIT] = _POSIX_VDISABLE;
  setTerminal(inputFd_, raw);
  terminalChanged_ = true;
}

void TerminalKeyReader::restoreTerminal() {
  if (!terminalChanged_) return;
  setTerminal(inputFd_, savedTerminal_);
  terminalChanged_ = false;
}

void TerminalKeyReader::addPollDescriptors(std::vector<pollfd>& descriptors) {
  if (!setupError_.empty()) {
    descriptors.push_back({-1, 0, 0});  // nothing to wait for: readReady has the failure at once
    return;
  }
  descriptors.push_back({signalPipeRead_.get(), POLLIN, 0});
  // From the background a read would only raise SIGTTIN: the keys wait for the foreground.
  if (inForeground()) descriptors.push_back({inputFd_, POLLIN, 0});
}

std::optional<KeyRead> TerminalKeyReader::pendingSignal() {
  unsigned char byte = 0;
  while (::read(signalPipeRead_.get(), &byte, 1) == 1) {
    if (byte == SIGCONT) {
      // Continued, perhaps by fg: the terminal is raw again once the program is in front.
      enterRawModeIfForeground();
      continue;
    }
    return KeyRead{isSuspending(byte) ? KeyRead::Kind::Suspend : KeyRead::Kind::Interrupted, 0, byte, {}};
  }
  return std::nullopt;
}

std::optional<KeyRead> TerminalKeyReader::readReady() {
  if (!setupError_.empty()) return KeyRead{KeyRead::Kind::Failed, 0, 0, setupError_};
  // A signal comes before keys typed with it.
  if (std::optional<KeyRead> signal = pendingSignal()) return signal;
  if (!inForeground()) return std::nullopt;
  // The descriptor is inherited and stays blocking: read it only when poll says it will not wait.
  pollfd input = {inputFd_, POLLIN, 0};
  const int ready = poll(&input, 1, 0);
  if (ready < 0 && errno != EINTR) return KeyRead{KeyRead::Kind::Failed, 0, 0, systemError("wait for a key")};
  if (ready <= 0) return std::nullopt;
  unsigned char key = 0;
  const ssize_t count = ::read(inputFd_, &key, 1);
  if (count == 1) return KeyRead{KeyRead::Kind::Key, key, 0, {}};
  const int readError = errno;  // before the signal pipe's own read can change it
  if (count < 0 && (readError == EINTR || readError == EAGAIN)) return std::nullopt;
  // A hung-up terminal ends its input just as its SIGHUP arrives; the signal wins.
  if (std::optional<KeyRead> signal = pendingSignal()) return signal;
  // A terminal that ends its input, or fails it with EIO, has hung up, SIGHUP or not.
  if (isTerminal_ && (count == 0 || readError == EIO)) return KeyRead{KeyRead::Kind::Interrupted, 0, SIGHUP, {}};
  if (count == 0) return KeyRead{KeyRead::Kind::EndOfInput, 0, 0, {}};
  return KeyRead{KeyRead::Kind::Failed, 0, 0, systemError("read a key", readError)};
}

void TerminalKeyReader::suspend(int signalNumber) {
  restoreTerminal();
  // The signal's own default action stops the program, so a job-control shell sees the stop it
  // expects; the handler comes back once the program continues.
  struct sigaction ours {};
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  sigaction(signalNumber, &byDefault, &ours);
  raise(signalNumber);
  sigaction(signalNumber, &ours, nullptr);
  enterRawModeIfForeground();
}

KeyRead TerminalKeyReader::readKey() {
  std::vector<pollfd> watched;
  for (;;) {
    if (std::optional<KeyRead> read = readReady()) return *read;
    watched.clear();
    addPollDescriptors(watched);
    if (poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) {
      return KeyRead{KeyRead::Kind::Failed, 0, 0, systemError("wait for a key")};
    }
  }
}

}  // namespace drive_console
