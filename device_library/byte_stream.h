// The edge a stream brick reads and writes: a byte stream to a brick (an RFCOMM socket, a serial
// port), and how it is opened again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/wait_list.h"
#include "device_library/status.h"

namespace nFANTOM100 {

class iNXTLook;

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // "bluetooth" or "serial", put in front of every cause; and what the brick is reached by (its
  // address, the port's path), named in the causes.
  virtual std::string transport() const = 0;
  virtual std::string name() const = 0;

  // What to poll for `events` (POLLIN, POLLOUT) on the stream.
  virtual void addPollDescriptor(common::WaitList& descriptors, short events) const = 0;

  // Waits until poll reports something on `descriptors` or `timeoutMs` passed (-1: no limit).
  // Returns false with the cause in status when the wait itself failed.
  virtual bool wait(common::WaitList& descriptors, int timeoutMs, tStatus& status) const = 0;

  // Writes what the stream takes now, without waiting. Returns the number of bytes taken (0 when
  // none fit now), or -1 with the cause in status.
  virtual long writeSome(const std::uint8_t* data, std::size_t length, tStatus& status) = 0;

  // Reads what the stream holds now, up to `length`, without waiting. Returns the number of bytes
  // read (0 when there are none now), or -1 once the stream has ended, with kStatusBrickGone and
  // the cause in status.
  virtual long readSome(std::uint8_t* data, std::size_t length, tStatus& status) = 0;

  // Closes the stream and starts opening it again, given at most `timeout`, without waiting; a
  // fatal status means it did not start. While it is under way, reopenPollDescriptors says what to
  // poll, and finishReopen returns true once it has ended, with its outcome in status.
  virtual void startReopen(std::chrono::milliseconds timeout, tStatus& status) = 0;
  virtual bool reopening() const = 0;
  virtual void reopenPollDescriptors(common::WaitList& descriptors, int& timeoutMs) const = 0;
  virtual bool finishReopen(tStatus& status) = 0;

  // A look for the brick behind this stream once it is lost; `identity` is the brick's, as
  // iNXT::getIdentity gives it.
  virtual iNXTLook* createLook(const std::string& identity, tStatus& status) const = 0;
};

}  // namespace nFANTOM100
