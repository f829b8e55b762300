// Non-blocking line writes that leave the inherited descriptor's flags alone.
#include "drive_console/line_output.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string.h>

#include <algorithm>

namespace drive_console {
namespace {

// Enough for every line a run prints while the output is held up for a while.
constexpr std::size_t kMaxWaitingLines = 64;

}  // namespace

LineOutput::LineOutput(int fd) : fd_(fd) {
  struct stat info {};
  if (fstat(fd, &info) < 0) return;
  if (isatty(fd)) {
    // O_NONBLOCK on the inherited descriptor would change a file description the shell shares.
    if (const char* name = ttyname(fd)) ownFd_.reset(open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    kind_ = ownFd_.valid() ? Kind::OwnNonBlocking : Kind::Terminal;
  } else if (S_ISSOCK(info.st_mode)) {
    kind_ = Kind::Socket;
  } else if (S_ISFIFO(info.st_mode)) {
    kind_ = Kind::PipeOrFifo;
  }
}

void LineOutput::write(std::string line) {
  if (queue_.size() >= kMaxWaitingLines) {
    ++lost_;
    return;
  }
  queue_.push_back(std::move(line));
  flush();
}

void LineOutput::flush() {
  while (!queue_.empty() && writeSome()) {
  }
}

bool LineOutput::writeSome() {
  const std::string& line = queue_.front();
  const char* data = line.data() + written_;
  std::size_t length = line.size() - written_;
  ssize_t count = -1;
  switch (kind_) {
    case Kind::OwnNonBlocking:
      count = ::write(ownFd_.get(), data, length);
      break;
    case Kind::Socket:
      count = send(fd_, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
      break;
    case Kind::PipeOrFifo:
    case Kind::Terminal: {
      // Room reported by poll takes a write of at most PIPE_BUF bytes on a pipe without waiting.
      pollfd room = {fd_, POLLOUT, 0};
      const bool ready = poll(&room, 1, 0) > 0;
      if (ready && (room.revents & POLLOUT) != 0) {
        count = ::write(fd_, data, std::min<std::size_t>(length, PIPE_BUF));
      } else if (ready && (room.revents & (POLLERR | POLLHUP)) != 0) {
        errno = EPIPE;  // nobody will read it
      } else {
        return false;
      }
      break;
    }
    case Kind::Plain:
      count = ::write(fd_, data, length);
      break;
  }
  if (count < 0) {
    if (errno == EAGAIN || errno == EINTR) return false;
    // The output is gone (a closed pipe, a hung-up terminal) or refuses it (a full disk): the line
    // cannot be written.
    if (writeError_ == 0) writeError_ = errno;
    ++lost_;
    queue_.pop_front();
    written_ = 0;
    return true;
  }
  written_ += static_cast<std::size_t>(count);
  if (written_ < line.size()) return count > 0;
  queue_.pop_front();
  written_ = 0;
  return true;
}

std::string LineOutput::lossCause() const {
  if (lost_ == 0 && queue_.empty()) return {};
  if (writeError_ != 0) return describeWriteError(writeError_);
  // Nothing refused them: the reader did not take them in time.
  switch (kind_) {
    case Kind::OwnNonBlocking:
    case Kind::Terminal:
      return "the terminal did not take them in time: its output was held up, as by Scroll Lock";
    case Kind::PipeOrFifo:
    case Kind::Socket:
      return "nobody read the pipe in time";
    case Kind::Plain:
      break;
  }
  return "the output did not take them in time";
}

std::string describeWriteError(int errorNumber) {
  const std::string text = std::string(": ") + strerror(errorNumber);
  switch (errorNumber) {
    case EPIPE:
    case ECONNRESET:
      return "the pipe was closed by its reader" + text;
    case ENOSPC:
    case EDQUOT:
      return "the disk is full" + text;
    case EIO:
      return "the terminal or the device is gone" + text;
    case EFBIG:
      return "the file is too large" + text;
    default:
      return "the output refused them" + text;
  }
}

}  // namespace drive_console
