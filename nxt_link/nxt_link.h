// The program's link to one brick: search, open, send drive states, close.
#pragma once

#include <poll.h>

#include <memory>
#include <vector>

#include "nxt_link/drive_state.h"
#include "nxt_link/link_failure.h"
#include "nxt_link/pair_schedule.h"

namespace nxt_link {

class DeviceLibrary;

class NxtLink {
 public:
  explicit NxtLink(DeviceLibrary& library);
  ~NxtLink();  // releases whatever is still held
  NxtLink(const NxtLink&) = delete;
  NxtLink& operator=(const NxtLink&) = delete;

  // Searches USB, then Bluetooth, for a brick.
  LinkResult search();

  // Opens the brick the search found and releases the search either way.
  LinkResult open();

  // The drive state goes out as two frames, port A first; the second goes out even when the first
  // failed. Frames never wait behind frames: a state asked for while a pair is on its way waits,
  // and a newer one replaces it.
  void drive(DriveState state);

  // Both motors to 0, as soon as the frame on its way is done or cancelled, ahead of every state
  // asked for before.
  void stop();

  // What to poll while a frame is on its way, and the longest wait poll may use (-1: none).
  void addPollDescriptors(std::vector<pollfd>& descriptors, int& timeoutMs);

  // Handles what poll reported: the frames that finished. May block while the brick's endpoint
  // is cleared after a halt. Returns the pairs that finished.
  std::vector<PairOutcome> finishFrames();

  // Starts the frame that is due, if any. Returns the pairs that finished in doing so.
  std::vector<PairOutcome> startFrames();

  // Nothing on its way and nothing waiting.
  bool idle() const;

  // Releases the brick.
  void close();

 private:
  struct Handles;
  std::unique_ptr<Handles> handles_;
};

}  // namespace nxt_link
