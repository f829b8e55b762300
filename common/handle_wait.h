// The wait of the key loop on Windows: handles and WaitForMultipleObjects, as poll over
// descriptors is on Linux.
#pragma once

#include <windows.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace common {

// Waits until one of `handles` (at most MAXIMUM_WAIT_OBJECTS) is signalled, or `timeoutMs` passed
// (-1: no limit). Returns the index of the first signalled one, or nothing on time-out or failure
// (with the cause in `error`, which stays empty on time-out).
std::optional<std::size_t> waitForHandles(const std::vector<HANDLE>& handles, int timeoutMs, std::string& error);

}  // namespace common
