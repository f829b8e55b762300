// WinUSB's bulk pipes as a brick: a writer thread, the standing IN read, the resets off the key
// loop. Resting on WinUSB's documentation alone: Wine has no USB, and this was not run on Windows.
#include "device_library/windows_usb_nxt.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/poll_timeout.h"
#include "common/wait_list.h"
#include "device_library/telegram.h"
#include "device_library/telegram_brick.h"
#include "device_library/winusb_device_path.h"
#include "device_library/winusb_errors.h"
#include "device_library/windows_winusb_brick.h"

namespace nFANTOM100 {
namespace {

// A write WinUSB has not finished in this time is aborted; a reply gets as long again.
constexpr std::chrono::milliseconds kTransferPatience{1000};

// Writes one packet at a time on a thread of its own; a stalled pipe is reset there too.
class UsbWriter {
 public:
  struct Outcome {
    bool written = false;
    std::uint32_t error = 0;
    bool resetAfterStall = false;  // the pipe stalled and its reset worked
  };

  explicit UsbWriter(WindowsWinUsbBrick& usb) : usb_(usb), done_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    thread_ = std::thread([this] { run(); });
  }
  ~UsbWriter() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ending_ = true;
    }
    queued_.notify_all();
    usb_.abortWrite();
    thread_.join();
    CloseHandle(done_);
  }
  UsbWriter(const UsbWriter&) = delete;
  UsbWriter& operator=(const UsbWriter&) = delete;

  HANDLE doneHandle() const { return done_; }

  void start(std::vector<std::uint8_t> packet) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      packet_ = std::move(packet);
      outcome_.reset();
      ResetEvent(done_);
    }
    queued_.notify_all();
  }

  std::optional<Outcome> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<Outcome> outcome = outcome_;
    outcome_.reset();
    if (outcome) ResetEvent(done_);
    return outcome;
  }

  // A packet the writer has not taken yet is dropped; one under way is aborted (WinUsb_AbortPipe
  // ends only transfers already pending: one the writer took a moment before may still go).
  void abort() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (packet_) {
        packet_.reset();
        outcome_ = Outcome{false, kWinUsbErrorOperationAborted, false};
        SetEvent(done_);
        return;
      }
    }
    usb_.abortWrite();
  }

 private:
  void run() {
    for (;;) {
      std::vector<std::uint8_t> packet;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        queued_.wait(lock, [this] { return ending_ || packet_.has_value(); });
        if (ending_) return;
        packet = std::move(*packet_);
        packet_.reset();
      }
      Outcome outcome;
      outcome.written = usb_.write(packet.data(), packet.size(), kTransferPatience, outcome.error);

      if (!outcome.written && classifyWinUsbError(outcome.error) == tWinUsbFailure::Halted) {
        std::uint32_t resetError = 0;
        outcome.resetAfterStall = usb_.resetOutPipe(resetError);
      }
      std::lock_guard<std::mutex> lock(mutex_);
      outcome_ = outcome;
      SetEvent(done_);
    }
  }

  WindowsWinUsbBrick& usb_;
  HANDLE done_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::optional<std::vector<std::uint8_t>> packet_;
  std::optional<Outcome> outcome_;
  bool ending_ = false;
  std::thread thread_;
};

void setWriteFailed(tStatus& status, const UsbWriter::Outcome& outcome, bool cancelled) {
  if (cancelled) return status.set(kStatusCancelled, "usb: send: cancelled");
  const std::string text = describeWinUsbError("WinUsb_WritePipe", outcome.error);
  switch (classifyWinUsbError(outcome.error)) {
    case tWinUsbFailure::Gone:
      return status.set(kStatusBrickGone, text, static_cast<std::int32_t>(outcome.error));
    case tWinUsbFailure::TimedOut:
      return status.set(kStatusTimedOut, text, static_cast<std::int32_t>(outcome.error));
    case tWinUsbFailure::Halted:
      if (outcome.resetAfterStall) {
        return status.set(kStatusHaltCleared, "usb: send: the pipe stalled and was reset",
                          static_cast<std::int32_t>(outcome.error));
      }
      break;
    case tWinUsbFailure::Other:
      break;
  }
  status.set(kStatusCommunicationFailed, text, static_cast<std::int32_t>(outcome.error));
}

class WindowsUsbNxt : public TelegramBrick {
 public:
  WindowsUsbNxt(std::unique_ptr<WindowsWinUsbBrick> usb, std::string identity)
      : usb_(std::move(usb)), writer_(std::make_unique<UsbWriter>(*usb_)), identity_(std::move(identity)) {}
  // The writer's join and WinUSB's own waits (an abort, a reset) run on a thread of their own,
  // never on the key loop's.
  ~WindowsUsbNxt() override {
    std::thread([writer = std::move(writer_), usb = std::move(usb_)]() mutable {
      writer.reset();
      usb.reset();
    }).detach();
  }
  WindowsUsbNxt(const WindowsUsbNxt&) = delete;
  WindowsUsbNxt& operator=(const WindowsUsbNxt&) = delete;

  std::string getIdentity() const override { return identity_; }
  iNXTLook* createLook(tStatus& status) const override;

  // Over USB the finished bulk transfer is the brick's confirmation: no reply is asked for.
  void startDirectCommand(bool, const std::uint8_t* commandBuffer, std::uint32_t commandBufferSize,
                          tStatus& status) override {
    start(kCommandTypeDirectNoReply, false, commandBuffer, commandBufferSize, status);
  }

  void getPollDescriptors(common::WaitList& waits, int& timeoutMs) override {
    waits.add(usb_->readHandle());  // replies, and an unplug
    if (resetting_) waits.add(usb_->resetHandle());
    if (!command_) return;
    if (!command_->written) return waits.add(writer_->doneHandle());
    common::pollUntilAtLatest(timeoutMs, command_->replyDeadline);
  }

  bool finishDirectCommand(tStatus& status) override {
    takeReads();
    if (!command_) return false;
    if (!command_->written) {
      const std::optional<UsbWriter::Outcome> outcome = writer_->take();
      if (!outcome) return false;
      if (!outcome->written) {
        setWriteFailed(status, *outcome, command_->cancelled);
        command_.reset();
        return true;
      }
      command_->written = true;
      command_->replyDeadline = std::chrono::steady_clock::now() + kTransferPatience;
      if (!command_->wantsReply) return done(status);
    }
    if (reply_) {
      lastReply_ = std::move(*reply_);
      reply_.reset();
      return done(status);
    }
    if (gone_) {
      status = *gone_;
      command_.reset();
      return true;
    }
    if (std::chrono::steady_clock::now() < command_->replyDeadline) return false;
    status.set(kStatusTimedOut, "usb: no reply within " + std::to_string(kTransferPatience.count()) + " ms");
    command_.reset();
    return true;
  }

  void cancelDirectCommand() override {
    if (!command_ || command_->written) return;
    command_->cancelled = true;
    writer_->abort();
  }

  bool checkConnection(tStatus& status) override {
    takeReads();
    if (!gone_) return true;
    status = *gone_;
    return false;
  }

 protected:
  std::uint32_t exchange(std::uint8_t commandType, bool requireResponse, const std::uint8_t* commandBuffer,
                         std::uint32_t commandBufferSize, std::uint8_t* responseBuffer,
                         std::uint32_t responseBufferSize, tStatus& status) override {
    start(commandType, requireResponse, commandBuffer, commandBufferSize, status);
    if (status.isFatal()) return 0;
    common::WaitList waits;
    while (!finishDirectCommand(status)) {
      waits.clear();
      int timeoutMs = -1;
      getPollDescriptors(waits, timeoutMs);
      std::string error;
      if (!common::waitForAny(waits, timeoutMs, error)) {
        status.set(kStatusCommunicationFailed, "usb: wait: " + error);
        return 0;
      }
    }
    if (status.isFatal() || !requireResponse) return 0;
    return copyReplyTelegram(lastReply_.data(), lastReply_.size(), responseBuffer, responseBufferSize, status);
  }

 private:
  struct Command {
    bool wantsReply = false;
    bool written = false;
    bool cancelled = false;
    std::chrono::steady_clock::time_point replyDeadline;
  };

  void start(std::uint8_t commandType, bool wantsReply, const std::uint8_t* commandBuffer,
             std::uint32_t commandBufferSize, tStatus& status) {
    if (command_) return status.set(kStatusInvalidArgument, "usb: a command is in flight");
    if (gone_) {
      status = *gone_;
      return;
    }
    std::vector<std::uint8_t> packet{commandType};
    packet.insert(packet.end(), commandBuffer, commandBuffer + commandBufferSize);
    reply_.reset();
    command_ = Command{wantsReply};
    writer_->start(std::move(packet));
    status.setSuccess();
  }

  bool done(tStatus& status) {
    const bool wantedReply = command_->wantsReply;
    command_.reset();
    if (!wantedReply) {
      status.setSuccess();
      return true;
    }
    // The reply's own status byte says how the command went.
    copyReplyTelegram(lastReply_.data(), lastReply_.size(), nullptr, 0, status);
    return true;
  }

  // What the standing IN read brought: a reply (one nobody waits for is late, and dropped), an
  // unplug, a stall whose reset runs off this thread.
  void takeReads() {
    if (resetting_ && WaitForSingleObject(usb_->resetHandle(), 0) == WAIT_OBJECT_0) {
      resetting_ = false;
      std::uint32_t error = 0;
      if (!usb_->takeReset(error)) lose(describeWinUsbError("WinUsb_ResetPipe", error));
    }
    for (;;) {
      WindowsWinUsbBrick::Read read = usb_->takeRead();
      switch (read.kind) {
        case WindowsWinUsbBrick::Read::Kind::Nothing:
          return;
        case WindowsWinUsbBrick::Read::Kind::Bytes:
          if (command_ && command_->wantsReply && command_->written) reply_ = std::move(read.bytes);
          continue;
        case WindowsWinUsbBrick::Read::Kind::Halted:
          resetting_ = true;
          return;
        case WindowsWinUsbBrick::Read::Kind::Gone:
        case WindowsWinUsbBrick::Read::Kind::Failed:
          // Without its standing read the link would not see an unplug: either way the brick is lost.
          lose(describeWinUsbError("WinUsb_ReadPipe", read.error));
          return;
      }
    }
  }

  void lose(const std::string& why) {
    if (!gone_) gone_.emplace();
    gone_->set(kStatusBrickGone, why);
  }

  std::unique_ptr<WindowsWinUsbBrick> usb_;
  std::unique_ptr<UsbWriter> writer_;
  std::string identity_;
  std::optional<Command> command_;
  std::optional<std::vector<std::uint8_t>> reply_;
  std::vector<std::uint8_t> lastReply_;
  std::optional<tStatus> gone_;
  bool resetting_ = false;
};

// Looks for a lost brick among the bricks SetupAPI lists bound to WinUSB, by the identity its
// device path gives, and opens the one it recognises: on a thread of its own, as SetupAPI asks the
// system's device manager and can take a while.
class WindowsUsbLook : public iNXTLook {
 public:
  explicit WindowsUsbLook(const std::string& identity) : lost_(tBrickIdentity::fromText(identity)) {}
  // A search still under way is left to end by itself; what it opens then is closed.
  ~WindowsUsbLook() override {
    if (!search_) return;
    std::lock_guard<std::mutex> lock(search_->mutex);
    search_->abandoned = true;
  }
  WindowsUsbLook(const WindowsUsbLook&) = delete;
  WindowsUsbLook& operator=(const WindowsUsbLook&) = delete;

  void lookAgain(std::chrono::milliseconds, tStatus& status) override {
    status.setSuccess();
    if (search_) return;
    search_ = std::make_shared<Search>();
    std::thread([search = search_, lost = lost_] {
      std::unique_ptr<WindowsWinUsbBrick> usb;
      tBrickIdentity identity;
      bool sure = false;
      for (const tWindowsUsbBrick& brick : findWindowsBricks().usb) {
        if (!brick.boundToWinUsb) continue;
        identity = identityOf(brick.ids);
        const tBrickIdentity::tRecognition recognised = lost.recognise(identity);
        if (recognised == tBrickIdentity::tRecognition::Other) continue;
        std::string error;
        usb = WindowsWinUsbBrick::open(brick.path, error);
        if (!usb) continue;  // not ready yet: the next look opens it
        sure = recognised == tBrickIdentity::tRecognition::Same;
        break;
      }
      std::lock_guard<std::mutex> lock(search->mutex);
      if (!search->abandoned) {
        search->usb = std::move(usb);
        search->identity = identity.text();
        search->sure = sure;
      }
      SetEvent(search->done);
    }).detach();
  }

  void getPollDescriptors(common::WaitList& waits, int&) override {
    if (search_) waits.add(search_->done);
  }

  iNXT* takeFound(bool& sure, tStatus& status) override {
    if (!search_ || WaitForSingleObject(search_->done, 0) != WAIT_OBJECT_0) return nullptr;
    std::unique_ptr<WindowsWinUsbBrick> usb;
    std::string identity;
    {
      std::lock_guard<std::mutex> lock(search_->mutex);
      usb = std::move(search_->usb);
      identity = search_->identity;
      sure = search_->sure;
    }
    search_.reset();
    if (!usb) return nullptr;
    status.setSuccess();
    return new WindowsUsbNxt(std::move(usb), identity);
  }

  bool settled() const override { return !search_; }

 private:
  struct Search {
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::mutex mutex;
    std::unique_ptr<WindowsWinUsbBrick> usb;
    std::string identity;
    bool sure = false;
    bool abandoned = false;
    ~Search() { CloseHandle(done); }
  };

  tBrickIdentity lost_;
  std::shared_ptr<Search> search_;
};

iNXTLook* WindowsUsbNxt::createLook(tStatus& status) const {
  status.setSuccess();
  return new WindowsUsbLook(identity_);
}

class WinUsbIterator : public iNXTIterator {
 public:
  WinUsbIterator(tWindowsUsbBrick brick, std::vector<std::string> othersSeen)
      : brick_(std::move(brick)), othersSeen_(std::move(othersSeen)) {}
  ~WinUsbIterator() override = default;

  std::string getWhere() const override { return "usb " + brick_.ids.instance; }
  std::vector<std::string> getOthersSeen() const override { return othersSeen_; }

  iNXT* getNXT(tStatus& status) override {
    std::string error;
    std::unique_ptr<WindowsWinUsbBrick> usb = WindowsWinUsbBrick::open(brick_.path, error);
    if (!usb) {
      status.set(kStatusCommunicationFailed, error);
      return nullptr;
    }
    status.setSuccess();
    return new WindowsUsbNxt(std::move(usb), identityOf(brick_.ids).text());
  }

 private:
  tWindowsUsbBrick brick_;
  std::vector<std::string> othersSeen_;
};

}  // namespace

iNXTIterator* makeWinUsbIterator(const tWindowsUsbBrick& brick, std::vector<std::string> othersSeen) {
  return new WinUsbIterator(brick, std::move(othersSeen));
}

}  // namespace nFANTOM100
