// A device library that records every call in order and can be told to fail.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "nxt_link/device_library_seam.h"

namespace fakes {

struct RecordedSend {
  bool waited;  // the blocking send, not the one that is started and finished
  bool requireResponse;
  std::vector<std::uint8_t> command;
  std::uint32_t commandLength;
  bool hasResponseBuffer;
  std::uint32_t responseBufferSize;
  std::size_t mark = 0;    // CallLog::mark when the send started
  bool cancelled = false;  // finished as cancelled
};

// Shared by the fake library and the brick it hands out.
struct CallLog {
  std::vector<std::string> calls;
  std::vector<RecordedSend> sends;
  std::set<std::size_t> failingSends;  // zero-based send numbers that leave a fatal status
  std::int32_t failingCode = nFANTOM100::kStatusCommunicationFailed;
  // How many finish calls a started send takes to finish (0: the first one finishes it).
  std::size_t finishCalls = 0;
  std::size_t cancels = 0;
  bool sendInFlight = false;
  // Reconnects after replies out of step, with the time each was given; the outcome of the next.
  std::vector<std::chrono::milliseconds> reconnects;
  std::int32_t reconnectCode = nFANTOM100::kStatusSuccess;
  // The brick looked for after a loss turns up at this attempt (zero-based); never by default.
  std::size_t backAtAttempt = static_cast<std::size_t>(-1);
  std::size_t lookups = 0;
  std::size_t mark = 0;  // set by the test, copied into each send it starts
  // The look, counted from 1 over the run, that finds the lost brick back; 0: none does.
  std::size_t backAtLook = 0;
  bool backOnlyInTheSameSocket = false;  // the brick found is not known for sure
  std::vector<std::chrono::milliseconds> lookPatience;  // what each look was allowed to wait
};

// A look for a lost brick that finds it only at the log's backAtLook, the same brick for sure;
// every look is noted in the call log.
class FakeLook : public nFANTOM100::iNXTLook {
 public:
  explicit FakeLook(CallLog& log) : log_(log) {}
  ~FakeLook() override = default;
  void lookAgain(std::chrono::milliseconds patience, nFANTOM100::tStatus& status) override {
    log_.calls.push_back("lookAgain");
    log_.lookPatience.push_back(patience);
    found_ = log_.lookPatience.size() == log_.backAtLook;
    if (found_) {
      status.setSuccess();
    } else {
      status.set(nFANTOM100::kStatusNoBrickFound, "fake: not back");
    }
  }
  void getPollDescriptors(std::vector<pollfd>&, int&) override {}
  nFANTOM100::iNXT* takeFound(bool& sure, nFANTOM100::tStatus& status) override;
  bool settled() const override { return true; }

 private:
  CallLog& log_;
  bool found_ = false;
};

class RecordingBrick : public nFANTOM100::iNXT {
 public:
  explicit RecordingBrick(CallLog& log) : log_(log) {}
  ~RecordingBrick() override = default;

  std::uint32_t sendDirectCommand(bool requireResponse, const std::uint8_t* commandBuffer,
                                  std::uint32_t commandBufferSize, std::uint8_t* responseBuffer,
                                  std::uint32_t responseBufferSize, nFANTOM100::tStatus& status) override {
    const std::size_t number = log_.sends.size();
    log_.calls.push_back("sendDirectCommand");
    log_.sends.push_back({true, requireResponse,
                          std::vector<std::uint8_t>(commandBuffer, commandBuffer + commandBufferSize),
                          commandBufferSize, responseBuffer != nullptr, responseBufferSize});
    setOutcome(number, status);
    return 0;
  }

  std::uint32_t sendSystemCommand(bool requireResponse, const std::uint8_t* commandBuffer,
                                  std::uint32_t commandBufferSize, std::uint8_t* responseBuffer,
                                  std::uint32_t responseBufferSize, nFANTOM100::tStatus& status) override {
    return sendDirectCommand(requireResponse, commandBuffer, commandBufferSize, responseBuffer, responseBufferSize,
                             status);
  }

  std::string getIdentity() const override { return "fake:brick"; }
  nFANTOM100::iNXTLook* createLook(nFANTOM100::tStatus& status) const override {
    log_.calls.push_back("createLook");
    status.setSuccess();
    return new FakeLook(log_);
  }
  bool checkConnection(nFANTOM100::tStatus&) override { return true; }

  // The new connection is in flight, as a command is, and finishes at the next call.
  void reconnect(std::chrono::milliseconds atMost, nFANTOM100::tStatus& status) override {
    log_.calls.push_back("reconnect");
    log_.reconnects.push_back(atMost);
    reconnecting_ = true;
    status.setSuccess();
  }

  void startDirectCommand(bool requireResponse, const std::uint8_t* commandBuffer, std::uint32_t commandBufferSize,
                          nFANTOM100::tStatus& status) override {
    log_.calls.push_back("startDirectCommand");
    inFlight_ = log_.sends.size();
    log_.sends.push_back({false, requireResponse,
                          std::vector<std::uint8_t>(commandBuffer, commandBuffer + commandBufferSize),
                          commandBufferSize, false, 0, log_.mark});
    log_.sendInFlight = true;
    finishCallsLeft_ = log_.finishCalls;
    cancelled_ = false;
    status.setSuccess();
  }

  // Finishing is counted in calls, not time: the caller never needs to wait.
  void getPollDescriptors(std::vector<pollfd>&, int& timeoutMs) override {
    if (inFlight_ != kNone || reconnecting_) timeoutMs = 0;
  }

  bool finishDirectCommand(nFANTOM100::tStatus& status) override {
    if (std::exchange(reconnecting_, false)) {
      if (log_.reconnectCode == nFANTOM100::kStatusSuccess) {
        status.setSuccess();
      } else {
        status.set(log_.reconnectCode, "fake: connect again failed");
      }
      return true;
    }
    if (inFlight_ == kNone) return false;
    if (!cancelled_ && finishCallsLeft_ > 0) {
      --finishCallsLeft_;
      return false;
    }
    if (cancelled_) {
      status.set(nFANTOM100::kStatusCancelled, "fake: cancelled");
      log_.sends[inFlight_].cancelled = true;
    } else {
      setOutcome(inFlight_, status);
    }
    inFlight_ = kNone;
    log_.sendInFlight = false;
    return true;
  }

  void cancelDirectCommand() override {
    if (inFlight_ == kNone) return;
    ++log_.cancels;
    cancelled_ = true;
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  void setOutcome(std::size_t number, nFANTOM100::tStatus& status) const {
    if (log_.failingSends.count(number)) {
      status.set(log_.failingCode, "fake: send " + std::to_string(number) + " failed");
    } else {
      status.setSuccess();
    }
  }

  CallLog& log_;
  std::size_t inFlight_ = kNone;
  std::size_t finishCallsLeft_ = 0;
  bool cancelled_ = false;
  bool reconnecting_ = false;
};

inline nFANTOM100::iNXT* FakeLook::takeFound(bool& sure, nFANTOM100::tStatus& status) {
  if (!std::exchange(found_, false)) return nullptr;
  log_.calls.push_back("found");
  sure = !log_.backOnlyInTheSameSocket;
  status.setSuccess();
  return new RecordingBrick(log_);
}

// Keeps the library's contract: the open returns a brick exactly when the status is not fatal.
class FakeIterator : public nFANTOM100::iNXTIterator {
 public:
  FakeIterator(CallLog& log, std::int32_t openCode) : log_(log), openCode_(openCode) {}
  ~FakeIterator() override = default;

  nFANTOM100::iNXT* getNXT(nFANTOM100::tStatus& status) override {
    log_.calls.push_back("getNXT");
    if (openCode_ != nFANTOM100::kStatusSuccess) {
      status.set(openCode_, "fake: open failed");
      return nullptr;
    }
    status.setSuccess();
    return new RecordingBrick(log_);
  }

 private:
  CallLog& log_;
  std::int32_t openCode_;
};

class RecordingDeviceLibrary : public nxt_link::DeviceLibrary {
 public:
  CallLog log;
  std::int32_t searchCode = nFANTOM100::kStatusSuccess;
  std::int32_t openCode = nFANTOM100::kStatusSuccess;

  nFANTOM100::iNXTIterator* createNXTIterator(unsigned short searchBluetooth, unsigned long timeoutSeconds,
                                              nFANTOM100::tStatus& status) override {
    log.calls.push_back("createNXTIterator(" + std::to_string(searchBluetooth) + ", " +
                        std::to_string(timeoutSeconds) + ")");
    if (searchCode != nFANTOM100::kStatusSuccess) {
      status.set(searchCode, "fake: nothing found");
      return nullptr;
    }
    return new FakeIterator(log, openCode);
  }
  std::vector<nFANTOM100::tBrickListing> listBricks(unsigned short, unsigned long, nFANTOM100::tStatus& status) override {
    log.calls.push_back("listBricks");
    status.setSuccess();
    return {};
  }
  nFANTOM100::iNXTIterator* createNXTIteratorFor(const std::string& identity, nFANTOM100::tStatus& status) override {
    log.calls.push_back("createNXTIteratorFor(" + identity + ")");
    if (log.lookups++ == log.backAtAttempt) {
      status.setSuccess();
      return new FakeIterator(log, nFANTOM100::kStatusSuccess);
    }
    status.set(nFANTOM100::kStatusNoBrickFound, "fake: not back");
    return nullptr;
  }
  void destroyNXTIterator(nFANTOM100::iNXTIterator* iterator) override {
    log.calls.push_back("destroyNXTIterator");
    delete static_cast<FakeIterator*>(iterator);
  }
  void destroyNXT(nFANTOM100::iNXT* nxt) override {
    log.calls.push_back("destroyNXT");
    delete static_cast<RecordingBrick*>(nxt);
  }
  void destroyNXTLook(nFANTOM100::iNXTLook* look) override { delete static_cast<FakeLook*>(look); }
};

}  // namespace fakes
