// Whole reads and writes on a stream socket, each within a deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace nFANTOM100 {

// Waits until fd is ready for the poll `events`. Returns 0 (errors and hang-ups then show in the
// read or write that follows), or a negative errno (-ETIMEDOUT when the deadline passed first).
int waitUntilReady(int fd, short events, std::chrono::steady_clock::time_point deadline);

// Writes all `length` bytes, carrying on after short writes. Returns 0, or a negative errno
// (-ETIMEDOUT when the deadline passed first, -EPIPE when the peer is gone).
int writeWhole(int fd, const std::uint8_t* data, std::size_t length, std::chrono::steady_clock::time_point deadline);

// Reads exactly `length` bytes. Returns 0, or a negative errno (-ETIMEDOUT when the deadline
// passed first, -ECONNRESET when the peer closed the stream).
int readWhole(int fd, std::uint8_t* data, std::size_t length, std::chrono::steady_clock::time_point deadline);

}  // namespace nFANTOM100
