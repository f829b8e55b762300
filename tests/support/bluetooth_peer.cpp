// A brick on the far end of a socket pair, answering SETOUTPUTSTATE and other commands.
#include "support/bluetooth_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support {

BluetoothPeer::BluetoothPeer(common::UniqueFd socket, Policy policy)
    : socket_(std::move(socket)), policy_(std::move(policy)) {
  int ends[2];
  if (pipe(ends) == 0) {
    stopRead_.reset(ends[0]);
    stopWrite_.reset(ends[1]);
  }
  thread_ = std::thread([this] { run(); });
}

BluetoothPeer::~BluetoothPeer() {
  if (write(stopWrite_.get(), "x", 1) < 0) {
  }
  thread_.join();
}

std::vector<Bytes> BluetoothPeer::telegrams() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return telegrams_;
}

bool BluetoothPeer::waitForTelegrams(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return telegrams_.size() >= count; });
}

void BluetoothPeer::releaseWithheld(std::size_t count) {
  std::vector<Bytes> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    while (count-- > 0 && !withheld_.empty()) {
      due.push_back(withheld_.front());
      withheld_.erase(withheld_.begin());
    }
  }
  for (const Bytes& telegram : due) reply(telegram);
}

void BluetoothPeer::onTelegram(std::function<void(const Bytes&)> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

// The reply to a direct command: type 0x02, its opcode, status 0 (success).
void BluetoothPeer::reply(const Bytes& telegram) {
  const std::uint8_t packet[] = {3, 0, 0x02, telegram.at(1), 0x00};
  if (send(socket_.get(), packet, sizeof packet, MSG_NOSIGNAL) < 0) {
  }
}

void BluetoothPeer::run() {
  Bytes incoming;
  for (;;) {
    pollfd watched[2] = {{stopRead_.get(), POLLIN, 0}, {socket_.get(), POLLIN, 0}};
    if (poll(watched, 2, -1) < 0) continue;
    if (watched[0].revents) return;
    std::uint8_t chunk[256];
    const ssize_t count = recv(socket_.get(), chunk, sizeof chunk, 0);
    if (count <= 0) return;
    incoming.insert(incoming.end(), chunk, chunk + count);
    while (incoming.size() >= 2 && incoming.size() >= 2u + (incoming[0] | (incoming[1] << 8))) {
      const std::size_t length = incoming[0] | (incoming[1] << 8);
      const Bytes telegram(incoming.begin() + 2, incoming.begin() + 2 + static_cast<std::ptrdiff_t>(length));
      incoming.erase(incoming.begin(), incoming.begin() + 2 + static_cast<std::ptrdiff_t>(length));
      std::size_t number = 0;
      std::function<void(const Bytes&)> observer;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        number = telegrams_.size();
        telegrams_.push_back(telegram);
        observer = observer_;
      }
      bool close = false;
      if (!telegram.empty() && telegram[0] == 0x00) {
        switch (policy_(telegram, number)) {
          case Answer::AtOnce:
            reply(telegram);
            break;
          case Answer::Withhold: {
            std::lock_guard<std::mutex> lock(mutex_);
            withheld_.push_back(telegram);
            break;
          }
          case Answer::Never:
            break;
          case Answer::Close:
            close = true;
            break;
        }
      }
      // Both directions end: the program reads the end of the connection (end of file).
      if (close) shutdown(socket_.get(), SHUT_RDWR);
      changed_.notify_all();
      if (observer) observer(telegram);
      if (close) return;
    }
  }
}

}  // namespace test_support
