// A brick over RFCOMM: the connection as a byte stream for the stream brick, and the look for a
// lost brick by its address.
#include "device_library/bluetooth_brick.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

#include "device_library/socket_stream.h"
#include "device_library/stream_brick.h"

namespace nFANTOM100 {
namespace {

// On an open connection the kernel's own time-out, or a host that went down, is a lost link:
// the brick is gone until it is connected again. (A deadline of ours that passes is not.)
void setTransferError(tStatus& status, const std::string& what) {
  const int errorNumber = status.getSystemError();
  if (errorNumber == ETIMEDOUT || errorNumber == EHOSTDOWN || errorNumber == EHOSTUNREACH) {
    status.set(kStatusBrickGone, status.getText(), errorNumber);
  }
  status.addContext("bluetooth: " + what);
}

// An RFCOMM connection as the stream brick's byte stream; opened again by connecting again.
class RfcommStream : public ByteStream {
 public:
  RfcommStream(common::UniqueFd socket, std::string address)
      : socket_(std::move(socket)), address_(std::move(address)) {}
  RfcommStream(const RfcommStream&) = delete;
  RfcommStream& operator=(const RfcommStream&) = delete;

  std::string transport() const override { return "bluetooth"; }
  std::string name() const override { return address_; }

  void addPollDescriptor(common::WaitList& descriptors, short events) const override {
    descriptors.push_back({socket_.get(), events, 0});
  }

  bool wait(common::WaitList& descriptors, int timeoutMs, tStatus& status) const override {
    return waitForEvents(descriptors, timeoutMs, "bluetooth: wait for " + address_, status);
  }

  long writeSome(const std::uint8_t* data, std::size_t length, tStatus& status) override {
    for (;;) {
      // MSG_NOSIGNAL: a peer that went away is an error to report, not a SIGPIPE.
      const ssize_t count = send(socket_.get(), data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (count > 0) return count;
      if (count < 0 && errno == EINTR) continue;
      if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
      setSocketError(status, count < 0 ? errno : EPIPE);
      setTransferError(status, "send to " + address_);
      return -1;
    }
  }

  long readSome(std::uint8_t* data, std::size_t length, tStatus& status) override {
    bool closedSeen = false;
    for (;;) {
      const ssize_t count = recv(socket_.get(), data, length, MSG_DONTWAIT);
      if (count > 0) return count;
      if (count < 0 && errno == EINTR) continue;
      // Whatever ended the connection (the peer, the kernel, an adapter that went away), the
      // brick is gone until it is connected again; the loss names its own cause.
      if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        tStatus closed;
        if (!closedWithoutEndOfFile(closed)) return 0;
        // A peer that closed just after the read above shows as a hang-up too: read once more,
        // and only a connection that still has no end of file to read was closed without one.
        if (!closedSeen) {
          closedSeen = true;
          continue;
        }
        status = closed;
      } else if (count == 0) {
        status.set(kStatusBrickGone, "the brick closed the connection (end of file)", ECONNRESET);
      } else {
        setSocketError(status, errno);
      }
      setTransferError(status, "read replies from " + address_);
      status.set(kStatusBrickGone, status.getText(), status.getSystemError());
      return -1;
    }
  }

  void startReopen(std::chrono::milliseconds timeout, tStatus& status) override {
    socket_.reset();
    connecting_.start(address_, timeout, status);
  }
  bool reopening() const override { return connecting_.active(); }
  void reopenPollDescriptors(common::WaitList& descriptors, int& timeoutMs) const override {
    connecting_.getPollDescriptors(descriptors, timeoutMs);
  }
  bool finishReopen(tStatus& status) override { return connecting_.finish(socket_, status); }

  iNXTLook* createLook(const std::string& identity, tStatus& status) const override;

 private:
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

  common::UniqueFd socket_;
  std::string address_;
  PendingConnect connecting_;  // the connection opened again, while it is under way
};

iNXT* brickOnSocket(common::UniqueFd socket, const std::string& address) {
  return &asBrick(*makeStreamBrick(std::make_unique<RfcommStream>(std::move(socket), address), "bluetooth:" + address));
}

// Looks for a lost brick by connecting to its address, without waiting: the connect is polled
// with the keys, and a look while one is under way leaves it be.
class BluetoothLook : public iNXTLook {
 public:
  explicit BluetoothLook(std::string address) : address_(std::move(address)) {}
  ~BluetoothLook() override = default;
  BluetoothLook(const BluetoothLook&) = delete;
  BluetoothLook& operator=(const BluetoothLook&) = delete;

  void lookAgain(std::chrono::milliseconds patience, tStatus& status) override {
    if (connecting_.active()) return;
    const std::chrono::milliseconds timeout = std::min(patience, kReconnectTimeout);
    if (timeout.count() <= 0) return;
    connecting_.start(address_, timeout, status);
  }
  void getPollDescriptors(common::WaitList& descriptors, int& timeoutMs) override {
    connecting_.getPollDescriptors(descriptors, timeoutMs);
  }
  iNXT* takeFound(bool& sure, tStatus& status) override {
    sure = true;
    common::UniqueFd connected;
    if (!connecting_.finish(connected, status) || !connected.valid()) return nullptr;
    return brickOnSocket(std::move(connected), address_);
  }
  bool settled() const override { return !connecting_.active(); }

 private:
  std::string address_;
  PendingConnect connecting_;
};

iNXTLook* RfcommStream::createLook(const std::string&, tStatus& status) const {
  status.setSuccess();
  return new BluetoothLook(address_);
}

class BluetoothBrickIterator : public iNXTIterator {
 public:
  BluetoothBrickIterator(BluetoothBrickAddress brick, std::chrono::milliseconds connectTimeout,
                         std::vector<BluetoothBrickAddress> otherPaired)
      : brick_(std::move(brick)), connectTimeout_(connectTimeout), otherPaired_(std::move(otherPaired)) {}
  ~BluetoothBrickIterator() override = default;

  std::string getWhere() const override { return "bluetooth " + brick_.address; }
  std::vector<std::string> getOthersSeen() const override {
    std::vector<std::string> others;
    for (const BluetoothBrickAddress& other : otherPaired_) others.push_back("bluetooth " + other.address);
    return others;
  }

  iNXT* getNXT(tStatus& status) override {
    PendingConnect connecting;
    connecting.start(brick_.address, connectTimeout_, status);
    if (!connecting.active()) return nullptr;
    common::UniqueFd socket = connecting.wait(status);
    if (!socket.valid()) return nullptr;
    status.setSuccess();
    return brickOnSocket(std::move(socket), brick_.address);
  }

 private:
  BluetoothBrickAddress brick_;
  std::chrono::milliseconds connectTimeout_;
  std::vector<BluetoothBrickAddress> otherPaired_;
};

}  // namespace

iNXTIterator* makeBluetoothBrickIterator(const BluetoothBrickAddress& brick, std::chrono::milliseconds connectTimeout,
                                         const std::vector<BluetoothBrickAddress>& otherPaired) {
  return new BluetoothBrickIterator(brick, connectTimeout, otherPaired);
}

iNXT* makeBluetoothBrickOnSocket(common::UniqueFd connected, const std::string& address) {
  return brickOnSocket(std::move(connected), address);
}

}  // namespace nFANTOM100
