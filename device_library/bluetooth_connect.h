// A connect to a brick's RFCOMM channel that never blocks: started, polled, finished.
#pragma once

#include <poll.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "common/wait_list.h"
#include "device_library/connect_timeouts.h"
#include "device_library/status.h"

namespace nFANTOM100 {

// Starts a connect to a brick's address that will be given `timeout`, without waiting for it.
// Returns the socket, which turns writable once the connect is done (SO_ERROR then says how it
// went), or an invalid one with the cause.
using BluetoothConnector =
    std::function<common::UniqueFd(const std::string& address, std::chrono::milliseconds timeout, tStatus& status)>;

// The real one: RFCOMM channel 1.
BluetoothConnector rfcommConnector();

// From now on connects start with `connect` instead: for tests, whose bricks sit on socket pairs.
void setBluetoothConnector(BluetoothConnector connect);

// One connect under way, for at most its time-out.
class PendingConnect {
 public:
  // Starts connecting. On failure it is not active, with the cause in status.
  void start(const std::string& address, std::chrono::milliseconds timeout, tStatus& status);
  bool active() const { return socket_.valid(); }
  // What to poll until it is done, and the longest wait poll may use.
  void getPollDescriptors(common::WaitList& descriptors, int& timeoutMs) const;
  // Without blocking: returns true once the connect has ended, with the connected socket in
  // `connected`, or with the cause in status (kStatusBrickUnreachable when nobody answered in time).
  bool finish(common::UniqueFd& connected, tStatus& status);
  // Blocks until the connect has ended. Returns the connected socket, or an invalid one and the cause.
  common::UniqueFd wait(tStatus& status);
  void cancel() { socket_.reset(); }

 private:
  common::UniqueFd socket_;
  std::string address_;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace nFANTOM100
