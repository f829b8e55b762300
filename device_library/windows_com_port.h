// A COM port on Windows, opened for overlapped I/O: the byte stream a brick paired over Bluetooth
// is reached through ("Standard Serial over Bluetooth link").
#pragma once

#include <windows.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "device_library/com_port_name.h"

namespace nFANTOM100 {

class WindowsComPort {
 public:
  // Opens the port and sets its mode (8 data bits, no parity, one stop bit, no flow control, no
  // character of its own) and its time-outs (a read completes with what came as soon as anything
  // came). For a Bluetooth port Windows connects to the brick here, which can take seconds: call
  // it off the key loop. Returns nothing, with the Windows error in `error`, when it cannot.
  static std::unique_ptr<WindowsComPort> open(const tComPort& port, std::uint32_t& error);
  WindowsComPort(const WindowsComPort&) = delete;
  WindowsComPort& operator=(const WindowsComPort&) = delete;
  ~WindowsComPort();

  // Writes all `length` bytes within `patience`. Returns false with the Windows error (a write
  // that did not finish in time is cancelled: ERROR_TIMEOUT).
  bool write(const std::uint8_t* data, std::size_t length, std::chrono::milliseconds patience, std::uint32_t& error);
  // Ends every transfer under way on the port at once (another thread's read or write).
  void cancel() { CancelIoEx(port_, nullptr); }
  // Reads what comes within `patience`, at most `capacity` bytes, at least one. Returns the count:
  // 0 when nothing came in time (error 0), or with the Windows error when the read failed.
  std::size_t read(std::uint8_t* data, std::size_t capacity, std::chrono::milliseconds patience, std::uint32_t& error);

 private:
  WindowsComPort(HANDLE port, HANDLE readDone, HANDLE writeDone, HANDLE arrivalDone)
      : port_(port), readDone_(readDone), writeDone_(writeDone), arrivalDone_(arrivalDone) {}
  // Waits for one overlapped transfer; cancels it when `patience` runs out first.
  bool finish(OVERLAPPED& transfer, std::chrono::milliseconds patience, DWORD& count, std::uint32_t& error);

  HANDLE port_;
  HANDLE readDone_;
  HANDLE writeDone_;
  // The standing WaitCommEvent for arriving bytes.
  HANDLE arrivalDone_;
  // On the heap: a wait that does not end when the port closes keeps using it, and it is then left
  // to it rather than freed.
  struct Arrival {
    OVERLAPPED overlapped{};
    DWORD events = 0;
  };
  std::unique_ptr<Arrival> arrival_ = std::make_unique<Arrival>();
  bool arrivalPending_ = false;
};

}  // namespace nFANTOM100
