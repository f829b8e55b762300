// The wait list on Linux: descriptors, waited on with poll.
#pragma once

#include <errno.h>
#include <poll.h>

#include <string>
#include <vector>

namespace common {

using WaitList = std::vector<pollfd>;

// What a stream is waited on for.
constexpr short kWaitReadable = POLLIN;
constexpr short kWaitWritable = POLLOUT;

// Waits until poll reports something on `waits` or `timeoutMs` passed (-1: no limit). A signal
// that cuts the wait short is no failure: its handler's work is looked at next. Returns false,
// with the cause in `error`, when the wait itself failed.
inline bool waitForAny(WaitList& waits, int timeoutMs, std::string& error) {
  if (poll(waits.data(), waits.size(), timeoutMs) >= 0 || errno == EINTR) return true;
  error = "poll failed";
  return false;
}

}  // namespace common
