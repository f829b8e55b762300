// Raw terminal mode, job control, and a self-pipe for the signals that end or stop the program.
#include "drive_console/terminal_key_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "common/poll_timeout.h"
#include "drive_console/die_by_signal.h"

namespace drive_console {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes taken from the terminal at once: a pasted run or a long escape sequence in one read.
constexpr std::size_t kReadChunk = 64;

// The write end of the self-pipe: a signal becomes one byte that the key read wakes up on,
// whichever moment it arrives at, so none is lost between two reads.
volatile sig_atomic_t gSignalPipeWrite = -1;
// Until the brick is open nothing moves, so an ending signal ends the program at once.
volatile sig_atomic_t gEndAtOnce = 0;
// The terminal to give its settings back to when that happens, and the settings; changed only
// with the handled signals blocked.
volatile sig_atomic_t gTerminalToRestore = -1;
termios gSettingsToRestore{};
volatile sig_atomic_t gContinues = 0;
// The raw settings to take again when a program stopped before the brick was open continues, and
// how many of those continues the reader has still to pass over.
termios gRawSettings{};
volatile sig_atomic_t gOwnContinuesInHandler = 0;

// The keyboard protocol of progressive enhancement: what the program asks and sets. Flags 1
// (disambiguate) and 2 (event types: releases); focus reports with them.
constexpr char kAskFlags[] = "\x1b[?u\x1b[c";
constexpr char kPushFlags[] = "\x1b[>3u\x1b[?1004h";
constexpr char kAskPushedFlags[] = "\x1b[?u";
constexpr char kPopFlags[] = "\x1b[<u\x1b[?1004l";
constexpr int kEventTypesFlag = 2;
// Every terminal answers CSI c; one that does not answer at all in this long is taken as silent.
constexpr std::chrono::seconds kAnswerWait{1};
// The descriptor to pop the protocol's flags on from a handler, while they are pushed.
volatile sig_atomic_t gProtocolTerminal = -1;

// Never waits: with the terminal's output held the bytes wait in its buffer, or are dropped.
void writeBounded(int fd, const char* text, std::size_t length) {
  if (fd >= 0 && write(fd, text, length) < 0) {
    // A terminal that hung up or whose buffer is full: nothing to give back to any more.
  }
}

void popProtocolInHandler() {
  writeBounded(gProtocolTerminal, kPopFlags, sizeof kPopFlags - 1);
}

bool isEnding(int signalNumber) {
  return std::find(kEndingSignals.begin(), kEndingSignals.end(), signalNumber) != kEndingSignals.end();
}

bool isSuspending(int signalNumber) {
  return std::find(kSuspendingSignals.begin(), kSuspendingSignals.end(), signalNumber) != kSuspendingSignals.end();
}

// Before the brick is open no motor command went out: a suspend stops the program here and now,
// with the terminal given back meanwhile (SIGTTOU is blocked in here, so the changes go through
// even from the background).
void stopInHandler(int signalNumber) {
  const int terminal = gTerminalToRestore;
  popProtocolInHandler();
  if (terminal >= 0) {
    tcflush(terminal, TCIFLUSH);
    tcsetattr(terminal, TCSANOW, &gSettingsToRestore);
  }
  struct sigaction byDefault {};
  struct sigaction ours {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  sigaction(signalNumber, &byDefault, &ours);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signalNumber);
  gOwnContinuesInHandler = gOwnContinuesInHandler + 1;
  raise(signalNumber);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);  // the stop happens here, until SIGCONT
  sigprocmask(SIG_BLOCK, &only, nullptr);
  sigaction(signalNumber, &ours, nullptr);
  if (terminal >= 0 && tcgetpgrp(terminal) == getpgrp()) tcsetattr(terminal, TCSANOW, &gRawSettings);
}

void noteSignal(int signalNumber) {
  const int savedErrno = errno;
  if (gEndAtOnce && isEnding(signalNumber)) {
    // SIGTTOU is blocked in here, so the change goes through even from the background.
    if (gTerminalToRestore >= 0) tcsetattr(gTerminalToRestore, TCSANOW, &gSettingsToRestore);
    popProtocolInHandler();
    dieBySignal(signalNumber);
  }
  if (gEndAtOnce && isSuspending(signalNumber)) {
    stopInHandler(signalNumber);
    errno = savedErrno;
    return;
  }
  if (signalNumber == SIGCONT) gContinues = gContinues + 1;
  const unsigned char byte = static_cast<unsigned char>(signalNumber);
  if (write(gSignalPipeWrite, &byte, 1) < 0) {
    // The pipe is full of earlier signals: the reader wakes up all the same.
  }
  errno = savedErrno;
}

std::string systemError(const char* what, int errorNumber = errno) {
  return std::string(what) + ": " + strerror(errorNumber);
}

bool sameSettings(const termios& left, const termios& right) {
  return left.c_iflag == right.c_iflag && left.c_oflag == right.c_oflag && left.c_cflag == right.c_cflag &&
         left.c_lflag == right.c_lflag && memcmp(left.c_cc, right.c_cc, sizeof left.c_cc) == 0;
}

termios rawFrom(const termios& settings) {
  termios raw = settings;
  // One key per read, no echo, no line editing; Enter stays 13 (no CR to NL).
  raw.c_lflag &= ~(ICANON | ECHO | ECHONL | IEXTEN);
  raw.c_iflag &= ~(ICRNL | INLCR | IGNCR | IXON | ISTRIP);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // Ctrl-C still interrupts; suspend and quit would leave the motors running unseen.
  raw.c_lflag |= ISIG;
  raw.c_cc[VSUSP] = _POSIX_VDISABLE;
  raw.c_cc[VQUIT] = _POSIX_VDISABLE;
  return raw;
}

// Runs `change` with the handled signals blocked: SIGTTOU would stop a change made from the
// background, and a handler must never see settings half written.
template <typename Change>
void withSignalsHeld(const Change& change) {
  sigset_t all, previous;
  sigemptyset(&all);
  for (int signalNumber : kEndingSignals) sigaddset(&all, signalNumber);
  for (int signalNumber : kSuspendingSignals) sigaddset(&all, signalNumber);
  sigaddset(&all, SIGCONT);
  sigprocmask(SIG_BLOCK, &all, &previous);
  change();
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// Whether this continue ends a stop made in the handler; counted off with the signals held.
bool ownContinueInHandler() {
  bool own = false;
  withSignalsHeld([&] {
    own = gOwnContinuesInHandler > 0;
    if (own) gOwnContinuesInHandler = gOwnContinuesInHandler - 1;
  });
  return own;
}

}  // namespace

TerminalKeyReader::TerminalKeyReader(int inputFd, bool hold)
    : inputFd_(inputFd), isTerminal_(isatty(inputFd) == 1), hold_(hold) {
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
  // A descriptor of its own, so that not blocking on it changes nothing for the shell's.
  char name[256];
  if (hold_ && ttyname_r(inputFd_, name, sizeof name) == 0) {
    terminalWrite_.reset(open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  }
  if (inForeground()) takeTerminal();
}

TerminalKeyReader::~TerminalKeyReader() {
  // Typed after the last key read (a paste after Enter, say): neither the program's nor the shell's.
  if (terminalChanged_ && inForeground()) tcflush(inputFd_, TCIFLUSH);
  restoreTerminal();
  if (signalsWatched_) {
    gEndAtOnce = 0;
    gTerminalToRestore = -1;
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
  gEndAtOnce = 1;
  sigset_t inherited;
  sigprocmask(SIG_SETMASK, nullptr, &inherited);
  struct sigaction action {};
  action.sa_handler = noteSignal;
  sigemptyset(&action.sa_mask);
  sigset_t handled;
  sigemptyset(&handled);
  for (int signalNumber : handledSignals_) {
    sigaddset(&action.sa_mask, signalNumber);
    sigaddset(&handled, signalNumber);
  }
  for (std::size_t i = 0; i < handledSignals_.size(); ++i) {
    // A terminal write or read from the background raises SIGTTOU or SIGTTIN again each time it is
    // restarted: those calls must return, with EINTR, so that the loop gets to the suspend.
    action.sa_flags = isSuspending(handledSignals_[i]) ? 0 : SA_RESTART;
    sigaction(handledSignals_[i], &action, &savedSignalActions_[i]);
  }
  // A parent that ignores or blocks SIGTTIN runs the program where nobody would continue it.
  const std::size_t ttin = static_cast<std::size_t>(
      std::find(handledSignals_.begin(), handledSignals_.end(), SIGTTIN) - handledSignals_.begin());
  canStopItself_ = sigismember(&inherited, SIGTTIN) == 0 && savedSignalActions_[ttin].sa_handler != SIG_IGN;
  // A mask inherited from the parent must not make an ending signal wait forever.
  sigprocmask(SIG_UNBLOCK, &handled, nullptr);
  signalsWatched_ = true;
}

// A terminal that is not the program's controlling terminal has no job control over it.
bool TerminalKeyReader::inForeground() const {
  if (!isTerminal_) return true;
  const pid_t foreground = tcgetpgrp(inputFd_);
  return foreground < 0 || foreground == getpgrp();
}

void TerminalKeyReader::takeTerminal() {
  termios now{};
  if (!haveSavedTerminal_ || tcgetattr(inputFd_, &now) < 0) return;
  withSignalsHeld([&] {
    if (!sameSettings(now, rawTerminal_)) savedTerminal_ = now;
    rawTerminal_ = rawFrom(savedTerminal_);
    tcsetattr(inputFd_, TCSANOW, &rawTerminal_);
    gSettingsToRestore = savedTerminal_;
    gRawSettings = rawTerminal_;
    gTerminalToRestore = inputFd_;
    if (protocolTaken_ && !protocolOnTerminal_) pushProtocol();
  });
  terminalChanged_ = true;
}

void TerminalKeyReader::restoreTerminal() {
  if (!terminalChanged_) return;
  terminalChanged_ = false;
  withSignalsHeld([&] {
    gTerminalToRestore = -1;
    // From the background the settings are no longer the program's to change.
    if (inForeground()) {
      if (protocolOnTerminal_) popProtocol();
      tcsetattr(inputFd_, TCSANOW, &savedTerminal_);
    }
  });
}

// Called with the handled signals held.
void TerminalKeyReader::pushProtocol() {
  writeBounded(terminalWrite_.get(), kPushFlags, sizeof kPushFlags - 1);
  protocolOnTerminal_ = true;
  gProtocolTerminal = terminalWrite_.get();
}

void TerminalKeyReader::popProtocol() {
  gProtocolTerminal = -1;
  protocolOnTerminal_ = false;
  writeBounded(terminalWrite_.get(), kPopFlags, sizeof kPopFlags - 1);
}

void TerminalKeyReader::releasesBy(bool terminal) {
  asking_ = Asking::Nothing;
  if (!terminal && protocolTaken_) {
    protocolTaken_ = false;
    withSignalsHeld([&] {
      if (protocolOnTerminal_) popProtocol();
    });
  }
  notice_ = terminal ? "keys are released by the terminal" : "keys are released by key repeat";
}

// CSI ? u first: a terminal with the protocol answers it before CSI c, one without only CSI c.
void TerminalKeyReader::answered(int code) {
  if (asking_ == Asking::Flags && isProtocolFlags(code)) {
    flagsAnswered_ = true;
  } else if (asking_ == Asking::Flags && code == kDeviceAttributes) {
    if (!flagsAnswered_) return releasesBy(false);
    protocolTaken_ = true;
    withSignalsHeld([&] { pushProtocol(); });
    writeBounded(terminalWrite_.get(), kAskPushedFlags, sizeof kAskPushedFlags - 1);
    asking_ = Asking::FlagsPushed;
    answerDeadline_ = Clock::now() + kAnswerWait;
  } else if (asking_ == Asking::FlagsPushed && isProtocolFlags(code)) {
    releasesBy((protocolFlags(code) & kEventTypesFlag) != 0);
  }
}

void TerminalKeyReader::addPollDescriptors(common::WaitList& descriptors) {
  if (!setupError_.empty()) {
    descriptors.push_back({-1, 0, 0});  // nothing to wait for: readReady has the failure at once
    return;
  }
  descriptors.push_back({signalPipeRead_.get(), POLLIN, 0});
  // From the background a read would only raise SIGTTIN: the keys wait for the foreground.
  if (inForeground()) descriptors.push_back({inputFd_, POLLIN, 0});
}

void TerminalKeyReader::limitPollTimeout(int& timeoutMs) {
  if (!decoded_.empty()) common::pollAtMost(timeoutMs, 0);
  if (decoder_.pending()) common::pollUntilAtLatest(timeoutMs, escapeDeadline_);
  if (asking_ != Asking::Nothing) common::pollUntilAtLatest(timeoutMs, answerDeadline_);
  if (notice_) common::pollAtMost(timeoutMs, 0);
  if (inBackground_) common::pollAtMost(timeoutMs, static_cast<int>(kBackgroundCheck.count()));
}

std::optional<KeyRead> TerminalKeyReader::pendingSignal() {
  unsigned char byte = 0;
  while (::read(signalPipeRead_.get(), &byte, 1) == 1) {
    if (byte != SIGCONT) {
      return KeyRead{isSuspending(byte) ? KeyRead::Kind::Suspend : KeyRead::Kind::Interrupted, 0, byte, {}};
    }
    if (ownContinueExpected_) {
      ownContinueExpected_ = false;  // the end of the program's own suspend
      continue;
    }
    if (ownContinueInHandler()) continue;  // a suspend before the brick was open
    // Stopped by someone else (SIGSTOP): whoever was in front meanwhile may have changed the
    // terminal, so raw mode comes again from its settings as they are now.
    if (isTerminal_ && inForeground()) {
      takeTerminal();
    } else {
      terminalChanged_ = false;
    }
    return KeyRead{KeyRead::Kind::Continued, 0, SIGCONT, {}};
  }
  return std::nullopt;
}

// The terminal's answers and focus-ins are no keys: taken in here, never passed on.
std::optional<KeyRead> TerminalKeyReader::nextDecoded() {
  while (!decoded_.empty()) {
    const int code = decoded_.front();
    decoded_.pop_front();
    const bool older = older_ > 0;
    if (older) --older_;
    if (isProtocolFlags(code) || code == kDeviceAttributes) {
      answered(code);
      if (notice_) return KeyRead{KeyRead::Kind::Notice, 0, 0, *std::exchange(notice_, std::nullopt)};
      continue;
    }
    if (code == kFocusIn) continue;
    return KeyRead{KeyRead::Kind::Key, code, 0, {}, older};
  }
  return std::nullopt;
}

void TerminalKeyReader::dropTyped() {
  if (isTerminal_ && inForeground()) tcflush(inputFd_, TCIFLUSH);
  decoded_.clear();
  older_ = 0;
  decoder_ = KeyDecoder();
}

// Everything the terminal holds now is decoded; an escape sequence not complete yet is not a key yet.
void TerminalKeyReader::markTypedAsOlder() {
  if (!isTerminal_ || !setupError_.empty() || !inForeground()) return;
  unsigned char bytes[kReadChunk];
  pollfd input = {inputFd_, POLLIN, 0};
  while (poll(&input, 1, 0) == 1 && (input.revents & POLLIN) != 0) {
    const ssize_t count = ::read(inputFd_, bytes, sizeof bytes);
    if (count <= 0) break;  // the end of input or a failure: the next read says which
    std::vector<int> keys;
    for (ssize_t i = 0; i < count; ++i) decoder_.feed(bytes[i], keys);
    decoded_.insert(decoded_.end(), keys.begin(), keys.end());
    if (decoder_.pending()) escapeDeadline_ = Clock::now() + kEscapeWait;
  }
  older_ = decoded_.size();
}

std::optional<KeyRead> TerminalKeyReader::readReady() {
  if (!setupError_.empty()) return KeyRead{KeyRead::Kind::Failed, 0, 0, setupError_};
  // A signal comes before keys typed with it.
  if (std::optional<KeyRead> signal = pendingSignal()) return signal;
  if (isTerminal_ && !inForeground()) {
    // Whoever is in front owns the terminal's settings now; the program stops until fg.
    terminalChanged_ = false;
    if (inBackground_) return std::nullopt;
    inBackground_ = true;
    return KeyRead{KeyRead::Kind::Suspend, 0, SIGTTIN, {}};
  }
  inBackground_ = false;
  if (isTerminal_ && !terminalChanged_) takeTerminal();
  if (asking_ != Asking::Nothing && decoded_.empty() && Clock::now() >= answerDeadline_) releasesBy(false);
  if (notice_) return KeyRead{KeyRead::Kind::Notice, 0, 0, *std::exchange(notice_, std::nullopt)};
  if (std::optional<KeyRead> key = nextDecoded()) return key;
  if (decoder_.pending() && Clock::now() >= escapeDeadline_) {
    std::vector<int> keys;
    decoder_.waitRanOut(keys);
    decoded_.insert(decoded_.end(), keys.begin(), keys.end());
    return nextDecoded();
  }
  return readInput();
}

std::optional<KeyRead> TerminalKeyReader::readInput() {
  // The descriptor is inherited and stays blocking: read it only when poll says it will not wait.
  pollfd input = {inputFd_, POLLIN, 0};
  const int ready = poll(&input, 1, 0);
  if (ready < 0 && errno != EINTR) return KeyRead{KeyRead::Kind::Failed, 0, 0, systemError("wait for a key")};
  if (ready <= 0) return std::nullopt;
  unsigned char bytes[kReadChunk];
  // A pipe or a file is read a byte a key; a terminal's bytes go through the decoder.
  const ssize_t count = ::read(inputFd_, bytes, isTerminal_ ? sizeof bytes : 1);
  if (count > 0 && !isTerminal_) return KeyRead{KeyRead::Kind::Key, bytes[0], 0, {}};
  if (count > 0) {
    std::vector<int> keys;
    for (ssize_t i = 0; i < count; ++i) decoder_.feed(bytes[i], keys);
    decoded_.insert(decoded_.end(), keys.begin(), keys.end());
    if (decoder_.pending()) escapeDeadline_ = Clock::now() + kEscapeWait;
    return nextDecoded();
  }
  const int readError = errno;  // before the signal pipe's own read can change it
  if (count < 0 && (readError == EINTR || readError == EAGAIN)) return std::nullopt;
  // A hung-up terminal ends its input just as its SIGHUP arrives; the signal wins.
  if (std::optional<KeyRead> signal = pendingSignal()) return signal;
  // EIO from the background only means that another job is in front now.
  if (isTerminal_ && readError == EIO && count < 0 && !inForeground()) return std::nullopt;
  // A terminal that ends its input, or fails it with EIO, has hung up, SIGHUP or not.
  if (isTerminal_ && (count == 0 || readError == EIO)) return KeyRead{KeyRead::Kind::Interrupted, 0, SIGHUP, {}};
  if (count == 0) return KeyRead{KeyRead::Kind::EndOfInput, 0, 0, {}};
  return KeyRead{KeyRead::Kind::Failed, 0, 0, systemError("read a key", readError)};
}

bool TerminalKeyReader::stopUntilContinued(int signalNumber, bool wholeGroup) {
  const sig_atomic_t continuesBefore = gContinues;
  ownContinueExpected_ = true;
  // The signal's own default action stops the program, so a job-control shell sees the stop it
  // expects; the handler comes back once the program continues.
  struct sigaction ours {};
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  sigaction(signalNumber, &byDefault, &ours);
  if (wholeGroup) {
    kill(0, signalNumber);
  } else {
    raise(signalNumber);
  }
  sigaction(signalNumber, &ours, nullptr);
  if (gContinues != continuesBefore) return true;
  ownContinueExpected_ = false;
  return false;
}

void TerminalKeyReader::suspend(int signalNumber) {
  const bool inFront = inForeground();
  // Nothing typed before the stop reaches the shell, nor acts after it.
  dropTyped();
  restoreTerminal();
  if (!inFront && !canStopItself_) return;  // it checks on a timer when it is in front again
  // From the background, the whole job stops, as it would on reading the terminal.
  const bool stopped = stopUntilContinued(signalNumber, !inFront);
  if (!stopped && !inFront) canStopItself_ = false;  // an orphaned process group
  // Continued, by fg or by bg once more: where it is now is looked at afresh.
  if (stopped) inBackground_ = false;
  if (inForeground()) {
    inBackground_ = false;
    takeTerminal();
  }
}

void TerminalKeyReader::waitUntilInFront() {
  while (isTerminal_ && setupError_.empty() && !inForeground()) {
    terminalChanged_ = false;
    if (canStopItself_ && stopUntilContinued(SIGTTIN, true)) continue;
    canStopItself_ = false;
    pollfd signals = {signalPipeRead_.get(), POLLIN, 0};
    poll(&signals, 1, static_cast<int>(kBackgroundCheck.count()));
    unsigned char byte = 0;
    // Until the brick is open an ending signal ends the program in its handler; the others wait.
    while (::read(signalPipeRead_.get(), &byte, 1) == 1) {
    }
  }
  // The continues of its own stops are behind it; nothing was open that a signal should stop.
  unsigned char byte = 0;
  while (::read(signalPipeRead_.get(), &byte, 1) == 1) {
  }
  ownContinueExpected_ = false;
  if (isTerminal_ && !terminalChanged_) takeTerminal();
}

void TerminalKeyReader::discardTyped() { dropTyped(); }

void TerminalKeyReader::beginDriving() {
  gEndAtOnce = 0;
  if (!hold_) return;
  if (terminalWrite_.get() < 0 || !inForeground()) return releasesBy(false);
  writeBounded(terminalWrite_.get(), kAskFlags, sizeof kAskFlags - 1);
  asking_ = Asking::Flags;
  answerDeadline_ = Clock::now() + kAnswerWait;
}

KeyRead TerminalKeyReader::readKey() {
  std::vector<pollfd> watched;
  for (;;) {
    if (std::optional<KeyRead> read = readReady()) return *read;
    watched.clear();
    addPollDescriptors(watched);
    int timeoutMs = -1;
    limitPollTimeout(timeoutMs);
    if (poll(watched.data(), watched.size(), timeoutMs) < 0 && errno != EINTR) {
      return KeyRead{KeyRead::Kind::Failed, 0, 0, systemError("wait for a key")};
    }
  }
}

}  // namespace drive_console
