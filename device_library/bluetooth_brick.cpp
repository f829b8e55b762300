// RFCOMM connect, and the 2-byte length framing that telegrams carry over Bluetooth.
#include "device_library/bluetooth_brick.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <array>
#include <cstdio>

#include "device_library/socket_stream.h"
#include "device_library/telegram.h"

namespace nFANTOM100 {
namespace {

// The brick's serial port service.
constexpr std::uint8_t kRfcommChannel = 1;
constexpr int kBluetoothProtocolRfcomm = 3;
// Paging a brick can take several seconds; a connect that hangs longer will not succeed.
constexpr std::chrono::seconds kConnectTimeout{10};
constexpr std::chrono::seconds kTransferTimeout{1};
constexpr std::size_t kLengthHeaderSize = 2;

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

// On an open connection a passing deadline means a brick that does not answer.
void setTransferError(tStatus& status, const std::string& what) { status.addContext("bluetooth: " + what); }

class BluetoothBrick : public iNXT {
 public:
  BluetoothBrick(common::UniqueFd socket, std::string address)
      : socket_(std::move(socket)), address_(std::move(address)) {}
  ~BluetoothBrick() override = default;
  BluetoothBrick(const BluetoothBrick&) = delete;
  BluetoothBrick& operator=(const BluetoothBrick&) = delete;

  std::uint32_t sendDirectCommand(bool requireResponse, const std::uint8_t* commandBuffer,
                                  std::uint32_t commandBufferSize, std::uint8_t* responseBuffer,
                                  std::uint32_t responseBufferSize, tStatus& status) override {
    std::vector<std::uint8_t> packet =
        buildDirectCommandTelegram(requireResponse, commandBuffer, commandBufferSize, status);
    if (packet.empty()) return 0;
    // The length header counts the telegram, low byte first.
    const std::size_t telegramLength = packet.size();
    packet.insert(packet.begin(), {static_cast<std::uint8_t>(telegramLength & 0xFF),
                                   static_cast<std::uint8_t>(telegramLength >> 8)});

    const auto deadline = std::chrono::steady_clock::now() + kTransferTimeout;
    if (!writeWhole(socket_.get(), packet.data(), packet.size(), deadline, status)) {
      setTransferError(status, "send to " + address_);
      return 0;
    }
    if (!requireResponse) return 0;

    std::uint8_t header[kLengthHeaderSize];
    if (!readWhole(socket_.get(), header, sizeof header, deadline, status)) {
      setTransferError(status, "read reply from " + address_);
      return 0;
    }
    const std::size_t replyLength = header[0] | (header[1] << 8);
    if (replyLength == 0 || replyLength > kMaxTelegramLength) {
      status.set(kStatusBadReply, "bluetooth: reply of " + std::to_string(replyLength) + " bytes from " + address_);
      return 0;
    }
    std::uint8_t reply[kMaxTelegramLength];
    if (!readWhole(socket_.get(), reply, replyLength, deadline, status)) {
      setTransferError(status, "read reply from " + address_);
      return 0;
    }
    return copyReplyTelegram(reply, replyLength, responseBuffer, responseBufferSize, status);
  }

 private:
  common::UniqueFd socket_;
  std::string address_;
};

// A failed connect, with the cause users meet: a kernel time-out there means nobody answered.
void setConnectError(tStatus& status, const std::string& what, int errorNumber) {
  setSocketError(status, errorNumber);
  if (errorNumber == ETIMEDOUT) status.set(kStatusBrickUnreachable, status.getText(), errorNumber);
  status.addContext("bluetooth: " + what);
}

// Connects to the brick's RFCOMM channel within the connect timeout. Returns the socket, or an
// invalid one with the cause in `status`.
common::UniqueFd connectRfcomm(const std::string& address, tStatus& status) {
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
  // The connect is done when the socket turns writable; SO_ERROR then says how it went.
  if (!waitUntilReady(socket.get(), POLLOUT, std::chrono::steady_clock::now() + kConnectTimeout, status)) {
    setConnectError(status, "connect to " + address, status.getSystemError());
    return {};
  }
  int socketError = 0;
  socklen_t size = sizeof socketError;
  if (getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &socketError, &size) < 0) socketError = errno;
  if (socketError != 0) {
    setConnectError(status, "connect to " + address, socketError);
    return {};
  }
  return socket;
}

class BluetoothBrickIterator : public iNXTIterator {
 public:
  explicit BluetoothBrickIterator(BluetoothBrickAddress brick) : brick_(std::move(brick)) {}
  ~BluetoothBrickIterator() override = default;

  iNXT* getNXT(tStatus& status) override {
    common::UniqueFd socket = connectRfcomm(brick_.address, status);
    if (!socket.valid()) return nullptr;
    status.setSuccess();
    return new BluetoothBrick(std::move(socket), brick_.address);
  }

 private:
  BluetoothBrickAddress brick_;
};

}  // namespace

iNXTIterator* makeBluetoothBrickIterator(const BluetoothBrickAddress& brick) {
  return new BluetoothBrickIterator(brick);
}

iNXT* makeBluetoothBrickOnSocket(common::UniqueFd connected, const std::string& address) {
  return new BluetoothBrick(std::move(connected), address);
}

}  // namespace nFANTOM100
