// RFCOMM connect, and the 2-byte length framing that telegrams carry over Bluetooth.
#include "device_library/bluetooth_brick.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "common/poll_timeout.h"
#include "device_library/socket_stream.h"
#include "device_library/telegram.h"
#include "device_library/telegram_brick.h"

namespace nFANTOM100 {
namespace {

// The brick's serial port service.
constexpr std::uint8_t kRfcommChannel = 1;
constexpr int kBluetoothProtocolRfcomm = 3;
// Paging a brick can take several seconds; a connect that hangs longer will not succeed.
constexpr std::chrono::seconds kTransferTimeout{1};
constexpr std::size_t kLengthHeaderSize = 2;
constexpr std::size_t kReplyHeaderLength = 3;  // type, opcode, status
constexpr std::chrono::milliseconds kReplyTurnaround{30};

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

// On an open connection the kernel's own time-out, or a host that went down, is a lost link:
// the brick is gone until it is connected again. (A deadline of ours that passes is not.)
void setTransferError(tStatus& status, const std::string& what) {
  const int errorNumber = status.getSystemError();
  if (errorNumber == ETIMEDOUT || errorNumber == EHOSTDOWN || errorNumber == EHOSTUNREACH) {
    status.set(kStatusBrickGone, status.getText(), errorNumber);
  }
  status.addContext("bluetooth: " + what);
}

class BluetoothBrick : public TelegramBrick {
 public:
  BluetoothBrick(common::UniqueFd socket, std::string address)
      : socket_(std::move(socket)), address_(std::move(address)) {}
  ~BluetoothBrick() override = default;
  BluetoothBrick(const BluetoothBrick&) = delete;
  BluetoothBrick& operator=(const BluetoothBrick&) = delete;

  std::string getIdentity() const override { return "bluetooth:" + address_; }

  // On an idle connection any failure to read means the brick is gone.
  bool checkConnection(tStatus& status) override {
    if (readReplies(status)) return true;
    status.set(kStatusBrickGone, status.getText(), status.getSystemError());
    return false;
  }

  // One framed telegram out and, when wanted, its reply in, within the transfer time-out.
  std::uint32_t exchange(std::uint8_t commandType, bool requireResponse, const std::uint8_t* commandBuffer,
                         std::uint32_t commandBufferSize, std::uint8_t* responseBuffer,
                         std::uint32_t responseBufferSize, tStatus& status) override {
    std::vector<std::uint8_t> packet = buildTelegram(commandType, commandBuffer, commandBufferSize, status);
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

  // The kernel takes a packet whole or in pieces; what it has not taken yet waits for POLLOUT. A
  // command that wants a reply is done only when the brick has answered it: a write that the
  // kernel took proves nothing.
  void startDirectCommand(bool requireResponse, const std::uint8_t* commandBuffer, std::uint32_t commandBufferSize,
                          tStatus& status) override {
    if (inFlight_) {
      status.set(kStatusInvalidArgument, "bluetooth: send: another command is in flight");
      return;
    }
    std::vector<std::uint8_t> telegram =
        buildDirectCommandTelegram(requireResponse, commandBuffer, commandBufferSize, status);
    if (telegram.empty()) return;
    outgoing_ = {static_cast<std::uint8_t>(telegram.size() & 0xFF), static_cast<std::uint8_t>(telegram.size() >> 8)};
    outgoing_.insert(outgoing_.end(), telegram.begin(), telegram.end());
    written_ = 0;
    opcode_ = commandBuffer[0];
    wantsReply_ = requireResponse;
    awaitingReply_ = false;
    cancelled_ = false;
    deadline_ = std::chrono::steady_clock::now() + kTransferTimeout;
    inFlight_ = true;
    status.setSuccess();
  }

  void getPollDescriptors(std::vector<pollfd>& descriptors, int& timeoutMs) override {
    if (!inFlight_) {
      descriptors.push_back({socket_.get(), POLLIN, 0});  // a connection the brick or the kernel closes
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    const bool writing = written_ < outgoing_.size();
    short events = POLLIN;  // replies, and a peer that hangs up
    auto until = awaitingReply_ ? replyDeadline_ : deadline_;
    if (writing && now < notBefore_) {
      until = std::min(until, notBefore_);
    } else if (writing) {
      events |= POLLOUT;
    }
    descriptors.push_back({socket_.get(), events, 0});
    common::pollUntilAtLatest(timeoutMs, until);
  }

  bool finishDirectCommand(tStatus& status) override {
    if (!inFlight_) return false;
    if (!readReplies(status)) return done();
    const auto now = std::chrono::steady_clock::now();
    if (cancelled_ && (written_ == 0 || awaitingReply_)) {
      // A reply still owed stays counted: a late one must not confirm a later command.
      status.set(kStatusCancelled, "bluetooth: send to " + address_ + ": cancelled");
      return done();
    }
    if (written_ < outgoing_.size()) {
      if (now >= deadline_) {
        status.set(kStatusTimedOut, "bluetooth: send to " + address_ + ": no room in time");
        return done();
      }
      if (now < notBefore_) return false;
      bool failed = false;
      if (!writeSome(status, failed)) return failed ? done() : false;
      if (written_ < outgoing_.size()) return false;
      if (!wantsReply_) {
        status.setSuccess();
        return done();
      }
      ++owed_[opcode_];
      awaitingReply_ = true;
      replyDeadline_ = now + kTransferTimeout;
    }
    if (owed_[opcode_] == 0) {
      // The reply after every one owed before: the brick has this command.
      if (lastReplyStatus_[opcode_] != 0) {
        status.set(kStatusBadReply,
                   "bluetooth: the brick refused the command (status " + std::to_string(lastReplyStatus_[opcode_]) + ")",
                   lastReplyStatus_[opcode_]);
      } else {
        status.setSuccess();
      }
      return done();
    }
    if (now >= replyDeadline_) {
      status.set(kStatusTimedOut, "bluetooth: " + address_ + " is not answering: no reply within " +
                                      std::to_string(kTransferTimeout.count()) + " s");
      return done();
    }
    return false;
  }

  // A packet the kernel has taken part of must go out whole, or the brick loses the framing.
  void cancelDirectCommand() override { cancelled_ = inFlight_; }

 private:
  bool done() {
    inFlight_ = awaitingReply_ = cancelled_ = false;
    return true;
  }

  // Writes what the kernel takes now. Returns false when it took nothing; `failed` then says
  // whether that was an error, with the cause in status.
  bool writeSome(tStatus& status, bool& failed) {
    for (;;) {
      const ssize_t count = send(socket_.get(), outgoing_.data() + written_, outgoing_.size() - written_,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
      if (count > 0) {
        written_ += static_cast<std::size_t>(count);
        return true;
      }
      if (count < 0 && errno == EINTR) continue;
      if (count < 0 && errno == EAGAIN) return false;
      setSocketError(status, count < 0 ? errno : EPIPE);
      setTransferError(status, "send to " + address_);
      failed = true;
      return false;
    }
  }

  // RFCOMM shows a connection that was closed, once its error has been read or where it had
  // none, as a hang-up while recv still says EAGAIN: then the socket's own error, if any, is the
  // cause. Returns false for a connection that is still open.
  bool closedWithoutEndOfFile(tStatus& status) const {
    pollfd watched = {socket_.get(), POLLIN | POLLRDHUP, 0};
    if (poll(&watched, 1, 0) <= 0 || (watched.revents & (POLLHUP | POLLERR | POLLRDHUP)) == 0) return false;
    int socketError = 0;
    socklen_t size = sizeof socketError;
    if (getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &socketError, &size) < 0) socketError = errno;
    if (socketError != 0) {
      setSocketError(status, socketError);
    } else {
      status.set(kStatusBrickGone, "the connection was closed", ECONNRESET);
    }
    return true;
  }

  // Takes in every reply the socket holds, in order. Returns false, with the cause in status,
  // when the connection is gone.
  bool readReplies(tStatus& status) {
    std::uint8_t chunk[256];
    for (;;) {
      const ssize_t count = recv(socket_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (count > 0) {
        incoming_.insert(incoming_.end(), chunk, chunk + count);
        continue;
      }
      if (count < 0 && errno == EINTR) continue;
      // The loss names its own cause: the brick closed the connection, or the kernel's error.
      if (count < 0 && errno == EAGAIN) {
        if (!closedWithoutEndOfFile(status)) break;
      } else if (count == 0) {
        status.set(kStatusBrickGone, "the brick closed the connection (end of file)", ECONNRESET);
      } else {
        setSocketError(status, errno);
      }
      setTransferError(status, "read replies from " + address_);
      return false;
    }
    while (incoming_.size() >= kLengthHeaderSize) {
      const std::size_t length = incoming_[0] | (incoming_[1] << 8);
      if (length == 0 || length > kMaxTelegramLength) {
        incoming_.clear();  // not a telegram: nothing after it can be trusted to start one
        break;
      }
      if (incoming_.size() < kLengthHeaderSize + length) break;
      const std::uint8_t* telegram = incoming_.data() + kLengthHeaderSize;
      // A reply names its opcode: replies to other commands do not count for this one.
      if (length >= kReplyHeaderLength && telegram[0] == kCommandTypeReply && owed_[telegram[1]] > 0) {
        --owed_[telegram[1]];
        lastReplyStatus_[telegram[1]] = telegram[2];
        // The brick needs a moment after a reply before it takes the next telegram.
        notBefore_ = std::chrono::steady_clock::now() + kReplyTurnaround;
      }
      incoming_.erase(incoming_.begin(), incoming_.begin() + static_cast<std::ptrdiff_t>(kLengthHeaderSize + length));
    }
    return true;
  }

  common::UniqueFd socket_;
  std::string address_;
  std::vector<std::uint8_t> outgoing_;
  std::size_t written_ = 0;
  std::vector<std::uint8_t> incoming_;
  std::uint8_t opcode_ = 0;
  bool wantsReply_ = false;
  bool awaitingReply_ = false;
  std::array<int, 256> owed_{};  // replies still owed, by opcode
  std::array<std::uint8_t, 256> lastReplyStatus_{};
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::steady_clock::time_point replyDeadline_;
  std::chrono::steady_clock::time_point notBefore_;
  bool inFlight_ = false;
  bool cancelled_ = false;
};

// A failed connect, with the cause users meet: a kernel time-out there means nobody answered.
void setConnectError(tStatus& status, const std::string& what, int errorNumber) {
  setSocketError(status, errorNumber);
  if (errorNumber == ETIMEDOUT) status.set(kStatusBrickUnreachable, status.getText(), errorNumber);
  status.addContext("bluetooth: " + what);
}

// Connects to the brick's RFCOMM channel within the connect timeout. Returns the socket, or an
// invalid one with the cause in `status`.
common::UniqueFd connectRfcomm(const std::string& address, std::chrono::milliseconds timeout, tStatus& status) {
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
  if (!waitUntilReady(socket.get(), POLLOUT, std::chrono::steady_clock::now() + timeout, status)) {
    setConnectError(status, "connect to " + address, status.getSystemError() != 0 ? status.getSystemError() : ETIMEDOUT);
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

BluetoothConnector& connector() {
  static BluetoothConnector current = rfcommConnector();
  return current;
}

class BluetoothBrickIterator : public iNXTIterator {
 public:
  BluetoothBrickIterator(BluetoothBrickAddress brick, std::chrono::milliseconds connectTimeout)
      : brick_(std::move(brick)), connectTimeout_(connectTimeout) {}
  ~BluetoothBrickIterator() override = default;

  iNXT* getNXT(tStatus& status) override {
    common::UniqueFd socket = connector()(brick_.address, connectTimeout_, status);
    if (!socket.valid()) return nullptr;
    status.setSuccess();
    return new BluetoothBrick(std::move(socket), brick_.address);
  }

 private:
  BluetoothBrickAddress brick_;
  std::chrono::milliseconds connectTimeout_;
};

}  // namespace

BluetoothConnector rfcommConnector() {
  return [](const std::string& address, std::chrono::milliseconds timeout, tStatus& status) {
    return connectRfcomm(address, timeout, status);
  };
}

void setBluetoothConnector(BluetoothConnector connect) { connector() = std::move(connect); }

iNXTIterator* makeBluetoothBrickIterator(const BluetoothBrickAddress& brick, std::chrono::milliseconds connectTimeout) {
  return new BluetoothBrickIterator(brick, connectTimeout);
}

iNXT* makeBluetoothBrickOnSocket(common::UniqueFd connected, const std::string& address) {
  return new BluetoothBrick(std::move(connected), address);
}

}  // namespace nFANTOM100
