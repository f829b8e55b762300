// Real Bluetooth bricks whose connections are socket pairs: the search finds one brick, and each
// connect to it takes the next socket the test queued (none queued: the brick is out of range). A
// connect can hang instead, on a socket that never turns writable: a page nobody answers.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <deque>
#include <mutex>

#include "device_library/bluetooth_brick.h"
#include "nxt_link/device_library_seam.h"

namespace fakes {

constexpr const char* kSocketBrickAddress = "00:16:53:00:00:01";

class SocketPairBricks : public nxt_link::DeviceLibrary {
 public:
  SocketPairBricks() {
    nFANTOM100::setBluetoothConnector([this](const std::string& address, std::chrono::milliseconds timeout,
                                             nFANTOM100::tStatus& status) {
      std::lock_guard<std::mutex> lock(mutex_);
      connectTimeouts_.push_back(timeout);
      connects_.push_back(address);
      status.setSuccess();
      // A page that takes longer than the connect is given never ends in time.
      if (timeout < pageTime_) return hangingConnect();
      if (programEnds_.empty()) {
        status.set(nFANTOM100::kStatusBrickUnreachable, "fake: " + address + " is out of range", EHOSTDOWN);
        return common::UniqueFd();
      }
      Connection next = std::move(programEnds_.front());
      programEnds_.pop_front();
      return next.hangs ? hangingConnect() : std::move(next.end);
    });
  }
  ~SocketPairBricks() override { nFANTOM100::setBluetoothConnector(nFANTOM100::rfcommConnector()); }
  SocketPairBricks(const SocketPairBricks&) = delete;
  SocketPairBricks& operator=(const SocketPairBricks&) = delete;

  // A new connection for the next connect; returns the brick's end.
  common::UniqueFd queueConnection() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0) return {};
    std::lock_guard<std::mutex> lock(mutex_);
    programEnds_.push_back({common::UniqueFd(fds[0]), false});
    return common::UniqueFd(fds[1]);
  }
  // The next connect hangs: its page is never answered.
  void queueHangingConnect() {
    std::lock_guard<std::mutex> lock(mutex_);
    programEnds_.push_back({common::UniqueFd(), true});
  }
  // Every connect given less than this hangs, as a page that takes this long does.
  void pageTakes(std::chrono::milliseconds time) {
    std::lock_guard<std::mutex> lock(mutex_);
    pageTime_ = time;
  }
  // The program still holds the socket of the last connect that hung: it has not given up on it.
  bool hangingConnectPending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (hanging_.empty()) return false;
    pollfd watched = {hanging_.back().get(), POLLRDHUP, 0};
    return poll(&watched, 1, 0) == 0;
  }
  std::size_t hangingConnects() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hanging_.size();
  }

  // The connect time-out each connect was given.
  std::vector<std::chrono::milliseconds> connectTimeouts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connectTimeouts_;
  }

  std::vector<std::string> connects() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connects_;
  }

  // The search takes the brick; other paired bricks it saw come with it.
  nFANTOM100::iNXTIterator* createNXTIterator(unsigned short, unsigned long, nFANTOM100::tStatus& status) override {
    status.setSuccess();
    return nFANTOM100::makeBluetoothBrickIterator({kSocketBrickAddress, "NXT", true}, nFANTOM100::kConnectTimeout,
                                                  otherPaired_);
  }
  void alsoPaired(const std::string& address) { otherPaired_.push_back({address, "NXT", true}); }
  // The one brick, paired, as BlueZ knows it.
  std::vector<nFANTOM100::tBrickListing> listBricks(unsigned short, unsigned long, nFANTOM100::tStatus& status) override {
    status.setSuccess();
    nFANTOM100::tBrickListing brick;
    brick.identity = std::string("bluetooth:") + kSocketBrickAddress;
    brick.overBluetooth = true;
    brick.where = kSocketBrickAddress;
    brick.paired = true;
    brick.name = "NXT";
    return {brick};
  }
  nFANTOM100::iNXTIterator* createNXTIteratorFor(const std::string& identity, nFANTOM100::tStatus& status) override {
    return nFANTOM100::iNXT::createNXTIteratorFor(identity, status);
  }
  void destroyNXTIterator(nFANTOM100::iNXTIterator* iterator) override { nFANTOM100::iNXT::destroyNXTIterator(iterator); }
  void destroyNXT(nFANTOM100::iNXT* nxt) override { nFANTOM100::iNXT::destroyNXT(nxt); }
  void destroyNXTLook(nFANTOM100::iNXTLook* look) override { nFANTOM100::iNXT::destroyNXTLook(look); }

 private:
  struct Connection {
    common::UniqueFd end;
    bool hangs;
  };

  // The program's end of a socket pair whose send buffer is full and whose other end, kept here,
  // never reads: it never turns writable. With mutex_ held.
  common::UniqueFd hangingConnect() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) < 0) return {};
    const int smallest = 1;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
    const char filler[256] = {};
    while (send(fds[0], filler, sizeof filler, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    hanging_.emplace_back(fds[1]);
    return common::UniqueFd(fds[0]);
  }

  mutable std::mutex mutex_;
  std::deque<Connection> programEnds_;
  std::vector<common::UniqueFd> hanging_;  // the far ends of the connects that hung
  std::chrono::milliseconds pageTime_{0};
  std::vector<nFANTOM100::BluetoothBrickAddress> otherPaired_;
  std::vector<std::string> connects_;
  std::vector<std::chrono::milliseconds> connectTimeouts_;
};

}  // namespace fakes
