// WaitForMultipleObjects over the key loop's handles.
#include "common/handle_wait.h"
#include "common/wait_list.h"

namespace common {

std::optional<std::size_t> waitForHandles(const std::vector<HANDLE>& handles, int timeoutMs, std::string& error) {
  error.clear();
  if (handles.empty() || handles.size() > MAXIMUM_WAIT_OBJECTS) {
    error = "wait: " + std::to_string(handles.size()) + " handles";
    return std::nullopt;
  }
  const DWORD timeout = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
  const DWORD result =
      WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, timeout);
  if (result < WAIT_OBJECT_0 + handles.size()) return result - WAIT_OBJECT_0;
  // An abandoned mutex is signalled all the same: the key loop waits on none.
  if (result >= WAIT_ABANDONED_0 && result < WAIT_ABANDONED_0 + handles.size()) return result - WAIT_ABANDONED_0;
  if (result != WAIT_TIMEOUT) error = "wait: WaitForMultipleObjects failed, error " + std::to_string(GetLastError());
  return std::nullopt;
}

bool waitForAny(WaitList& waits, int timeoutMs, std::string& error) {
  if (waits.empty()) {
    if (timeoutMs < 0) {
      error = "wait: nothing to wait for, and no time-out";
      return false;
    }
    Sleep(static_cast<DWORD>(timeoutMs));
    return true;
  }
  waitForHandles(waits.handles, timeoutMs, error);
  return error.empty();
}

}  // namespace common
