// A brick on USB through WinUSB directly: its bulk pipes with overlapped WinUsb_WritePipe and
// WinUsb_ReadPipe, an IN read kept pending so that the wait sees a reply or an unplug at once, and
// a stalled pipe reset on a thread of its own: the only file that includes winusb.h.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device_library/winusb_errors.h"

namespace nFANTOM100 {

class WindowsWinUsbBrick {
 public:
  // Opens the device at `path` (a brick bound to WinUSB, device_library/windows_brick_search.h),
  // finds its bulk pipes and starts the standing IN read. Returns nothing, with the one line in
  // `error`.
  static std::unique_ptr<WindowsWinUsbBrick> open(const std::string& path, std::string& error);
  WindowsWinUsbBrick(const WindowsWinUsbBrick&) = delete;
  WindowsWinUsbBrick& operator=(const WindowsWinUsbBrick&) = delete;
  ~WindowsWinUsbBrick();

  // Writes one telegram within `patience` (a write not done in time is aborted). Returns false,
  // with the Windows error in `error` (classifyWinUsbError says what it means).
  bool write(const std::uint8_t* data, std::size_t length, std::chrono::milliseconds patience, std::uint32_t& error);

  // Signalled when the standing IN read finished (a reply, a failure, or an unplug), and when a
  // pipe's reset is done.
  HANDLE readHandle() const { return readDone_; }
  HANDLE resetHandle() const { return resetDone_; }

  struct Read {
    enum class Kind { Nothing, Bytes, Gone, Halted, Failed };
    Kind kind = Kind::Nothing;
    std::vector<std::uint8_t> bytes;
    std::uint32_t error = 0;
  };
  // Takes what the standing read brought, without blocking, and starts the next one. A halted IN
  // pipe starts its reset (off the caller's thread); the read starts again once resetHandle() is
  // signalled and takeReset() is called.
  Read takeRead();
  // The reset is done: returns false, with the Windows error, when it failed.
  bool takeReset(std::uint32_t& error);
  // Ends the write under way at once (from another thread than the writer's).
  void abortWrite();
  // WinUsb_ResetPipe on the OUT pipe after a stalled write; it waits on the device, so only the
  // writer's thread calls it. Returns false with the Windows error.
  bool resetOutPipe(std::uint32_t& error);

 private:
  WindowsWinUsbBrick(HANDLE device, void* winUsb, std::uint8_t out, std::uint8_t in, HANDLE readDone,
                     HANDLE writeDone, HANDLE resetDone)
      : device_(device), winUsb_(winUsb), out_(out), in_(in), readDone_(readDone), writeDone_(writeDone),
        resetDone_(resetDone) {}
  bool startRead(std::uint32_t& error);

  HANDLE device_;
  void* winUsb_;  // WINUSB_INTERFACE_HANDLE
  std::uint8_t out_;
  std::uint8_t in_;
  HANDLE readDone_;
  HANDLE writeDone_;
  HANDLE resetDone_;
  OVERLAPPED read_{};
  bool readPending_ = false;
  std::uint32_t readError_ = 0;  // a read that failed as it started, kept for takeRead
  std::uint8_t readBuffer_[64] = {};
  std::thread reset_;
  bool resetOk_ = false;
  std::uint32_t resetError_ = 0;
};

}  // namespace nFANTOM100
