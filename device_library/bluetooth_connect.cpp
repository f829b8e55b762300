// The RFCOMM connect: a non-blocking socket whose connect is done when it turns writable.
#include "device_library/bluetooth_connect.h"

#include <errno.h>
#include <sys/socket.h>

#include <array>
#include <cstdio>

#include "common/poll_timeout.h"
#include "device_library/socket_stream.h"

namespace nFANTOM100 {
namespace {

// The brick's serial port service.
constexpr std::uint8_t kRfcommChannel = 1;
constexpr int kBluetoothProtocolRfcomm = 3;

// The kernel's struct sockaddr_rc; the device address is stored lowest byte first.
struct RfcommAddress {
  sa_family_t family;
  std::array<std::uint8_t, 6> device;
  std::uint8_t channel;
};

bool parseAddress(const std::string& text, std::array<std::uint8_t, 6>& device) {
  unsigned bytes[6];
  char end = 0;
  if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &bytes[0], &bytes[1], &bytes[2], &bytes[3], &bytes[4],
                  &bytes[5], &end) != 6) {
    return false;
  }
  for (int i = 0; i < 6; ++i) device[static_cast<std::size_t>(5 - i)] = static_cast<std::uint8_t>(bytes[i]);
  return true;
}

// A failed connect, with the cause users meet: a kernel time-out there means nobody answered.
void setConnectError(tStatus& status, const std::string& what, int errorNumber) {
  setSocketError(status, errorNumber);
  if (errorNumber == ETIMEDOUT) status.set(kStatusBrickUnreachable, status.getText(), errorNumber);
  status.addContext("bluetooth: " + what);
}

common::UniqueFd startRfcommConnect(const std::string& address, tStatus& status) {
  RfcommAddress target{};
  target.family = AF_BLUETOOTH;
  target.channel = kRfcommChannel;
  if (!parseAddress(address, target.device)) {
    status.set(kStatusInvalidArgument, "bluetooth: bad device address " + address);
    return {};
  }
  common::UniqueFd socket(::socket(AF_BLUETOOTH, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, kBluetoothProtocolRfcomm));
  if (!socket.valid()) {
    setConnectError(status, "rfcomm socket", errno);
    return {};
  }
  if (connect(socket.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) < 0 && errno != EINPROGRESS) {
    setConnectError(status, "connect to " + address, errno);
    return {};
  }
  status.setSuccess();
  return socket;
}

BluetoothConnector& connector() {
  static BluetoothConnector current = rfcommConnector();
  return current;
}

}  // namespace

BluetoothConnector rfcommConnector() {
  return [](const std::string& address, std::chrono::milliseconds, tStatus& status) {
    return startRfcommConnect(address, status);
  };
}

void setBluetoothConnector(BluetoothConnector connect) { connector() = std::move(connect); }

void PendingConnect::start(const std::string& address, std::chrono::milliseconds timeout, tStatus& status) {
  address_ = address;
  deadline_ = std::chrono::steady_clock::now() + timeout;
  socket_ = connector()(address, timeout, status);
}

void PendingConnect::getPollDescriptors(common::WaitList& descriptors, int& timeoutMs) const {
  if (!socket_.valid()) return;
  descriptors.push_back({socket_.get(), POLLOUT, 0});
  common::pollUntilAtLatest(timeoutMs, deadline_);
}

bool PendingConnect::finish(common::UniqueFd& connected, tStatus& status) {
  if (!socket_.valid()) return false;
  pollfd watched = {socket_.get(), POLLOUT, 0};
  if (poll(&watched, 1, 0) <= 0) {
    if (std::chrono::steady_clock::now() < deadline_) return false;
    socket_.reset();
    setConnectError(status, "connect to " + address_, ETIMEDOUT);
    return true;
  }
  // Writable, or failed: SO_ERROR says which.
  int socketError = 0;
  socklen_t size = sizeof socketError;
  if (getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &socketError, &size) < 0) socketError = errno;
  if (socketError != 0) {
    socket_.reset();
    setConnectError(status, "connect to " + address_, socketError);
    return true;
  }
  connected = std::move(socket_);
  status.setSuccess();
  return true;
}

common::UniqueFd PendingConnect::wait(tStatus& status) {
  common::UniqueFd connected;
  std::vector<pollfd> watched;
  while (!finish(connected, status)) {
    watched.clear();
    int timeoutMs = -1;
    getPollDescriptors(watched, timeoutMs);
    if (poll(watched.data(), watched.size(), timeoutMs) < 0 && errno != EINTR) {
      const int pollError = errno;
      socket_.reset();
      setConnectError(status, "connect to " + address_, pollError);
      return {};
    }
  }
  return connected;
}

}  // namespace nFANTOM100
