// WinUSB's bulk pipes, overlapped, with a standing IN read and a reset off the caller's thread.
#include "device_library/windows_winusb_brick.h"

#include <winusb.h>

namespace nFANTOM100 {
namespace {

std::wstring wide(const std::string& text) {
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
  return result;
}

HANDLE newEvent() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }

}  // namespace

std::unique_ptr<WindowsWinUsbBrick> WindowsWinUsbBrick::open(const std::string& path, std::string& error) {
  const HANDLE device = CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
  if (device == INVALID_HANDLE_VALUE) {
    error = describeWinUsbError("open " + path, GetLastError());
    return nullptr;
  }
  WINUSB_INTERFACE_HANDLE winUsb = nullptr;
  if (!WinUsb_Initialize(device, &winUsb)) {
    error = describeWinUsbError("WinUsb_Initialize", GetLastError());
    CloseHandle(device);
    return nullptr;
  }
  std::uint8_t out = 0, in = 0;
  USB_INTERFACE_DESCRIPTOR interfaceDescriptor{};
  if (WinUsb_QueryInterfaceSettings(winUsb, 0, &interfaceDescriptor)) {
    for (UCHAR index = 0; index < interfaceDescriptor.bNumEndpoints; ++index) {
      WINUSB_PIPE_INFORMATION pipe{};
      if (!WinUsb_QueryPipe(winUsb, 0, index, &pipe) || pipe.PipeType != UsbdPipeTypeBulk) continue;
      if (USB_ENDPOINT_DIRECTION_IN(pipe.PipeId)) {
        if (in == 0) in = pipe.PipeId;
      } else if (out == 0) {
        out = pipe.PipeId;
      }
    }
  }
  if (out == 0 || in == 0) {
    error = "usb: the brick at " + path + " has no bulk pipes both ways";
    WinUsb_Free(winUsb);
    CloseHandle(device);
    return nullptr;
  }
  std::unique_ptr<WindowsWinUsbBrick> brick(
      new WindowsWinUsbBrick(device, winUsb, out, in, newEvent(), newEvent(), newEvent()));
  std::uint32_t readError = 0;
  if (!brick->readDone_ || !brick->writeDone_ || !brick->resetDone_ || !brick->startRead(readError)) {
    error = describeWinUsbError("WinUsb_ReadPipe", readError);
    return nullptr;
  }
  return brick;
}

WindowsWinUsbBrick::~WindowsWinUsbBrick() {
  if (reset_.joinable()) reset_.join();
  if (readPending_) {
    WinUsb_AbortPipe(winUsb_, in_);
    DWORD count = 0;
    WinUsb_GetOverlappedResult(winUsb_, &read_, &count, TRUE);
  }
  WinUsb_Free(winUsb_);
  CloseHandle(device_);
  for (HANDLE event : {readDone_, writeDone_, resetDone_}) {
    if (event) CloseHandle(event);
  }
}

bool WindowsWinUsbBrick::startRead(std::uint32_t& error) {
  read_ = OVERLAPPED{};
  read_.hEvent = readDone_;
  readError_ = 0;
  ResetEvent(readDone_);
  if (!WinUsb_ReadPipe(winUsb_, in_, readBuffer_, sizeof readBuffer_, nullptr, &read_) &&
      GetLastError() != ERROR_IO_PENDING) {
    error = GetLastError();
    // The failure is kept for takeRead: the wait sees it at once.
    readError_ = error;
    readPending_ = false;
    SetEvent(readDone_);
    return classifyWinUsbError(error) != tWinUsbFailure::Other;
  }
  readPending_ = true;
  return true;
}

bool WindowsWinUsbBrick::write(const std::uint8_t* data, std::size_t length, std::chrono::milliseconds patience,
                               std::uint32_t& error) {
  OVERLAPPED transfer{};
  transfer.hEvent = writeDone_;
  ResetEvent(writeDone_);
  if (!WinUsb_WritePipe(winUsb_, out_, const_cast<PUCHAR>(data), static_cast<ULONG>(length), nullptr, &transfer) &&
      GetLastError() != ERROR_IO_PENDING) {
    error = GetLastError();
    return false;
  }
  if (WaitForSingleObject(writeDone_, static_cast<DWORD>(patience.count())) != WAIT_OBJECT_0) {
    WinUsb_AbortPipe(winUsb_, out_);
  }
  DWORD count = 0;
  if (!WinUsb_GetOverlappedResult(winUsb_, &transfer, &count, TRUE)) {
    error = GetLastError();
    return false;
  }
  error = 0;
  return count == length;
}

WindowsWinUsbBrick::Read WindowsWinUsbBrick::takeRead() {
  Read read;
  if (WaitForSingleObject(readDone_, 0) != WAIT_OBJECT_0) return read;
  DWORD count = 0;
  const bool wasPending = readPending_;
  const bool done = wasPending && WinUsb_GetOverlappedResult(winUsb_, &read_, &count, FALSE);
  readPending_ = false;
  if (done) {
    read.kind = Read::Kind::Bytes;
    read.bytes.assign(readBuffer_, readBuffer_ + count);
    // A next read that fails as it starts is kept, and the wait sees it at once.
    std::uint32_t error = 0;
    startRead(error);
    return read;
  }
  read.error = wasPending ? GetLastError() : readError_;
  ResetEvent(readDone_);
  switch (classifyWinUsbError(read.error)) {
    case tWinUsbFailure::Gone:
      read.kind = Read::Kind::Gone;
      return read;
    case tWinUsbFailure::Halted:
      read.kind = Read::Kind::Halted;
      // WinUsb_ResetPipe waits on the device: never on the key loop's thread.
      if (reset_.joinable()) reset_.join();
      ResetEvent(resetDone_);
      reset_ = std::thread([this] {
        resetOk_ = WinUsb_ResetPipe(winUsb_, in_) != FALSE;
        resetError_ = resetOk_ ? 0 : GetLastError();
        SetEvent(resetDone_);
      });
      return read;
    default:
      read.kind = Read::Kind::Failed;
      return read;
  }
}

bool WindowsWinUsbBrick::takeReset(std::uint32_t& error) {
  if (reset_.joinable()) reset_.join();
  ResetEvent(resetDone_);
  error = resetError_;
  if (!resetOk_) return false;
  return startRead(error);
}

void WindowsWinUsbBrick::abortWrite() { WinUsb_AbortPipe(winUsb_, out_); }

bool WindowsWinUsbBrick::resetOutPipe(std::uint32_t& error) {
  if (WinUsb_ResetPipe(winUsb_, out_)) return true;
  error = GetLastError();
  return false;
}

}  // namespace nFANTOM100
