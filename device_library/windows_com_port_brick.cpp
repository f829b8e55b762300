// A COM port as the stream brick's byte stream; the look that opens it again for a lost brick and
// asks who answers, and the iterator that opens the brick once it answered.
#include "device_library/windows_com_port_brick.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/poll_timeout.h"
#include "common/wait_list.h"
#include "device_library/brick_identity.h"
#include "device_library/byte_stream.h"
#include "device_library/serial_port_rules.h"
#include "device_library/stream_brick.h"
#include "device_library/windows_com_port_traffic.h"

namespace nFANTOM100 {
namespace {

constexpr std::uint32_t kErrorOperationAborted = 995;

void setOpenFailed(tStatus& status, const tComPort& port, std::uint32_t error) {
  tStatusCode code = kStatusCommunicationFailed;
  switch (error) {
    case kErrorFileNotFound:
    case kErrorPathNotFound:
      code = kStatusNotASerialPort;
      break;
    case kErrorAccessDenied:
      code = kStatusBrickBusy;
      break;
    case kErrorGenFailure:
    case kErrorSemTimeout:
    case kErrorDeviceNotConnected:
      code = kStatusBrickUnreachable;
      break;
    default:
      break;
  }
  status.set(code, describeComPortOpenError(port, error), static_cast<std::int32_t>(error));
}

// "Windows error 21 (The device is not ready.)": the number, and Windows' own words where it has them.
std::string windowsError(std::uint32_t error) {
  char text[256] = {};
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                                sizeof text, nullptr);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == ' ')) --length;
  const std::string number = "Windows error " + std::to_string(error);
  return length == 0 ? number : number + " (" + std::string(text, length) + ")";
}

class ComPortStream : public ByteStream {
 public:
  ComPortStream(tComPort port, std::unique_ptr<ComPortTraffic> traffic)
      : port_(std::move(port)), traffic_(std::move(traffic)) {}
  ComPortStream(const ComPortStream&) = delete;
  ComPortStream& operator=(const ComPortStream&) = delete;
  // What is still queued (a last stop) gets the writer's patience; the close itself, which can
  // wait on the port's driver, runs on a thread of its own, never on the key loop's.
  // A port that failed closes here, at once and bounded (its threads end as it fails), so that the
  // look's open again finds it closed.
  ~ComPortStream() override {
    if (!traffic_ || traffic_->failed()) return;
    traffic_->waitUntilSent(kStreamTransferTimeout);
    std::thread([traffic = std::move(traffic_)]() mutable { traffic.reset(); }).detach();
  }

  std::string transport() const override { return "serial"; }
  std::string name() const override { return port_.name; }

  void addPollDescriptor(common::WaitList& waits, short events) const override {
    if (!traffic_) return;
    if ((events & common::kWaitReadable) != 0) waits.add(traffic_->arrivedHandle());
    if ((events & common::kWaitWritable) != 0) waits.add(traffic_->roomHandle());
  }

  bool wait(common::WaitList& waits, int timeoutMs, tStatus& status) const override {
    std::string error;
    if (common::waitForAny(waits, timeoutMs, error)) return true;
    status.set(kStatusCommunicationFailed, "serial: wait for " + port_.name + ": " + error);
    return false;
  }

  long writeSome(const std::uint8_t* data, std::size_t length, tStatus& status) override {
    std::uint32_t error = kErrorOperationAborted;
    const long count = traffic_ ? traffic_->give(data, length, error) : -1;
    if (count < 0) setPortLost(status, port_.name, "send to", windowsError(error), static_cast<int>(error));
    return count;
  }

  long readSome(std::uint8_t* data, std::size_t length, tStatus& status) override {
    std::uint32_t error = kErrorOperationAborted;
    const long count = traffic_ ? traffic_->take(data, length, error) : -1;
    if (count < 0) setPortLost(status, port_.name, "read replies from", windowsError(error), static_cast<int>(error));
    return count;
  }

  // The old port is closed and the new one opened on a thread of their own.
  void startReopen(std::chrono::milliseconds timeout, tStatus& status) override {
    opener_ = std::make_unique<ComPortOpener>(port_, std::move(traffic_));
    reopenDeadline_ = std::chrono::steady_clock::now() + timeout;
    status.setSuccess();
  }
  bool reopening() const override { return opener_ != nullptr; }
  void reopenPollDescriptors(common::WaitList& waits, int& timeoutMs) const override {
    waits.add(opener_->doneHandle());
    common::pollUntilAtLatest(timeoutMs, reopenDeadline_);
  }
  bool finishReopen(tStatus& status) override {
    if (!opener_->done()) {
      if (std::chrono::steady_clock::now() < reopenDeadline_) return false;
      opener_.reset();
      status.set(kStatusTimedOut, "serial: open " + port_.name + " again: no connection in time");
      return true;
    }
    std::uint32_t error = 0;
    std::unique_ptr<WindowsComPort> opened = opener_->take(error);
    opener_.reset();
    if (!opened) {
      setOpenFailed(status, port_, error);
      return true;
    }
    traffic_ = std::make_unique<ComPortTraffic>(std::move(opened));
    status.setSuccess();
    return true;
  }

  iNXTLook* createLook(const std::string& identity, tStatus& status) const override;

 private:
  tComPort port_;
  std::unique_ptr<ComPortTraffic> traffic_;
  std::unique_ptr<ComPortOpener> opener_;
  std::chrono::steady_clock::time_point reopenDeadline_;
};

StreamBrick* brickOnPort(std::unique_ptr<WindowsComPort> opened, const tComPort& port) {
  return makeStreamBrick(std::make_unique<ComPortStream>(port, std::make_unique<ComPortTraffic>(std::move(opened))),
                         tBrickIdentity::serialPort(port.name).text());
}

// Looks for a lost brick by opening the port again, on a thread of its own, and asking the brick
// behind it who it is; a look while either is under way leaves it be.
class ComPortLook : public iNXTLook {
 public:
  ComPortLook(tComPort port, const std::string& identity)
      : port_(std::move(port)), lost_(tBrickIdentity::fromText(identity)) {}
  ~ComPortLook() override = default;
  ComPortLook(const ComPortLook&) = delete;
  ComPortLook& operator=(const ComPortLook&) = delete;

  void lookAgain(std::chrono::milliseconds patience, tStatus& status) override {
    if (asking_ || opener_) return;
    answerTimeout_ = std::min(patience, kIdentityReadTimeout);
    if (answerTimeout_.count() <= 0) return;
    opener_ = std::make_unique<ComPortOpener>(port_);
    status.setSuccess();
  }

  void getPollDescriptors(common::WaitList& waits, int& timeoutMs) override {
    if (opener_) waits.add(opener_->doneHandle());
    if (asking_) asBrick(*asking_).getPollDescriptors(waits, timeoutMs);
  }

  iNXT* takeFound(bool& sure, tStatus& status) override {
    if (opener_ && !startAsking(status)) return nullptr;
    return takeAnsweredBrick(asking_, port_.name, lost_, sure, status);
  }

  bool settled() const override { return !asking_ && !opener_; }

 private:
  // The open ended: the brick behind the port, if it opened, is asked who it is.
  bool startAsking(tStatus& status) {
    if (!opener_->done()) return false;
    std::uint32_t error = 0;
    std::unique_ptr<WindowsComPort> opened = opener_->take(error);
    opener_.reset();
    if (!opened) return false;  // the next look opens it again
    asking_.reset(brickOnPort(std::move(opened), port_));
    askPortIdentity(*asking_, answerTimeout_, status);
    if (status.isFatal()) asking_.reset();
    return asking_ != nullptr;
  }

  tComPort port_;
  tBrickIdentity lost_;
  std::chrono::milliseconds answerTimeout_{0};
  std::unique_ptr<ComPortOpener> opener_;
  std::unique_ptr<StreamBrick, DestroyStreamBrick> asking_;
};

iNXTLook* ComPortStream::createLook(const std::string& identity, tStatus& status) const {
  status.setSuccess();
  return new ComPortLook(port_, identity);
}

class ComPortIterator : public iNXTIterator {
 public:
  ComPortIterator(tComPort port, std::vector<std::string> othersSeen)
      : port_(std::move(port)), othersSeen_(std::move(othersSeen)) {}
  ~ComPortIterator() override = default;

  std::string getWhere() const override { return "serial " + port_.name; }
  std::vector<std::string> getOthersSeen() const override { return othersSeen_; }

  // The port is opened here, after the start line: for a Bluetooth port Windows connects to the
  // brick at the open, which can take seconds. Open only once the brick answers on the port.
  iNXT* getNXT(tStatus& status) override {
    if (opened_) {
      status.set(kStatusInvalidArgument, "serial: " + port_.name + " was opened already");
      return nullptr;
    }
    opened_ = true;
    std::uint32_t error = 0;
    std::unique_ptr<WindowsComPort> port = WindowsComPort::open(port_, error);
    if (!port) {
      setOpenFailed(status, port_, error);
      return nullptr;
    }
    std::unique_ptr<StreamBrick, DestroyStreamBrick> brick(brickOnPort(std::move(port), port_));
    iNXT& nxt = asBrick(*brick);
    askPortIdentity(*brick, kIdentityReadTimeout, status);
    if (status.isFatal()) return nullptr;
    common::WaitList waits;
    while (!nxt.finishDirectCommand(status)) {
      waits.clear();
      int timeoutMs = -1;
      nxt.getPollDescriptors(waits, timeoutMs);
      std::string error;
      if (!common::waitForAny(waits, timeoutMs, error)) {
        status.set(kStatusCommunicationFailed, "serial: wait for " + port_.name + ": " + error);
        return nullptr;
      }
    }
    if (takePortIdentity(*brick, port_.name).kind() == tBrickIdentity::tKind::Unknown) return nullptr;
    status.setSuccess();
    return &asBrick(*brick.release());
  }

 private:
  tComPort port_;
  std::vector<std::string> othersSeen_;
  bool opened_ = false;
};

}  // namespace

iNXTIterator* makeComPortIterator(const tComPort& port, tStatus& status, std::vector<std::string> othersSeen) {
  status.setSuccess();
  return new ComPortIterator(port, std::move(othersSeen));
}

}  // namespace nFANTOM100
