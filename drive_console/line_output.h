// Lines to one output descriptor that never block the caller: what the output cannot take now
// waits in a bounded queue, and what overflows it is counted as lost.
#pragma once

#include <poll.h>

#include <cstddef>
#include <deque>
#include <string>

#include "common/unique_fd.h"

namespace drive_console {

class LineOutput {
 public:
  // Takes the descriptor as inherited and never changes its flags. A terminal is opened again by
  // its name, with O_NONBLOCK on that new file description only.
  explicit LineOutput(int fd);
  LineOutput(const LineOutput&) = delete;
  LineOutput& operator=(const LineOutput&) = delete;

  // Queues the line and writes what the output takes now.
  void write(std::string line);
  // Writes what waiting lines the output takes now.
  void flush();

  bool waiting() const { return !queue_.empty(); }
  std::size_t waitingLines() const { return queue_.size(); }
  // What to poll for room while lines wait.
  pollfd pollDescriptor() const { return {writeFd(), POLLOUT, 0}; }
  // Lines dropped so far: the queue was full, or the output is gone.
  std::size_t lost() const { return lost_; }
  // What held up or refused the lines lost and those still waiting, in a few words ("the pipe was
  // closed by its reader"); empty when there are none.
  std::string lossCause() const;

 private:
  enum class Kind { OwnNonBlocking, Socket, PipeOrFifo, Terminal, Plain };

  int writeFd() const { return ownFd_.valid() ? ownFd_.get() : fd_; }
  // Writes some of the first waiting line without blocking. Returns false when nothing more goes now.
  bool writeSome();

  int fd_;
  common::UniqueFd ownFd_;
  Kind kind_ = Kind::Plain;
  std::deque<std::string> queue_;
  std::size_t written_ = 0;  // of the first waiting line
  std::size_t lost_ = 0;
  int writeError_ = 0;  // the first errno that dropped a line
};

// A write error that drops lines, in a few words with the system's own text: "the disk is full:
// No space left on device".
std::string describeWriteError(int errorNumber);

}  // namespace drive_console
