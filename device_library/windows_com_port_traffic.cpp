// The reader and writer threads of a COM port, and its open on a thread of its own.
#include "device_library/windows_com_port_traffic.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace nFANTOM100 {
namespace {

// A read waits this long for bytes before it looks whether the traffic is ending.
constexpr std::chrono::milliseconds kReadPatience{50};
// A write the port has not taken in this time fails: the link is gone or stuck.
constexpr std::chrono::milliseconds kWritePatience{1000};
constexpr std::size_t kReadAtOnce = 4096;

HANDLE manualResetEvent(bool set) { return CreateEventW(nullptr, TRUE, set ? TRUE : FALSE, nullptr); }

}  // namespace

ComPortTraffic::ComPortTraffic(std::unique_ptr<WindowsComPort> port)
    : port_(std::move(port)), arrived_(manualResetEvent(false)), room_(manualResetEvent(true)) {
  reader_ = std::thread([this] { read(); });
  writer_ = std::thread([this] { write(); });
}

ComPortTraffic::~ComPortTraffic() {
  bool failed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
    failed = failure_ != 0;
  }
  queued_.notify_all();
  // The writer sends what is queued first (the last stop may be among it), unless the port failed;
  // the reader's waits are short.
  if (failed) port_->cancel();
  writer_.join();
  port_->cancel();
  reader_.join();
  port_.reset();
  CloseHandle(arrived_);
  CloseHandle(room_);
}

void ComPortTraffic::failed(std::uint32_t error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failure_ == 0) failure_ = error;
  SetEvent(arrived_);
  sent_.notify_all();
}

bool ComPortTraffic::failed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_ != 0;
}

void ComPortTraffic::waitUntilSent(std::chrono::milliseconds patience) {
  std::unique_lock<std::mutex> lock(mutex_);
  sent_.wait_for(lock, patience, [this] { return out_.empty() || failure_ != 0; });
}

void ComPortTraffic::read() {
  std::vector<std::uint8_t> buffer(kReadAtOnce);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ending_ || failure_ != 0) return;
    }
    std::uint32_t error = 0;
    const std::size_t count = port_->read(buffer.data(), buffer.size(), kReadPatience, error);
    if (error != 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ending_) return;  // cancelled by the close
    }
    if (error != 0) return failed(error);
    if (count == 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    in_.insert(in_.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
    SetEvent(arrived_);
  }
}

void ComPortTraffic::write() {
  std::vector<std::uint8_t> chunk;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      queued_.wait(lock, [this] { return ending_ || failure_ != 0 || !out_.empty(); });
      if (failure_ != 0 || out_.empty()) return;
      chunk.assign(out_.begin(), out_.end());
    }
    std::uint32_t error = 0;
    if (!port_->write(chunk.data(), chunk.size(), kWritePatience, error)) return failed(error);
    std::lock_guard<std::mutex> lock(mutex_);
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(chunk.size()));
    SetEvent(room_);
    sent_.notify_all();
  }
}

long ComPortTraffic::take(std::uint8_t* data, std::size_t length, std::uint32_t& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (in_.empty() && failure_ != 0) {
    error = failure_;
    return -1;
  }
  const std::size_t count = std::min(length, in_.size());
  std::copy_n(in_.begin(), count, data);
  in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(count));
  if (in_.empty() && failure_ == 0) ResetEvent(arrived_);
  return static_cast<long>(count);
}

long ComPortTraffic::give(const std::uint8_t* data, std::size_t length, std::uint32_t& error) {
  std::size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_ != 0) {
      error = failure_;
      return -1;
    }
    count = std::min(length, kComPortQueueLimit - out_.size());
    out_.insert(out_.end(), data, data + count);
    if (out_.size() >= kComPortQueueLimit) ResetEvent(room_);
  }
  if (count > 0) queued_.notify_one();
  return static_cast<long>(count);
}

struct ComPortOpener::Shared {
  HANDLE done = manualResetEvent(false);
  std::mutex mutex;
  std::unique_ptr<WindowsComPort> port;
  std::uint32_t error = 0;
  bool abandoned = false;
  ~Shared() { CloseHandle(done); }
};

ComPortOpener::ComPortOpener(tComPort port, std::unique_ptr<ComPortTraffic> before)
    : shared_(std::make_shared<Shared>()) {
  thread_ = std::thread([shared = shared_, port = std::move(port), before = std::move(before)]() mutable {
    before.reset();
    std::uint32_t error = 0;
    std::unique_ptr<WindowsComPort> opened = WindowsComPort::open(port, error);
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (!shared->abandoned) {
      shared->port = std::move(opened);
      shared->error = error;
    }
    SetEvent(shared->done);
  });
}

ComPortOpener::~ComPortOpener() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->abandoned = WaitForSingleObject(shared_->done, 0) != WAIT_OBJECT_0;
  }
  if (shared_->abandoned) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

HANDLE ComPortOpener::doneHandle() const { return shared_->done; }

bool ComPortOpener::done() const { return WaitForSingleObject(shared_->done, 0) == WAIT_OBJECT_0; }

std::unique_ptr<WindowsComPort> ComPortOpener::take(std::uint32_t& error) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  error = shared_->error;
  return std::move(shared_->port);
}

}  // namespace nFANTOM100
