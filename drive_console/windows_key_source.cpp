// The console's records, the piped bytes and the control events as the key loop's reads.
#include "drive_console/windows_key_source.h"

#include <signal.h>

#include <vector>

namespace drive_console {
namespace {

// What the shared rules take as the signal behind each way out: Ctrl-C and Ctrl-Break interrupt;
// a close, a log-off or a shut-down ends the program as a terminal's hang-up does on Linux.
constexpr int kInterrupt = SIGINT;
constexpr int kClosed = SIGTERM;

KeyRead interrupted(int signalNumber) { return KeyRead{KeyRead::Kind::Interrupted, 0, signalNumber, {}}; }

}  // namespace

std::unique_ptr<WindowsKeySource> WindowsKeySource::open(std::string& error, bool hold) {
  std::unique_ptr<WindowsKeySource> keys(new WindowsKeySource());
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(input, &mode)) {
    keys->console_ = WindowsConsoleKeys::open(error, hold);
    if (!keys->console_) return nullptr;
  } else {
    keys->piped_ = WindowsPipedKeys::start(input, error);
    if (!keys->piped_) return nullptr;
  }
  // Until the brick is driven, Ctrl-C ends the program at once, with the console as it was.
  keys->events_ = WindowsConsoleEvents::installEndingAtOnce(error, keys->console_ ? keys->console_->input() : nullptr,
                                                           keys->console_ ? keys->console_->originalMode() : 0);
  if (!keys->events_) return nullptr;
  return keys;
}

WindowsKeySource::~WindowsKeySource() {
  if (!events_) return;
  events_->inputClosed();
  console_.reset();
  events_->stopDone();
  // A close event's handler may still be on its way out of its wait: then the events stay, for as
  // long as the process runs (which ends as that handler returns).
  if (events_->ending() == ConsoleEventResponse::Ending::ReturnAfterStop) events_.release();
}

void WindowsKeySource::addPollDescriptors(common::WaitList& waits) {
  waits.add(events_->waitHandle());
  if (console_) waits.add(console_->waitHandle());
  if (piped_) waits.add(piped_->waitHandle());
}

// Records taken in already (before a Ctrl-C, or when a stop marked them older) wait in no handle.
void WindowsKeySource::limitPollTimeout(int& timeoutMs) {
  if (!keys_.empty()) timeoutMs = 0;
}

bool WindowsKeySource::takeConsoleRecords(bool older) {
  std::vector<int> codes;
  std::string error;
  const WindowsConsoleKeys::Read read = console_->readReady(codes, error);
  for (const int code : codes) {
    KeyRead key{KeyRead::Kind::Key, code, 0, {}};
    key.older = older;
    keys_.push_back(key);
  }
  if (read == WindowsConsoleKeys::Read::CtrlC) keys_.push_back(interrupted(kInterrupt));
  if (read == WindowsConsoleKeys::Read::Failed) keys_.push_back(KeyRead{KeyRead::Kind::Failed, 0, 0, error});
  return read != WindowsConsoleKeys::Read::CtrlC && read != WindowsConsoleKeys::Read::Failed;
}

std::optional<KeyRead> WindowsKeySource::readReady() {
  // A way out goes before any key that waits: the motors are stopped first.
  if (!endingTold_) {
    switch (events_->ending()) {
      case ConsoleEventResponse::Ending::NotOurs:
        break;
      case ConsoleEventResponse::Ending::ExitAfterStop:
        endingTold_ = true;
        return interrupted(kInterrupt);
      case ConsoleEventResponse::Ending::ReturnAfterStop:
        endingTold_ = true;
        return interrupted(kClosed);
    }
  }
  if (keys_.empty() && console_) takeConsoleRecords(false);
  if (keys_.empty() && piped_) {
    if (const std::optional<WindowsPipedKeys::Read> read = piped_->readReady()) {
      switch (read->kind) {
        case WindowsPipedKeys::Read::Kind::Key:
          return KeyRead{KeyRead::Kind::Key, read->code, 0, {}};
        case WindowsPipedKeys::Read::Kind::EndOfInput:
          return KeyRead{KeyRead::Kind::EndOfInput, 0, 0, {}};
        case WindowsPipedKeys::Read::Kind::Failed:
          return KeyRead{KeyRead::Kind::Failed, 0, 0, read->error};
      }
    }
  }
  if (keys_.empty()) return std::nullopt;
  KeyRead key = keys_.front();
  keys_.pop_front();
  return key;
}

void WindowsKeySource::discardTyped() {
  keys_.clear();
  if (console_) console_->discardTyped();
}

void WindowsKeySource::beginDriving() { events_->driving(); }

// The records typed so far come as older reads; keys from a pipe are never older.
void WindowsKeySource::markTypedAsOlder() {
  if (!console_) return;
  for (KeyRead& key : keys_) key.older = key.kind == KeyRead::Kind::Key;
  takeConsoleRecords(true);
}

}  // namespace drive_console
