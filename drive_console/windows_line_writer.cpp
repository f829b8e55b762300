// The writer thread: takes the queued lines one by one and writes each whole with WriteFile.
#include "drive_console/windows_line_writer.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace drive_console {

struct WindowsLineWriter::Shared {
  HANDLE output;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> queue;
  bool writing = false;  // the thread holds a line taken off the queue
  bool ending = false;
  bool gone = false;     // a write failed: the output is closed or broken
  std::size_t lost = 0;
};

WindowsLineWriter::WindowsLineWriter(HANDLE output) : shared_(std::make_shared<Shared>()) {
  shared_->output = output;
  // The thread keeps the shared state alive for as long as it runs, after this object if need be.
  auto* forThread = new std::shared_ptr<Shared>(shared_);
  thread_ = CreateThread(nullptr, 0, run, forThread, 0, nullptr);
  if (thread_ == nullptr) {
    delete forThread;
    shared_->gone = true;
  }
}

WindowsLineWriter::~WindowsLineWriter() {
  if (!finished_) finish(std::chrono::milliseconds(0));
}

void WindowsLineWriter::write(std::string line) {
  {
    const std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->gone || shared_->ending || shared_->queue.size() >= kMaxWaitingLinesWindows) {
      ++shared_->lost;
      return;
    }
    shared_->queue.push_back(std::move(line));
  }
  shared_->changed.notify_all();
}

std::size_t WindowsLineWriter::lost() const {
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->lost;
}

std::size_t WindowsLineWriter::drain(std::chrono::milliseconds patience) {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  shared_->changed.wait_for(lock, patience, [this] { return shared_->gone || (shared_->queue.empty() && !shared_->writing); });
  return shared_->lost + shared_->queue.size() + (shared_->writing ? 1 : 0);
}

bool WindowsLineWriter::gone() const {
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->gone;
}

std::size_t WindowsLineWriter::finish(std::chrono::milliseconds patience) {
  finished_ = true;
  std::unique_lock<std::mutex> lock(shared_->mutex);
  shared_->changed.wait_for(lock, patience, [this] { return shared_->gone || (shared_->queue.empty() && !shared_->writing); });
  // What did not go in time is lost, the line in the thread's hands included.
  shared_->lost += shared_->queue.size() + (shared_->writing ? 1 : 0);
  shared_->queue.clear();
  shared_->ending = true;
  const std::size_t lost = shared_->lost;
  lock.unlock();
  shared_->changed.notify_all();
  if (thread_ != nullptr) {
    // A write the console holds is cancelled where Windows can; else the thread ends with the process.
    if (WaitForSingleObject(thread_, 0) == WAIT_TIMEOUT) CancelSynchronousIo(thread_);
    CloseHandle(thread_);
    thread_ = nullptr;
  }
  return lost;
}

DWORD WINAPI WindowsLineWriter::run(void* forThread) {
  const std::shared_ptr<Shared> shared = *static_cast<std::shared_ptr<Shared>*>(forThread);
  delete static_cast<std::shared_ptr<Shared>*>(forThread);
  std::unique_lock<std::mutex> lock(shared->mutex);
  for (;;) {
    shared->changed.wait(lock, [&] { return shared->ending || !shared->queue.empty(); });
    if (shared->ending) return 0;
    std::string line = std::move(shared->queue.front());
    shared->queue.pop_front();
    shared->writing = true;
    lock.unlock();
    std::size_t done = 0;
    bool failed = false;
    while (done < line.size() && !failed) {
      DWORD written = 0;
      failed = !WriteFile(shared->output, line.data() + done, static_cast<DWORD>(line.size() - done), &written, nullptr);
      done += written;
    }
    lock.lock();
    shared->writing = false;
    if (failed) {
      // The output is gone: this line and every later one are lost.
      shared->gone = true;
      shared->lost += 1 + shared->queue.size();
      shared->queue.clear();
    }
    shared->changed.notify_all();
  }
}

}  // namespace drive_console
