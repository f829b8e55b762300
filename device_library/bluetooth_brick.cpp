// RFCOMM connect, and the 2-byte length framing that telegrams carry over Bluetooth.
#include "device_library/bluetooth_brick.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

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

std::int32_t statusCodeForSocketError(int errorNumber) {
  switch (errorNumber) {
    case EACCES:
    case EPERM:
    case EBADE:  // wrong PIN
      return kStatusNotPaired;
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ETIMEDOUT:
      return kStatusBrickUnreachable;
    case ECONNREFUSED:
      return kStatusConnectionRefused;
    case EBUSY:
      return kStatusBrickBusy;
    case EAFNOSUPPORT:
    case EPROTONOSUPPORT:
    case ESOCKTNOSUPPORT:
      return kStatusBluetoothUnsupported;
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
    case ENODEV:
      return kStatusBrickGone;
    default:
      return kStatusCommunicationFailed;
  }
}

void setSocketError(tStatus& status, const std::string& what, int errorNumber) {
  status.set(statusCodeForSocketError(errorNumber), "bluetooth: " + what + ": " + strerror(errorNumber),
             errorNumber);
}

// On an open connection a deadline that passes means a brick that does not answer.
void setTransferError(tStatus& status, const std::string& what, int errorNumber) {
  setSocketError(status, what, errorNumber);
  if (errorNumber == ETIMEDOUT) status.set(kStatusTimedOut, status.getText(), errorNumber);
}

class BluetoothBrick : public iNXT {
 public:
  BluetoothBrick(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}
  ~BluetoothBrick() override { close(fd_); }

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
    int result = writeWhole(fd_, packet.data(), packet.size(), deadline);
    if (result < 0) {
      setTransferError(status, "send to " + address_, -result);
      return 0;
    }
    if (!requireResponse) {
      status.setSuccess();
      return 0;
    }

    std::uint8_t header[kLengthHeaderSize];
    result = readWhole(fd_, header, sizeof header, deadline);
    const std::size_t replyLength = header[0] | (header[1] << 8);
    if (result == 0 && (replyLength == 0 || replyLength > kMaxTelegramLength)) {
      status.set(kStatusBadReply, "bluetooth: reply of " + std::to_string(replyLength) + " bytes from " + address_);
      return 0;
    }
    std::uint8_t reply[kMaxTelegramLength];
    if (result == 0) result = readWhole(fd_, reply, replyLength, deadline);
    if (result < 0) {
      setTransferError(status, "read reply from " + address_, -result);
      return 0;
    }
    return copyReplyTelegram(reply, replyLength, responseBuffer, responseBufferSize, status);
  }

 private:
  int fd_;
  std::string address_;
};

// Connects to the brick's RFCOMM channel within the connect timeout. Returns the socket, or -1
// with the cause in `status`.
int connectRfcomm(const std::string& address, tStatus& status) {
  RfcommAddress target{};
  target.family = AF_BLUETOOTH;
  target.channel = kRfcommChannel;
  if (!parseAddress(address, target.device)) {
    status.set(kStatusInvalidArgument, "bluetooth: bad device address " + address);
    return -1;
  }
  const int fd = socket(AF_BLUETOOTH, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, kBluetoothProtocolRfcomm);
  if (fd < 0) {
    setSocketError(status, "rfcomm socket", errno);
    return -1;
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) < 0 && errno != EINPROGRESS) {
    setSocketError(status, "connect to " + address, errno);
    close(fd);
    return -1;
  }
  // The connect is done when the socket turns writable; SO_ERROR then says how it went.
  int socketError = -waitUntilReady(fd, POLLOUT, std::chrono::steady_clock::now() + kConnectTimeout);
  socklen_t size = sizeof socketError;
  if (socketError == 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &socketError, &size) < 0) socketError = errno;
  if (socketError != 0) {
    setSocketError(status, "connect to " + address, socketError);
    close(fd);
    return -1;
  }
  return fd;
}

class BluetoothBrickIterator : public iNXTIterator {
 public:
  explicit BluetoothBrickIterator(BluetoothBrickAddress brick) : brick_(std::move(brick)) {}
  ~BluetoothBrickIterator() override = default;

  iNXT* getNXT(tStatus& status) override {
    const int fd = connectRfcomm(brick_.address, status);
    if (fd < 0) return nullptr;
    status.setSuccess();
    return new BluetoothBrick(fd, brick_.address);
  }

 private:
  BluetoothBrickAddress brick_;
};

}  // namespace

iNXTIterator* makeBluetoothBrickIterator(const BluetoothBrickAddress& brick) {
  return new BluetoothBrickIterator(brick);
}

iNXT* makeBluetoothBrickOnSocket(int connectedFd, const std::string& address) {
  return new BluetoothBrick(connectedFd, address);
}

}  // namespace nFANTOM100
