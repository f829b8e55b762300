// The program's link to one brick: search, open, send drive states, close.
#pragma once

#include <memory>

#include "nxt_link/drive_state.h"
#include "nxt_link/link_failure.h"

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

  // Sends the drive state as two frames, port A first; the second goes out even when the first
  // failed. Returns the first failure.
  LinkResult send(DriveState state);

  // Releases the brick.
  void close();

 private:
  struct Handles;
  std::unique_ptr<Handles> handles_;
};

}  // namespace nxt_link
