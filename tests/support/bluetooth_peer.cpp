// A brick on the far end of a socket pair, answering SETOUTPUTSTATE and other commands; one thread
// reads and writes, so that its replies, its own bytes and a flood never cut into each other.
#include "support/bluetooth_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace test_support {
namespace {

// A flood goes out in slices this often, and never runs further ahead of the reader than this.
constexpr std::chrono::milliseconds kFloodSlice{10};
constexpr std::size_t kFloodBacklog = 64 * 1024;

// The reply to a direct command: type 0x02, its opcode, status 0 (success).
Bytes replyTo(const Bytes& telegram) { return {3, 0, 0x02, telegram.at(1), 0x00}; }

}  // namespace

BluetoothPeer::BluetoothPeer(common::UniqueFd socket, Policy policy)
    : socket_(std::move(socket)), policy_(std::move(policy)) {
  int ends[2];
  if (pipe(ends) == 0) {
    wakeRead_.reset(ends[0]);
    wakeWrite_.reset(ends[1]);
  }
  thread_ = std::thread([this] { run(); });
}

BluetoothPeer::~BluetoothPeer() {
  stopping_ = true;
  wake();
  thread_.join();
}

void BluetoothPeer::wake() {
  if (write(wakeWrite_.get(), "x", 1) < 0) {
  }
}

std::vector<Bytes> BluetoothPeer::telegrams() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return telegrams_;
}

bool BluetoothPeer::waitForTelegrams(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return telegrams_.size() >= count; });
}

bool BluetoothPeer::waitForFlooded(std::size_t bytes, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return flooded_ >= bytes; });
}

void BluetoothPeer::queue(const Bytes& bytes) { outgoing_.insert(outgoing_.end(), bytes.begin(), bytes.end()); }

void BluetoothPeer::releaseWithheld(std::size_t count) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    while (count-- > 0 && !withheld_.empty()) {
      queue(replyTo(withheld_.front()));
      withheld_.erase(withheld_.begin());
    }
  }
  wake();
}

void BluetoothPeer::onTelegram(std::function<void(const Bytes&)> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

void BluetoothPeer::sendRaw(const Bytes& bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue(bytes);
  }
  wake();
}

void BluetoothPeer::flood(const Bytes& packet, std::size_t bytesPerSecond) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    floodPacket_ = packet;
    floodBytesPerSecond_ = bytesPerSecond;
  }
  wake();
}

void BluetoothPeer::handle(const Bytes& telegram) {
  std::function<void(const Bytes&)> observer;
  std::size_t number = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    number = telegrams_.size();
    telegrams_.push_back(telegram);
    observer = observer_;
  }
  bool close = false;
  if (!telegram.empty() && telegram[0] == 0x00) {
    const Answer answer = policy_(telegram, number);
    std::lock_guard<std::mutex> lock(mutex_);
    if (answer == Answer::AtOnce || answer == Answer::AndHangUp) queue(replyTo(telegram));
    if (answer == Answer::AndHangUp) hangUpWhenWritten_ = true;
    if (answer == Answer::Withhold) withheld_.push_back(telegram);
    close = answer == Answer::Close;
  }
  // Close: no reply, and both directions end before anyone hears of the telegram: the program
  // reads the end of the connection (end of file).
  if (close) shutdown(socket_.get(), SHUT_RDWR);
  changed_.notify_all();
  if (observer) observer(telegram);
}

void BluetoothPeer::run() {
  Bytes incoming;
  auto floodDue = std::chrono::steady_clock::now();
  for (;;) {
    int timeoutMs = -1;
    bool writing = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto now = std::chrono::steady_clock::now();
      if (floodBytesPerSecond_ > 0 && now >= floodDue && outgoing_.size() < kFloodBacklog) {
        // One slice's worth of whole packets, after whatever is queued.
        const std::size_t slice = floodBytesPerSecond_ * kFloodSlice.count() / 1000;
        for (std::size_t sent = 0; sent < slice; sent += floodPacket_.size()) queue(floodPacket_);
        floodDue = now + kFloodSlice;
      }
      if (floodBytesPerSecond_ > 0) {
        // A backlog the reader has not taken yet: the next slice after another slice's time.
        timeoutMs = floodDue <= now ? static_cast<int>(kFloodSlice.count())
                                    : static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           floodDue - now).count() + 1);
      }
      writing = !outgoing_.empty();
      if (!writing && hangUpWhenWritten_) {
        shutdown(socket_.get(), SHUT_RDWR);
        return;
      }
    }
    pollfd watched[2] = {{wakeRead_.get(), POLLIN, 0},
                         {socket_.get(), static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0}};
    if (poll(watched, 2, timeoutMs) < 0) continue;
    if (watched[0].revents) {
      char byte;
      if (read(wakeRead_.get(), &byte, 1) < 0) {
      }
      if (stopping_) return;
    }
    if (watched[1].revents & POLLOUT) {
      std::lock_guard<std::mutex> lock(mutex_);
      const ssize_t count = send(socket_.get(), outgoing_.data(), outgoing_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (count > 0) {
        outgoing_.erase(outgoing_.begin(), outgoing_.begin() + count);
        if (floodBytesPerSecond_ > 0) flooded_ += static_cast<std::size_t>(count);
        changed_.notify_all();
      }
    }
    if (!(watched[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    std::uint8_t chunk[4096];
    const ssize_t count = recv(socket_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR)) return;
    if (count < 0) continue;
    incoming.insert(incoming.end(), chunk, chunk + count);
    std::size_t offset = 0;
    while (incoming.size() - offset >= 2) {
      const std::size_t length = incoming[offset] | (incoming[offset + 1] << 8);
      if (incoming.size() - offset < 2 + length) break;
      handle(Bytes(incoming.begin() + static_cast<std::ptrdiff_t>(offset + 2),
                   incoming.begin() + static_cast<std::ptrdiff_t>(offset + 2 + length)));
      offset += 2 + length;
    }
    incoming.erase(incoming.begin(), incoming.begin() + static_cast<std::ptrdiff_t>(offset));
  }
}

}  // namespace test_support
