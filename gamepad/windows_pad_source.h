// The key loop's gamepad on Windows: an XInput controller polled every 10 ms, its states turned
// into the reads the Linux pad gives.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>

#include "gamepad/pad_source.h"
#include "gamepad/windows_xinput_pad.h"

namespace gamepad {

class WindowsPadSource : public PadSource {
 public:
  explicit WindowsPadSource(std::unique_ptr<WindowsXInputPad> pad) : pad_(std::move(pad)) {}

  void addPollDescriptors(common::WaitList& waits, int& timeoutMs) override;
  std::optional<PadRead> readReady() override;
  StickPosition stick() const override { return pad_->stick(); }
  void discardQueued() override;
  StickPosition takeInQueued() override;

 private:
  // Reads the controller when its poll is due, and queues what changed.
  void pollWhenDue();

  std::unique_ptr<WindowsXInputPad> pad_;
  std::deque<PadRead> ready_;
  std::chrono::steady_clock::time_point nextPoll_;
};

}  // namespace gamepad
