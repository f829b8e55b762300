// Whole reads and writes on a stream socket, each within a deadline, and the wait on a stream.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/wait_list.h"
#include "device_library/status.h"

namespace nFANTOM100 {

using Deadline = std::chrono::steady_clock::time_point;

// The status for a socket error: the code it means for a brick, strerror as the text.
void setSocketError(tStatus& status, int errorNumber);

// Waits until fd is ready for the poll `events` (errors and hang-ups then show in the read or
// write that follows). Returns false with kStatusTimedOut when the deadline passed first.
bool waitUntilReady(int fd, short events, Deadline deadline, tStatus& status);

// Waits with poll until something is reported on `descriptors` or `timeoutMs` passed (-1: no
// limit); an interrupted wait counts as one that ended. Returns false, with the cause after
// "TRANSPORT: wait for NAME" in status, when poll failed.
bool waitForEvents(common::WaitList& descriptors, int timeoutMs, const std::string& what, tStatus& status);

// Writes all `length` bytes, carrying on after short writes. Returns false with the cause in
// status (kStatusBrickGone when the peer is gone).
bool writeWhole(int fd, const std::uint8_t* data, std::size_t length, Deadline deadline, tStatus& status);

// Reads exactly `length` bytes. Returns false with the cause in status (kStatusBrickGone when the
// peer closed the stream).
bool readWhole(int fd, std::uint8_t* data, std::size_t length, Deadline deadline, tStatus& status);

}  // namespace nFANTOM100
