// Where the key loop gets a gamepad's moves from: the seam between the console and the pad's
// device files.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/wait_list.h"
#include "gamepad/pad_state.h"

namespace gamepad {

struct PadRead {
  enum class Kind {
    Stick,   // the stick moved: `stick`
    Key,     // the D-pad or a button acts as `key`
    Gap,     // the device dropped events (SYN_DROPPED); `stick` is where it stands after the resync
    Gone,    // the pad went away; `text` says so
    Back,    // the same pad came back; `text` is its name, `stick` where it stands
    Notice,  // `text` is a line to show (another pad ignored, the pad back but not readable)
    Shoulder,  // the left shoulder button was pressed or let go: `shoulderHeld`
  };
  Kind kind = Kind::Stick;
  StickPosition stick;
  PadKey key = PadKey::Stop;
  std::string text;
  bool shoulderHeld = false;  // also for Gap and Back: whether it is held now
};

// What of the reads queued before a stop still comes after it: the pad's stop and its end, a left
// shoulder let go, the pad's going and coming and the notices; the stick's moves (which only move
// where it stands), the drive keys and a shoulder pressed before the stop do not.
inline bool staysAfterAStop(const PadRead& read) {
  const bool stopsOrEnds = read.kind == PadRead::Kind::Key && (read.key == PadKey::Stop || read.key == PadKey::End);
  const bool letGo = read.kind == PadRead::Kind::Shoulder && !read.shoulderHeld;
  const bool moves = read.kind == PadRead::Kind::Stick || read.kind == PadRead::Kind::Key ||
                     read.kind == PadRead::Kind::Gap || read.kind == PadRead::Kind::Shoulder;
  return !moves || stopsOrEnds || letGo;
}

class PadSource {
 public:
  virtual ~PadSource() = default;
  // What to poll for the next read, and the longest wait poll may use (-1: none): 0 while reads
  // are ready without a descriptor.
  virtual void addPollDescriptors(common::WaitList& descriptors, int& timeoutMs) = 0;
  // The read that is ready now, without blocking; nothing when none is.
  virtual std::optional<PadRead> readReady() = 0;
  // Where the stick stands now.
  virtual StickPosition stick() const = 0;
  // When the start line is printed: what the pad did before it is dropped, as typed keys are.
  virtual void discardQueued() {}
  // A stop was taken: every event queued so far is older than it. The stick's moves among them
  // only move where it stands (returned), the D-pad's and buttons' drive keys are dropped; its
  // stop and its end, the pad's going and coming and the notices still come, in their order.
  virtual StickPosition takeInQueued() { return stick(); }
};

}  // namespace gamepad
