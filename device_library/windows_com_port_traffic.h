// A COM port's bytes carried by threads of their own, so that whoever drives the brick only waits
// on events: a reader that keeps what arrives, a writer that sends what is queued. And the open of
// a port on a thread of its own, since Windows connects a Bluetooth port at its open.
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "device_library/com_port_name.h"
#include "device_library/windows_com_port.h"

namespace nFANTOM100 {

// Bytes that wait to be written; a telegram is at most 66 with its length.
constexpr std::size_t kComPortQueueLimit = 4096;

class ComPortTraffic {
 public:
  explicit ComPortTraffic(std::unique_ptr<WindowsComPort> port);
  ComPortTraffic(const ComPortTraffic&) = delete;
  ComPortTraffic& operator=(const ComPortTraffic&) = delete;
  // Gives the bytes still queued at most the writer's patience, then ends both threads and closes
  // the port.
  ~ComPortTraffic();

  // Signalled while bytes that arrived, or a failure, wait to be taken.
  HANDLE arrivedHandle() const { return arrived_; }
  // Signalled while the queue has room.
  HANDLE roomHandle() const { return room_; }

  // Takes the bytes that arrived, up to `length`, without waiting. Returns the count (0 when none
  // wait), or -1 with the Windows error once the port failed and every byte before it was taken.
  long take(std::uint8_t* data, std::size_t length, std::uint32_t& error);
  // The port failed: reading or writing it ended with an error.
  bool failed();
  // Waits at most `patience` for the queued bytes to be written (or the port to fail).
  void waitUntilSent(std::chrono::milliseconds patience);
  // Queues what fits of `data` for the writer, without waiting. Returns the count (0 when the
  // queue is full), or -1 with the Windows error once the port failed.
  long give(const std::uint8_t* data, std::size_t length, std::uint32_t& error);

 private:
  void read();
  void write();
  void failed(std::uint32_t error);

  std::unique_ptr<WindowsComPort> port_;
  HANDLE arrived_;
  HANDLE room_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable sent_;
  std::deque<std::uint8_t> in_;
  std::deque<std::uint8_t> out_;
  std::uint32_t failure_ = 0;
  bool ending_ = false;
  std::thread reader_;
  std::thread writer_;
};

// Opens a port on a thread of its own, after closing the traffic of the port's last open (Windows
// lets one program at a time have it).
class ComPortOpener {
 public:
  explicit ComPortOpener(tComPort port, std::unique_ptr<ComPortTraffic> before = nullptr);
  ComPortOpener(const ComPortOpener&) = delete;
  ComPortOpener& operator=(const ComPortOpener&) = delete;
  // An open still under way is left to end by itself; what it opens then is closed.
  ~ComPortOpener();

  // Signalled once the open has ended.
  HANDLE doneHandle() const;
  bool done() const;
  // Once done: the port, or nothing with the Windows error.
  std::unique_ptr<WindowsComPort> take(std::uint32_t& error);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace nFANTOM100
