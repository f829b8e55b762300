// Deadline-bound whole reads and writes with poll.
#include "device_library/socket_stream.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nFANTOM100 {

int waitUntilReady(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -ETIMEDOUT;
    pollfd watched = {fd, events, 0};
    const int result = poll(&watched, 1, static_cast<int>(left.count()));
    if (result > 0) return 0;
    if (result < 0 && errno != EINTR) return -errno;
  }
}

int writeWhole(int fd, const std::uint8_t* data, std::size_t length, std::chrono::steady_clock::time_point deadline) {
  std::size_t written = 0;
  while (written < length) {
    const int ready = waitUntilReady(fd, POLLOUT, deadline);
    if (ready < 0) return ready;
    // MSG_NOSIGNAL: a peer that went away is an error to report, not a SIGPIPE.
    const ssize_t count = send(fd, data + written, length - written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (count < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -errno;
    }
    written += static_cast<std::size_t>(count);
  }
  return 0;
}

int readWhole(int fd, std::uint8_t* data, std::size_t length, std::chrono::steady_clock::time_point deadline) {
  std::size_t got = 0;
  while (got < length) {
    const int ready = waitUntilReady(fd, POLLIN, deadline);
    if (ready < 0) return ready;
    const ssize_t count = recv(fd, data + got, length - got, MSG_DONTWAIT);
    if (count == 0) return -ECONNRESET;
    if (count < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -errno;
    }
    got += static_cast<std::size_t>(count);
  }
  return 0;
}

}  // namespace nFANTOM100
