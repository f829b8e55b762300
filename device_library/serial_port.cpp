// A serial port as the stream brick's byte stream: opened without blocking, locked, raw at the
// speed it has, its settings given back on every close; and the look for a brick lost behind it.
#include "device_library/serial_port.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "common/unique_fd.h"
#include "device_library/brick_identity.h"
#include "device_library/byte_stream.h"
#include "device_library/serial_port_rules.h"
#include "device_library/socket_stream.h"
#include "device_library/stream_brick.h"
#include "device_library/telegram.h"

namespace nFANTOM100 {
namespace {

// The settings the port had when it was first opened: every close gives them back, also after a
// hang-up and an open again, which find the port as this program left it.
using OriginalSettings = std::shared_ptr<const termios>;

std::string whatItIs(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISBLK(mode)) return "a block device";
  return "not a character device";
}

void setNotAPort(tStatus& status, const std::string& path, const std::string& why) {
  status.set(kStatusNotASerialPort, "serial: " + path + " is " + why + ", not a serial port such as /dev/rfcomm0");
}

void setOpenError(tStatus& status, const std::string& path, int errorNumber) {
  switch (errorNumber) {
    case EACCES:
    case EPERM:
      status.set(kStatusPortDenied, strerror(errorNumber), errorNumber);
      break;
    case EBUSY:
      status.set(kStatusBrickBusy, "another program has it open", errorNumber);
      break;
    case ENOENT:
    case ENXIO:
    case ENODEV:
      status.set(kStatusBrickGone, strerror(errorNumber), errorNumber);
      break;
    default:
      status.set(kStatusCommunicationFailed, strerror(errorNumber), errorNumber);
  }
  status.addContext("serial: open " + path);
}

// An open port, locked and raw. Its destructor clears the exclusive mode while the port still
// answers, gives the settings back and closes it, which drops the lock.
class SerialPort {
 public:
  SerialPort(common::UniqueFd fd, OriginalSettings original) : fd_(std::move(fd)), original_(std::move(original)) {}
  ~SerialPort() {
    ioctl(fd_.get(), TIOCNXCL);
    tcsetattr(fd_.get(), TCSANOW, original_.get());
  }
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  int fd() const { return fd_.get(); }
  const OriginalSettings& original() const { return original_; }

 private:
  common::UniqueFd fd_;
  OriginalSettings original_;
};

// Opens the port: a character device that is a terminal, nobody else's, raw at its own speed (on
// rfcomm a speed change sends a port negotiation to the brick), its input flushed. `original` is
// null at the first open, whose settings then become it.
std::unique_ptr<SerialPort> openSerialPort(const std::string& path, OriginalSettings original, tStatus& status) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    const int errorNumber = errno;
    if (!original) {
      status.set(kStatusNotASerialPort, "serial: " + path + ": " + strerror(errorNumber) +
                                            " (not a serial port such as /dev/rfcomm0)", errorNumber);
    } else {
      setOpenError(status, path, errorNumber);
    }
    return nullptr;
  }
  if (!S_ISCHR(info.st_mode)) {
    setNotAPort(status, path, whatItIs(info.st_mode));
    return nullptr;
  }
  // The kernel starts rfcomm's connect at the open, and a non-blocking open does not wait for it.
  common::UniqueFd fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    setOpenError(status, path, errno);
    return nullptr;
  }
  if (!isatty(fd.get())) {
    setNotAPort(status, path, "a character device that is not a terminal");
    return nullptr;
  }
  // Root ignores TIOCEXCL, so the lock is what tells that another program has the port.
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    setOpenError(status, path, errno == EWOULDBLOCK ? EBUSY : errno);
    return nullptr;
  }
  termios settings;
  if (tcgetattr(fd.get(), &settings) != 0) {
    setOpenError(status, path, errno);
    return nullptr;
  }
  if (!original) original = std::make_shared<const termios>(settings);
  auto port = std::make_unique<SerialPort>(std::move(fd), original);
  ioctl(port->fd(), TIOCEXCL);
  cfmakeraw(&settings);
  settings.c_cflag |= CLOCAL | CREAD;
  settings.c_cflag &= ~CRTSCTS;
  settings.c_iflag &= ~(IXON | IXOFF | IXANY);
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  if (tcsetattr(port->fd(), TCSANOW, &settings) != 0 || tcflush(port->fd(), TCIFLUSH) != 0) {
    setOpenError(status, path, errno);
    return nullptr;
  }
  status.setSuccess();
  return port;
}

class SerialLook;

class SerialStream : public ByteStream {
 public:
  SerialStream(std::unique_ptr<SerialPort> port, std::string path) : port_(std::move(port)), path_(std::move(path)),
                                                                      original_(port_->original()) {}
  SerialStream(const SerialStream&) = delete;
  SerialStream& operator=(const SerialStream&) = delete;

  std::string transport() const override { return "serial"; }
  std::string name() const override { return path_; }

  void addPollDescriptor(common::WaitList& descriptors, short events) const override {
    descriptors.push_back({port_ ? port_->fd() : -1, events, 0});
  }

  bool wait(common::WaitList& descriptors, int timeoutMs, tStatus& status) const override {
    return waitForEvents(descriptors, timeoutMs, "serial: wait for " + path_, status);
  }

  long writeSome(const std::uint8_t* data, std::size_t length, tStatus& status) override {
    if (!port_) return lost(status, "send to", strerror(EBADF), EBADF);
    for (;;) {
      const ssize_t count = write(port_->fd(), data, length);
      if (count >= 0) return count;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      // A port that hung up refuses writes with EIO: the hang-up is what the read then names.
      return lost(status, "send to", strerror(errno), errno);
    }
  }

  long readSome(std::uint8_t* data, std::size_t length, tStatus& status) override {
    if (!port_) return lost(status, "read replies from", strerror(EBADF), EBADF);
    for (;;) {
      const ssize_t count = read(port_->fd(), data, length);
      if (count > 0) return count;
      if (count == 0) return lost(status, "read replies from", {}, 0);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return hungUp() ? lost(status, "read replies from", {}, 0) : 0;
      return lost(status, "read replies from", strerror(errno), errno);
    }
  }

  // The port is opened again at once; the outcome is reported at the next finish.
  void startReopen(std::chrono::milliseconds, tStatus& status) override {
    port_.reset();
    port_ = openSerialPort(path_, original_, reopened_);
    reopenPending_ = true;
    status.setSuccess();
  }
  bool reopening() const override { return reopenPending_; }
  void reopenPollDescriptors(common::WaitList&, int& timeoutMs) const override { timeoutMs = 0; }
  bool finishReopen(tStatus& status) override {
    reopenPending_ = false;
    status = reopened_;
    return true;
  }

  iNXTLook* createLook(const std::string& identity, tStatus& status) const override;

 private:
  long lost(tStatus& status, const std::string& what, const std::string& errorText, int errorNumber) const {
    setPortLost(status, path_, what, errorText, errorNumber);
    return -1;
  }

  // A hang-up with nothing left to read: some ports say EAGAIN then, not the end of file.
  bool hungUp() const {
    pollfd watched = {port_->fd(), POLLIN, 0};
    return poll(&watched, 1, 0) > 0 && (watched.revents & (POLLHUP | POLLERR)) != 0;
  }

  std::unique_ptr<SerialPort> port_;
  std::string path_;
  OriginalSettings original_;
  bool reopenPending_ = false;
  tStatus reopened_;
};

StreamBrick* brickOnPort(std::unique_ptr<SerialPort> port, const std::string& path) {
  return makeStreamBrick(std::make_unique<SerialStream>(std::move(port), path),
                         tBrickIdentity::serialPort(path).text());
}

// Looks for a lost brick by opening the port again and asking the brick behind it who it is,
// without waiting: its answer is polled with the keys, and a look while one is awaited leaves it be.
class SerialLook : public iNXTLook {
 public:
  SerialLook(std::string path, OriginalSettings original, const std::string& identity)
      : path_(std::move(path)), original_(std::move(original)), lost_(tBrickIdentity::fromText(identity)) {}
  ~SerialLook() override = default;
  SerialLook(const SerialLook&) = delete;
  SerialLook& operator=(const SerialLook&) = delete;

  void lookAgain(std::chrono::milliseconds patience, tStatus& status) override {
    if (asking_) return;
    const std::chrono::milliseconds timeout = std::min(patience, kIdentityReadTimeout);
    if (timeout.count() <= 0) return;
    std::unique_ptr<SerialPort> port = openSerialPort(path_, original_, status);
    if (!port) return;
    asking_.reset(brickOnPort(std::move(port), path_));
    askPortIdentity(*asking_, timeout, status);
    if (status.isFatal()) asking_.reset();
  }

  void getPollDescriptors(common::WaitList& descriptors, int& timeoutMs) override {
    if (asking_) asBrick(*asking_).getPollDescriptors(descriptors, timeoutMs);
  }

  iNXT* takeFound(bool& sure, tStatus& status) override {
    return takeAnsweredBrick(asking_, path_, lost_, sure, status);
  }

  bool settled() const override { return !asking_; }

 private:
  std::string path_;
  OriginalSettings original_;
  tBrickIdentity lost_;
  std::unique_ptr<StreamBrick, DestroyStreamBrick> asking_;
};

iNXTLook* SerialStream::createLook(const std::string& identity, tStatus& status) const {
  status.setSuccess();
  return new SerialLook(path_, original_, identity);
}

class SerialPortIterator : public iNXTIterator {
 public:
  SerialPortIterator(std::unique_ptr<SerialPort> port, std::string path)
      : port_(std::move(port)), path_(std::move(path)) {}
  ~SerialPortIterator() override = default;

  std::string getWhere() const override { return "serial " + path_; }

  // Open only once the brick answers on the port.
  iNXT* getNXT(tStatus& status) override {
    if (!port_) {
      status.set(kStatusInvalidArgument, "serial: " + path_ + " was opened already");
      return nullptr;
    }
    std::unique_ptr<StreamBrick, DestroyStreamBrick> brick(brickOnPort(std::move(port_), path_));
    iNXT& nxt = asBrick(*brick);
    askPortIdentity(*brick, kIdentityReadTimeout, status);
    if (status.isFatal()) return nullptr;
    std::vector<pollfd> watched;
    while (!nxt.finishDirectCommand(status)) {
      watched.clear();
      int timeoutMs = -1;
      nxt.getPollDescriptors(watched, timeoutMs);
      if (!waitForEvents(watched, timeoutMs, "serial: wait for " + path_, status)) return nullptr;
    }
    if (takePortIdentity(*brick, path_).kind() == tBrickIdentity::tKind::Unknown) return nullptr;
    status.setSuccess();
    return &asBrick(*brick.release());
  }

 private:
  std::unique_ptr<SerialPort> port_;
  std::string path_;
};

}  // namespace

iNXTIterator* makeSerialPortIterator(const std::string& path, tStatus& status) {
  std::unique_ptr<SerialPort> port = openSerialPort(path, nullptr, status);
  if (!port) return nullptr;
  return new SerialPortIterator(std::move(port), path);
}

}  // namespace nFANTOM100
