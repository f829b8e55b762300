// The brick's RFCOMM server: accepts on channel 1 and hands each connection to a BluetoothPeer.
#include "real_kernel/rfcomm_brick.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>

namespace real_kernel {
namespace {

constexpr int kBluetoothProtocolRfcomm = 3;
constexpr std::uint8_t kRfcommChannel = 1;  // the brick's serial port service
constexpr std::uint8_t kOpcodeSetOutputState = 0x04;

// The kernel's struct sockaddr_rc; the device address is stored lowest byte first.
struct RfcommAddress {
  sa_family_t family;
  std::array<std::uint8_t, 6> device;
  std::uint8_t channel;
};

}  // namespace

RfcommBrick::RfcommBrick(const std::string& address, test_support::BluetoothPeer::Policy policy)
    : policy_(std::move(policy)), address_(address) {
  RfcommAddress local{AF_BLUETOOTH, {}, kRfcommChannel};
  unsigned bytes[6];
  if (std::sscanf(address.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &bytes[0], &bytes[1], &bytes[2], &bytes[3], &bytes[4],
                  &bytes[5]) != 6) {
    setupError_ = "not a Bluetooth address: '" + address + "'";
    return;
  }
  for (int i = 0; i < 6; ++i) local.device[static_cast<std::size_t>(5 - i)] = static_cast<std::uint8_t>(bytes[i]);
  // Non-blocking: a connection given up between the poll that saw it and the accept (the program
  // ending while it connects again) would otherwise leave the accept, and the brick's end, waiting.
  listener_.reset(socket(AF_BLUETOOTH, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, kBluetoothProtocolRfcomm));
  if (!listener_.valid() || bind(listener_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      listen(listener_.get(), 1) != 0) {
    setupError_ = "cannot listen on RFCOMM channel 1 of " + address + ": " + strerror(errno);
    return;
  }
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    setupError_ = "pipe: " + std::string(strerror(errno));
    return;
  }
  stopRead_.reset(ends[0]);
  stopWrite_.reset(ends[1]);
  acceptor_ = std::thread([this] { acceptConnections(); });
}

RfcommBrick::~RfcommBrick() {
  if (acceptor_.joinable()) {
    if (write(stopWrite_.get(), "x", 1) < 0) {
    }
    acceptor_.join();
  }
  closeConnection();
}

void RfcommBrick::acceptConnections() {
  for (;;) {
    pollfd watched[2] = {{stopRead_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
    if (poll(watched, 2, -1) < 0) continue;
    if (watched[0].revents) return;
    common::UniqueFd connection(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) continue;
    auto peer = std::make_unique<test_support::BluetoothPeer>(std::move(connection), policy_);
    if (answersDeviceInfo_) {
      // "00:AA:01:01:00:01" as the reply carries it: six bytes, in the order it is written.
      Bytes address;
      for (std::size_t at = 0; at + 2 <= address_.size(); at += 3) {
        address.push_back(static_cast<std::uint8_t>(std::stoi(address_.substr(at, 2), nullptr, 16)));
      }
      peer->answersDeviceInfo("NXT", address);
    }
    peer->onTelegram([this](const Bytes& telegram) {
      if (telegram.size() < 2 || telegram[1] != kOpcodeSetOutputState) return;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        telegrams_.push_back(telegram);
      }
      changed_.notify_all();
    });
    std::unique_ptr<test_support::BluetoothPeer> previous;
    {
      std::lock_guard<std::mutex> lock(peerMutex_);
      previous = std::exchange(peer_, std::move(peer));
    }
    previous.reset();  // a connection the program closed: its peer has ended already
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++connections_;
    }
    changed_.notify_all();
  }
}

void RfcommBrick::answersDeviceInfo() { answersDeviceInfo_ = true; }

void RfcommBrick::closeConnection() {
  std::unique_ptr<test_support::BluetoothPeer> closing;
  {
    std::lock_guard<std::mutex> lock(peerMutex_);
    closing = std::move(peer_);
  }
  closing.reset();  // its thread ends, then its socket closes
}

std::size_t RfcommBrick::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

bool RfcommBrick::waitForConnections(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return connections_ >= count; });
}

std::vector<Bytes> RfcommBrick::telegrams() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return telegrams_;
}

bool RfcommBrick::waitForTelegrams(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return telegrams_.size() >= count; });
}

}  // namespace real_kernel
