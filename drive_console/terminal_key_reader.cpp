// Raw terminal mode and a self-pipe for the signals that end the program.
#include "drive_console/terminal_key_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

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

}  // namespace

TerminalKeyReader::TerminalKeyReader(int inputFd) : inputFd_(inputFd) {
  watchSignals();
  if (setupError_.empty()) enterRawMode();
}

TerminalKeyReader::~TerminalKeyReader() {
  if (terminalChanged_) tcsetattr(inputFd_, TCSANOW, &savedTerminal_);
  if (signalsWatched_) {
    for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
      sigaction(kEndingSignals[i], &savedSignalActions_[i], nullptr);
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
  action.sa_flags = SA_RESTART;
  sigset_t ending;
  sigemptyset(&ending);
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
    sigaction(kEndingSignals[i], &action, &savedSignalActions_[i]);
    sigaddset(&ending, kEndingSignals[i]);
  }
  // A mask inherited from the parent must not make a stop signal wait forever.
  sigprocmask(SIG_UNBLOCK, &ending, nullptr);
  signalsWatched_ = true;
}

void TerminalKeyReader::enterRawMode() {
  if (!isatty(inputFd_)) return;  // a pipe or a file: bytes as they come
  if (tcgetattr(inputFd_, &savedTerminal_) < 0) {
    setupError_ = systemError("terminal settings");
    return;
  }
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
  if (tcsetattr(inputFd_, TCSANOW, &raw) < 0) {
    setupError_ = systemError("raw terminal mode");
    return;
  }
  terminalChanged_ = true;
}

KeyRead TerminalKeyReader::pendingSignal() {
  KeyRead read;
  unsigned char byte = 0;
  if (::read(signalPipeRead_.get(), &byte, 1) == 1) {
    read.kind = KeyRead::Kind::Interrupted;
    read.signalNumber = byte;
  }
  return read;
}

void TerminalKeyReader::addPollDescriptors(std::vector<pollfd>& descriptors) {
  if (!setupError_.empty()) {
    descriptors.push_back({-1, 0, 0});  // nothing to wait for: readReady has the failure at once
    return;
  }
  descriptors.push_back({signalPipeRead_.get(), POLLIN, 0});
  descriptors.push_back({inputFd_, POLLIN, 0});
}

std::optional<KeyRead> TerminalKeyReader::readReady() {
  if (!setupError_.empty()) return KeyRead{KeyRead::Kind::Failed, 0, 0, setupError_};
  // A signal comes before keys typed with it.
  KeyRead signal = pendingSignal();
  if (signal.kind == KeyRead::Kind::Interrupted) return signal;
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
  signal = pendingSignal();
  if (signal.kind == KeyRead::Kind::Interrupted) return signal;
  if (count == 0) return KeyRead{KeyRead::Kind::EndOfInput, 0, 0, {}};
  return KeyRead{KeyRead::Kind::Failed, 0, 0, systemError("read a key", readError)};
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
