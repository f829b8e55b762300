// The look for a lost brick on USB: compares serials without claiming, asks only new bricks, and
// never waits: every transfer is asynchronous and finished by what the caller's poll reports.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/poll_timeout.h"
#include "device_library/telegram.h"
#include "device_library/usb_transport.h"

namespace nFANTOM100 {
namespace usb {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kStringDescriptorLength = 255;
constexpr std::size_t kControlBufferLength = LIBUSB_CONTROL_SETUP_SIZE + kStringDescriptorLength;

// One brick asked one thing over its opened device, within the identity's deadline: its serial
// string (two control transfers, the languages and then the string; no interface is claimed), or
// its address (GET DEVICE INFO on the claimed interface, its reply read again after a transfer's
// time-out until the deadline, never asked for twice).
class Question {
 public:
  enum class What { Serial, Address };

  // Opens the device and starts asking. Returns null when that failed.
  static std::unique_ptr<Question> ask(What what, std::shared_ptr<UsbContext> context, libusb_device* device) {
    std::unique_ptr<Question> question(new Question(what, std::move(context), device));
    return question->start() ? std::move(question) : nullptr;
  }

  ~Question() {
    if (inFlight_) cancelAndWait(context_->get(), transfer_.get(), done_);
    if (claimed_ && handle_) libusb_release_interface(handle_.get(), kBrickInterface);
    libusb_unref_device(device_);
  }
  Question(const Question&) = delete;
  Question& operator=(const Question&) = delete;

  What what() const { return what_; }
  libusb_device* device() const { return device_; }
  const std::shared_ptr<UsbContext>& context() const { return context_; }
  // When step() next has something to do without a transfer finishing: the deadline, or the end
  // of the pause after a stray reply.
  Clock::time_point wakeAt() const { return pausing_ ? std::min(readAgainAt_, deadline_) : deadline_; }

  // Takes in a finished transfer, without blocking. Returns true once the question is over:
  // answer() then holds what the brick said, or nothing.
  bool step() {
    if (over_) return true;
    if (pausing_) {
      if (Clock::now() < readAgainAt_) return false;
      pausing_ = false;
      return !submitReplyRead() && end();
    }
    if (!done_) {
      if (Clock::now() >= deadline_ && !cancelled_) {
        libusb_cancel_transfer(transfer_.get());
        cancelled_ = true;
      }
      return false;
    }
    inFlight_ = false;
    const libusb_transfer& finished = *transfer_;
    const bool completed = finished.status == LIBUSB_TRANSFER_COMPLETED;
    switch (stage_) {
      case Stage::Languages:
        if (completed && finished.actual_length >= 4) {
          const std::uint8_t* languages = libusb_control_transfer_get_data(transfer_.get());
          return !submitStringRead(serialStringIndex(device_), languages[2] | (languages[3] << 8), Stage::Serial) &&
                 end();
        }
        return end();
      case Stage::Serial:
        if (completed && finished.actual_length >= 2) {
          answer_ = stringFromDescriptor(libusb_control_transfer_get_data(transfer_.get()),
                                         static_cast<std::size_t>(finished.actual_length));
        }
        return end();
      case Stage::Request:
        return !(completed && submitReplyRead()) && end();
      case Stage::Reply:
        if (completed) {
          const std::size_t length = static_cast<std::size_t>(finished.actual_length);
          if (std::optional<DeviceInfo> info = deviceInfoFromReply(buffer_.data(), length)) {
            answer_ = info->address;
            return end();
          }
          if (isReplyTo(buffer_.data(), length, kOpcodeGetDeviceInfo)) return end();  // the brick refused it
          // A late reply to some earlier command, or a stray: not this one's, read on after a pause.
          if (cancelled_) return end();
          pausing_ = true;
          readAgainAt_ = Clock::now() + kStrayReadPause;
          return false;
        }
        // A read's own time-out before the deadline: read again.
        if (finished.status == LIBUSB_TRANSFER_TIMED_OUT && !cancelled_ && submitReplyRead()) return false;
        return end();
    }
    return end();
  }

  const std::optional<std::string>& answer() const { return answer_; }

  // The opened device, its interface claimed, for the brick the answer showed it to be.
  bool claim(DeviceHandle& handle, BulkEndpoints& endpoints) {
    if (!handle_ || inFlight_) return false;
    // A brick asked only for its serial is claimed now, to be driven.
    if (!claimed_ && (!findBulkEndpoints(device_, endpoints_, ignored_) ||
                      libusb_claim_interface(handle_.get(), kBrickInterface) < 0)) {
      return false;
    }
    claimed_ = false;  // released by the brick from now on
    handle = std::move(handle_);
    endpoints = endpoints_;
    return true;
  }

 private:
  enum class Stage { Languages, Serial, Request, Reply };

  Question(What what, std::shared_ptr<UsbContext> context, libusb_device* device)
      : what_(what), context_(std::move(context)), device_(libusb_ref_device(device)),
        transfer_(libusb_alloc_transfer(0)), deadline_(Clock::now() + kIdentityReadTimeout) {}

  bool start() {
    if (!transfer_) return false;
    tStatus ignored;
    if (what_ == What::Address) {
      if (openAndClaim(device_, handle_, endpoints_, ignored) < 0) return false;
      claimed_ = true;
      buffer_ = {kCommandTypeSystemReplyWanted, kOpcodeGetDeviceInfo};
      libusb_fill_bulk_transfer(transfer_.get(), handle_.get(), endpoints_.out, buffer_.data(),
                                static_cast<int>(buffer_.size()), onDone, this, kTransferTimeoutMs);
      stage_ = Stage::Request;
      return submit();
    }
    // A control transfer to the device itself claims no interface.
    libusb_device_handle* opened = nullptr;
    if (libusb_open(device_, &opened) < 0) return false;
    handle_.reset(opened);
    return submitStringRead(0, 0, Stage::Languages);
  }

  bool submitStringRead(std::uint8_t index, std::uint16_t language, Stage stage) {
    if (timeoutLeft() == 0) return false;
    buffer_.assign(kControlBufferLength, 0);
    libusb_fill_control_setup(buffer_.data(), LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                              static_cast<std::uint16_t>((LIBUSB_DT_STRING << 8) | index), language,
                              kStringDescriptorLength);
    libusb_fill_control_transfer(transfer_.get(), handle_.get(), buffer_.data(), onDone, this, timeoutLeft());
    stage_ = stage;
    return submit();
  }

  bool submitReplyRead() {
    if (timeoutLeft() == 0) return false;
    buffer_.assign(kMaxTelegramLength, 0);
    libusb_fill_bulk_transfer(transfer_.get(), handle_.get(), endpoints_.in, buffer_.data(),
                              static_cast<int>(buffer_.size()), onDone, this, timeoutLeft());
    stage_ = Stage::Reply;
    return submit();
  }

  // A transfer's own time-out, ending at the deadline; 0 once it has passed.
  unsigned timeoutLeft() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<unsigned>(std::min<long long>(left, kTransferTimeoutMs));
  }

  bool submit() {
    done_ = 0;
    inFlight_ = libusb_submit_transfer(transfer_.get()) == 0;
    return inFlight_;
  }

  // Over; the look decides at once and drops the question, which releases the claim, unless the
  // answer showed the lost brick and claim() handed it over.
  bool end() {
    over_ = true;
    return true;
  }

  static void LIBUSB_CALL onDone(libusb_transfer* transfer) { static_cast<Question*>(transfer->user_data)->done_ = 1; }

  What what_;
  std::shared_ptr<UsbContext> context_;  // first: the handle and the transfer go before it
  libusb_device* device_;
  DeviceHandle handle_;
  BulkEndpoints endpoints_;
  Transfer transfer_;
  std::vector<std::uint8_t> buffer_;
  Clock::time_point deadline_;
  std::optional<std::string> answer_;
  Stage stage_ = Stage::Languages;
  bool claimed_ = false;
  bool inFlight_ = false;
  bool cancelled_ = false;
  bool over_ = false;
  bool pausing_ = false;  // after a stray reply, until readAgainAt_
  Clock::time_point readAgainAt_;
  int done_ = 0;
  tStatus ignored_;
};

class UsbLook : public iNXTLook {
 public:
  UsbLook(tBrickIdentity lost, std::set<DeviceKey> presentWhenLastWorking)
      : lost_(std::move(lost)), presentWhenLastWorking_(std::move(presentWhenLastWorking)) {}
  ~UsbLook() override {
    questions_.clear();
    if (found_ != nullptr) iNXT::destroyNXT(found_);
  }
  UsbLook(const UsbLook&) = delete;
  UsbLook& operator=(const UsbLook&) = delete;

  // Waits for nothing, so any patience is enough.
  void lookAgain(std::chrono::milliseconds, tStatus& status) override {
    if (found_ != nullptr || lost_.strength() == tBrickIdentity::tStrength::Unknown) return;
    // A session of its own each time: its enumeration sees the bus as it is now.
    std::shared_ptr<UsbContext> context = UsbContext::create(status);
    if (!context) return;
    libusb_device** devices = nullptr;
    const ssize_t count = libusb_get_device_list(context->get(), &devices);
    if (count < 0) {
      setUsbError(status, "list devices", static_cast<int>(count));
      return;
    }
    for (ssize_t i = 0; i < count && found_ == nullptr; ++i) {
      if (isBrick(devices[i]) && !beingAsked(keyOf(devices[i]))) lookAt(context, devices[i]);
    }
    libusb_free_device_list(devices, 1);
    status.setSuccess();
  }

  void getPollDescriptors(common::WaitList& descriptors, int& timeoutMs) override {
    for (libusb_context* context : contexts()) addPollDescriptors(context, descriptors, timeoutMs);
    for (const std::unique_ptr<Question>& question : questions_) {
      common::pollUntilAtLatest(timeoutMs, question->wakeAt());
    }
  }

  iNXT* takeFound(bool& sure, tStatus& status) override {
    timeval now = {0, 0};
    for (libusb_context* context : contexts()) libusb_handle_events_timeout_completed(context, &now, nullptr);
    for (auto it = questions_.begin(); it != questions_.end() && found_ == nullptr;) {
      if (!(*it)->step()) {
        ++it;
        continue;
      }
      std::unique_ptr<Question> over = std::move(*it);
      it = questions_.erase(it);
      answered(*over);
    }
    if (found_ != nullptr) questions_.clear();  // the lost brick is back: nobody else is asked on
    sure = foundSure_;
    if (found_ != nullptr) status.setSuccess();
    return std::exchange(found_, nullptr);
  }

  bool settled() const override { return questions_.empty(); }

 private:
  bool beingAsked(const DeviceKey& key) const {
    return std::any_of(questions_.begin(), questions_.end(),
                       [&](const std::unique_ptr<Question>& q) { return keyOf(q->device()) == key; });
  }

  // Every session a question still uses, once each.
  std::vector<libusb_context*> contexts() const {
    std::vector<libusb_context*> all;
    for (const std::unique_ptr<Question>& question : questions_) {
      libusb_context* context = question->context()->get();
      if (std::find(all.begin(), all.end(), context) == all.end()) all.push_back(context);
    }
    return all;
  }

  void lookAt(const std::shared_ptr<UsbContext>& context, libusb_device* device) {
    const DeviceKey key = keyOf(device);
    tUsbIdentityReads reads;
    reads.portPath = portPath(device);
    // Where the socket is all the lost brick is known by, a brick in another socket is not it.
    if (lost_.kind() == tBrickIdentity::tKind::UsbPort && reads.portPath != lost_.value()) return;
    if (serialStringIndex(device) != 0) {
      reads.serial = sysfsSerial(device);
      if (!reads.serial) {
        auto read = serialsRead_.find(key);
        if (read == serialsRead_.end()) return startAsking(Question::What::Serial, context, device);
        reads.serial = read->second;
      }
    } else if (lost_.kind() == tBrickIdentity::tKind::UsbReportedAddress) {
      return startAsking(Question::What::Address, context, device);
    }
    decide(identifyUsbBrick(reads), context, device, nullptr);
  }

  // Once per plug-in, and never a brick that was there while the lost one still worked.
  void startAsking(Question::What what, const std::shared_ptr<UsbContext>& context, libusb_device* device) {
    const DeviceKey key = keyOf(device);
    if (what == Question::What::Address && presentWhenLastWorking_.count(key) != 0) return;
    if (!asked_.insert(key).second) return;
    if (std::unique_ptr<Question> question = Question::ask(what, context, device)) {
      questions_.push_back(std::move(question));
    } else if (what == Question::What::Serial) {
      serialsRead_[key] = std::nullopt;  // it cannot be opened: its serial stays unknown
    }
  }

  void answered(Question& question) {
    libusb_device* device = question.device();
    tUsbIdentityReads reads;
    reads.portPath = portPath(device);
    if (question.what() == Question::What::Serial) {
      serialsRead_[keyOf(device)] = question.answer();
      reads.serial = question.answer();
    } else {
      reads.reportedAddress = question.answer();
    }
    decide(identifyUsbBrick(reads), question.context(), device, &question);
  }

  // Takes the brick when the lost one is recognised in it; a brick only in the same socket once.
  void decide(const tBrickIdentity& identity, const std::shared_ptr<UsbContext>& context, libusb_device* device,
              Question* opened) {
    const tBrickIdentity::tRecognition recognition = lost_.recognise(identity);
    if (recognition == tBrickIdentity::tRecognition::Other) return;
    const DeviceKey key = keyOf(device);
    if (recognition == tBrickIdentity::tRecognition::SameSocket &&
        (presentWhenLastWorking_.count(key) != 0 || !triedInSameSocket_.insert(key).second)) {
      return;
    }
    DeviceHandle handle;
    BulkEndpoints endpoints;
    tStatus ignored;
    const bool claimed = opened != nullptr ? opened->claim(handle, endpoints)
                                           : openAndClaim(device, handle, endpoints, ignored) == 0;
    if (!claimed) return;  // another program holds it, or it cannot be opened: not this time
    found_ = makeUsbBrick(context, std::move(handle), endpoints, identity);
    foundSure_ = recognition == tBrickIdentity::tRecognition::Same;
  }

  tBrickIdentity lost_;
  std::set<DeviceKey> presentWhenLastWorking_;
  std::set<DeviceKey> asked_;  // once per plug-in: a re-plug gives the device a new number
  std::set<DeviceKey> triedInSameSocket_;
  std::map<DeviceKey, std::optional<std::string>> serialsRead_;  // over the opened device
  std::vector<std::unique_ptr<Question>> questions_;
  iNXT* found_ = nullptr;
  bool foundSure_ = false;
};

}  // namespace

iNXTLook* makeUsbLook(tBrickIdentity lost, std::set<DeviceKey> presentWhenLastWorking) {
  return new UsbLook(std::move(lost), std::move(presentWhenLastWorking));
}

iNXT* lookUntilSettled(iNXTLook& look, tStatus& status) {
  look.lookAgain(kIdentityReadTimeout, status);
  std::vector<pollfd> watched;
  for (;;) {
    bool sure = false;
    if (iNXT* found = look.takeFound(sure, status)) return found;
    if (look.settled()) return nullptr;
    watched.clear();
    int timeoutMs = -1;
    look.getPollDescriptors(watched, timeoutMs);
    poll(watched.data(), watched.size(), timeoutMs);
  }
}

}  // namespace usb
}  // namespace nFANTOM100
