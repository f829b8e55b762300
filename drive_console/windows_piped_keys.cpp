// The reader thread: one ReadFile of one byte at a time, each byte queued as a key, then the end.
#include "drive_console/windows_piped_keys.h"

#include <deque>
#include <mutex>

namespace drive_console {

struct WindowsPipedKeys::Shared {
  HANDLE input = nullptr;
  HANDLE ready = nullptr;  // manual reset: set while `reads` holds something
  std::mutex mutex;
  std::deque<Read> reads;
  ~Shared() {
    if (ready != nullptr) CloseHandle(ready);
  }
};

std::unique_ptr<WindowsPipedKeys> WindowsPipedKeys::start(HANDLE input, std::string& error) {
  auto shared = std::make_shared<Shared>();
  shared->input = input;
  shared->ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (shared->ready == nullptr) {
    error = "keys: CreateEvent failed, error " + std::to_string(GetLastError());
    return nullptr;
  }
  std::unique_ptr<WindowsPipedKeys> keys(new WindowsPipedKeys(shared));
  // The thread keeps the shared state for as long as it runs, after this object if need be.
  auto* forThread = new std::shared_ptr<Shared>(shared);
  keys->thread_ = CreateThread(nullptr, 0, run, forThread, 0, nullptr);
  if (keys->thread_ == nullptr) {
    delete forThread;
    error = "keys: CreateThread failed, error " + std::to_string(GetLastError());
    return nullptr;
  }
  return keys;
}

WindowsPipedKeys::~WindowsPipedKeys() {
  if (thread_ == nullptr) return;
  if (WaitForSingleObject(thread_, 0) == WAIT_TIMEOUT) CancelSynchronousIo(thread_);
  CloseHandle(thread_);
}

HANDLE WindowsPipedKeys::waitHandle() const { return shared_->ready; }

std::optional<WindowsPipedKeys::Read> WindowsPipedKeys::readReady() {
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  if (shared_->reads.empty()) return std::nullopt;
  Read read = shared_->reads.front();
  // The end and a failure stay: every later read gets them too.
  if (read.kind == Read::Kind::Key) shared_->reads.pop_front();
  if (shared_->reads.empty()) ResetEvent(shared_->ready);
  return read;
}

DWORD WINAPI WindowsPipedKeys::run(void* forThread) {
  const std::shared_ptr<Shared> shared = *static_cast<std::shared_ptr<Shared>*>(forThread);
  delete static_cast<std::shared_ptr<Shared>*>(forThread);
  for (;;) {
    unsigned char byte = 0;
    DWORD count = 0;
    Read read;
    const bool ok = ReadFile(shared->input, &byte, 1, &count, nullptr) != FALSE;
    const DWORD failure = ok ? ERROR_SUCCESS : GetLastError();
    if (ok && count == 1) {
      read = Read{Read::Kind::Key, byte, {}};
    } else if (ok || failure == ERROR_BROKEN_PIPE || failure == ERROR_HANDLE_EOF) {
      read = Read{Read::Kind::EndOfInput, 0, {}};  // the file ended, or the pipe's writer closed it
    } else {
      read = Read{Read::Kind::Failed, 0, "read a key: ReadFile failed, error " + std::to_string(failure)};
    }
    const std::lock_guard<std::mutex> lock(shared->mutex);
    shared->reads.push_back(read);
    SetEvent(shared->ready);
    if (read.kind != Read::Kind::Key) return 0;
  }
}

}  // namespace drive_console
