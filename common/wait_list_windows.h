// The wait list on Windows: handles (events, a console's input, a timer), waited on with
// WaitForMultipleObjects. A stream is waited on through the event that its transfer or its wait
// for arriving bytes sets, whatever it is waited on for.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace common {

struct WaitList {
  std::vector<HANDLE> handles;

  void add(HANDLE handle) {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) handles.push_back(handle);
  }
  void clear() { handles.clear(); }
  bool empty() const { return handles.empty(); }
};

constexpr short kWaitReadable = 1;
constexpr short kWaitWritable = 4;

// Waits until one of `waits` is signalled or `timeoutMs` passed (-1: no limit); with nothing to
// wait on, only the time passes. Returns false, with the cause in `error`, when the wait itself
// failed.
bool waitForAny(WaitList& waits, int timeoutMs, std::string& error);

}  // namespace common
