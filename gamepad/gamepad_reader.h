// The gamepad the program drives with: found, opened and grabbed at the start, its events turned
// into moves, and the same pad taken back when it comes again after it went away.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gamepad/evdev_pad.h"
#include "gamepad/pad_listing.h"
#include "gamepad/pad_source.h"
#include "gamepad/udev_pads.h"

namespace gamepad {

class GamepadReader : public PadSource {
 public:
  // Finds the pad `which` names (a path, a link to the node, or a name; empty: the first pad),
  // opens and grabs it. Returns nothing, with the one line to show in `error`, when there is
  // none, several, or it cannot be opened.
  // With `needsShoulder` (--hold), a pad without a left shoulder button is refused too.
  static std::unique_ptr<GamepadReader> open(const std::string& which, std::int8_t power, std::string& error,
                                             bool needsShoulder = false);

  void addPollDescriptors(common::WaitList& descriptors, int& timeoutMs) override;
  std::optional<PadRead> readReady() override;
  StickPosition stick() const override { return state_ ? state_->stick() : StickPosition{}; }
  void discardQueued() override;
  StickPosition takeInQueued() override;

 private:
  GamepadReader(PadListing pad, std::unique_ptr<EvdevPad> device, std::int8_t power);

  void lose(const std::string& why);
  void onChange(const PadMonitor::Change& change);
  std::optional<PadRead> readEvents();

  PadListing pad_;
  std::unique_ptr<EvdevPad> device_;  // none while the pad is away
  std::int8_t power_;
  std::optional<PadState> state_;
  PadMonitor monitor_;
  std::deque<PadRead> ready_;
  std::vector<PadAction> actions_;
};

}  // namespace gamepad
