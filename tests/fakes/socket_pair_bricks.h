// Real Bluetooth bricks whose connections are socket pairs: the search finds one brick, and each
// connect to it takes the next socket the test queued (none queued: the brick is out of range).
#pragma once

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
      if (programEnds_.empty()) {
        status.set(nFANTOM100::kStatusBrickUnreachable, "fake: " + address + " is out of range", EHOSTDOWN);
        return common::UniqueFd();
      }
      common::UniqueFd end = std::move(programEnds_.front());
      programEnds_.pop_front();
      status.setSuccess();
      return end;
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
    programEnds_.emplace_back(fds[0]);
    return common::UniqueFd(fds[1]);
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

  nFANTOM100::iNXTIterator* createNXTIterator(unsigned short, unsigned long, nFANTOM100::tStatus& status) override {
    status.setSuccess();
    return nFANTOM100::makeBluetoothBrickIterator({kSocketBrickAddress, "NXT", true});
  }
  std::vector<nFANTOM100::tBrickListing> listBricks(unsigned short, unsigned long, nFANTOM100::tStatus& status) override {
    status.setSuccess();
    return {};
  }
  nFANTOM100::iNXTIterator* createNXTIteratorFor(const std::string& identity, nFANTOM100::tStatus& status) override {
    return nFANTOM100::iNXT::createNXTIteratorFor(identity, status);
  }
  void destroyNXTIterator(nFANTOM100::iNXTIterator* iterator) override { nFANTOM100::iNXT::destroyNXTIterator(iterator); }
  void destroyNXT(nFANTOM100::iNXT* nxt) override { nFANTOM100::iNXT::destroyNXT(nxt); }
  void destroyNXTLook(nFANTOM100::iNXTLook* look) override { nFANTOM100::iNXT::destroyNXTLook(look); }

 private:
  mutable std::mutex mutex_;
  std::deque<common::UniqueFd> programEnds_;
  std::vector<std::string> connects_;
  std::vector<std::chrono::milliseconds> connectTimeouts_;
};

}  // namespace fakes
