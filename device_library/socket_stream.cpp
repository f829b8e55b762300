// Deadline-bound whole reads and writes with poll.
#include "device_library/socket_stream.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

namespace nFANTOM100 {
namespace {

std::int32_t statusCodeForSocketError(int errorNumber) {
  switch (errorNumber) {
    case EACCES:
    case EPERM:
    case EBADE:  // wrong PIN
      return kStatusNotPaired;
    case EHOSTDOWN:
    case EHOSTUNREACH:
      return kStatusBrickUnreachable;
    case ETIMEDOUT:
      return kStatusTimedOut;
    case ECONNREFUSED:
      return kStatusConnectionRefused;
    case EBUSY:
      return kStatusBrickBusy;
    case EAFNOSUPPORT:
    case EPROTONOSUPPORT:
    case ESOCKTNOSUPPORT:
      return kStatusBluetoothUnsupported;
    case EPIPE:
    case ECONNRESET:
    case ECONNABORTED:  // the adapter went away
    case ENOTCONN:
    case ENODEV:
      return kStatusBrickGone;
    default:
      return kStatusCommunicationFailed;
  }
}

}  // namespace

void setSocketError(tStatus& status, int errorNumber) {
  status.set(statusCodeForSocketError(errorNumber), strerror(errorNumber), errorNumber);
}

bool waitUntilReady(int fd, short events, Deadline deadline, tStatus& status) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // Our own deadline, not the kernel's: no system error behind it.
      status.set(kStatusTimedOut, strerror(ETIMEDOUT));
      return false;
    }
    pollfd watched = {fd, events, 0};
    const int result = poll(&watched, 1, static_cast<int>(left.count()));
    if (result > 0) return true;
    if (result < 0 && errno != EINTR) {
      setSocketError(status, errno);
      return false;
    }
  }
}

bool waitForEvents(common::WaitList& descriptors, int timeoutMs, const std::string& what, tStatus& status) {
  if (poll(descriptors.data(), descriptors.size(), timeoutMs) >= 0 || errno == EINTR) return true;
  status.set(kStatusCommunicationFailed, strerror(errno), errno);
  status.addContext(what);
  return false;
}

bool writeWhole(int fd, const std::uint8_t* data, std::size_t length, Deadline deadline, tStatus& status) {
  std::size_t written = 0;
  while (written < length) {
    if (!waitUntilReady(fd, POLLOUT, deadline, status)) return false;
    // MSG_NOSIGNAL: a peer that went away is an error to report, not a SIGPIPE.
    const ssize_t count = send(fd, data + written, length - written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (count < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      setSocketError(status, errno);
      return false;
    }
    written += static_cast<std::size_t>(count);
  }
  status.setSuccess();
  return true;
}

bool readWhole(int fd, std::uint8_t* data, std::size_t length, Deadline deadline, tStatus& status) {
  std::size_t got = 0;
  while (got < length) {
    if (!waitUntilReady(fd, POLLIN, deadline, status)) return false;
    const ssize_t count = recv(fd, data + got, length - got, MSG_DONTWAIT);
    if (count == 0) {
      setSocketError(status, ECONNRESET);
      return false;
    }
    if (count < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      setSocketError(status, errno);
      return false;
    }
    got += static_cast<std::size_t>(count);
  }
  status.setSuccess();
  return true;
}

}  // namespace nFANTOM100
