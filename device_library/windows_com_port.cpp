// CreateFile, SetCommState and SetCommTimeouts for the port; overlapped ReadFile and WriteFile
// bounded by WaitForSingleObject, with CancelIoEx for a transfer that ran out of time.
#include "device_library/windows_com_port.h"

#include <algorithm>

namespace nFANTOM100 {
namespace {

// The rate of a real serial line; a Bluetooth port ignores it, but a mode is set whole.
constexpr DWORD kBaudRate = CBR_115200;

}  // namespace

std::unique_ptr<WindowsComPort> WindowsComPort::open(const tComPort& port, std::uint32_t& error) {
  std::wstring path(port.path.begin(), port.path.end());
  // No sharing: a COM port is one program's.
  const HANDLE handle =
      CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    return nullptr;
  }
  DCB mode{};
  mode.DCBlength = sizeof mode;
  COMMTIMEOUTS timeouts{};
  // A read returns at once with what waits, even nothing; the wait for bytes is WaitCommEvent's
  // (Wine does not end a read at the first byte in the mode that asks for that).
  timeouts.ReadIntervalTimeout = MAXDWORD;
  timeouts.ReadTotalTimeoutMultiplier = 0;
  timeouts.ReadTotalTimeoutConstant = 0;
  // Writes have no time-out of the port's: the caller's patience cancels them.
  timeouts.WriteTotalTimeoutMultiplier = 0;
  timeouts.WriteTotalTimeoutConstant = 0;
  bool set = GetCommState(handle, &mode) != FALSE;
  if (set) {
    mode.BaudRate = kBaudRate;
    mode.ByteSize = 8;
    mode.Parity = NOPARITY;
    mode.StopBits = ONESTOPBIT;
    mode.fBinary = TRUE;
    mode.fParity = FALSE;
    mode.fOutxCtsFlow = FALSE;
    mode.fOutxDsrFlow = FALSE;
    mode.fDtrControl = DTR_CONTROL_ENABLE;
    mode.fRtsControl = RTS_CONTROL_ENABLE;
    mode.fDsrSensitivity = FALSE;
    mode.fOutX = FALSE;
    mode.fInX = FALSE;
    mode.fErrorChar = FALSE;
    mode.fNull = FALSE;  // a 0 byte is data: telegrams are full of them
    mode.fAbortOnError = FALSE;
    set = SetCommState(handle, &mode) != FALSE && SetCommTimeouts(handle, &timeouts) != FALSE &&
          SetCommMask(handle, EV_RXCHAR) != FALSE;
  }
  const HANDLE readDone = set ? CreateEventW(nullptr, TRUE, FALSE, nullptr) : nullptr;
  const HANDLE writeDone = readDone != nullptr ? CreateEventW(nullptr, TRUE, FALSE, nullptr) : nullptr;
  const HANDLE arrivalDone = writeDone != nullptr ? CreateEventW(nullptr, TRUE, FALSE, nullptr) : nullptr;
  if (arrivalDone == nullptr) {
    error = GetLastError();
    if (writeDone != nullptr) CloseHandle(writeDone);
    if (readDone != nullptr) CloseHandle(readDone);
    CloseHandle(handle);
    return nullptr;
  }
  PurgeComm(handle, PURGE_RXCLEAR | PURGE_TXCLEAR);
  return std::unique_ptr<WindowsComPort>(new WindowsComPort(handle, readDone, writeDone, arrivalDone));
}

// How long the close gives a cancelled wait to end before the OVERLAPPED it uses goes.
constexpr DWORD kCancelPatienceMs = 1000;

WindowsComPort::~WindowsComPort() {
  CancelIoEx(port_, nullptr);
  CloseHandle(port_);
  if (arrivalPending_ && WaitForSingleObject(arrivalDone_, kCancelPatienceMs) != WAIT_OBJECT_0) {
    // The wait still holds its OVERLAPPED and event: both are left to it.
    arrival_.release();
  } else {
    CloseHandle(arrivalDone_);
  }
  CloseHandle(readDone_);
  CloseHandle(writeDone_);
}

bool WindowsComPort::finish(OVERLAPPED& transfer, std::chrono::milliseconds patience, DWORD& count,
                            std::uint32_t& error) {
  if (WaitForSingleObject(transfer.hEvent, static_cast<DWORD>(patience.count())) != WAIT_OBJECT_0) {
    CancelIoEx(port_, &transfer);
    // The cancelled transfer ends all the same; its OVERLAPPED is in use until then.
    if (!GetOverlappedResult(port_, &transfer, &count, TRUE)) {
      error = GetLastError() == ERROR_OPERATION_ABORTED ? ERROR_TIMEOUT : GetLastError();
      return false;
    }
    return true;  // it finished as it was cancelled
  }
  if (!GetOverlappedResult(port_, &transfer, &count, FALSE)) {
    error = GetLastError();
    return false;
  }
  return true;
}

bool WindowsComPort::write(const std::uint8_t* data, std::size_t length, std::chrono::milliseconds patience,
                           std::uint32_t& error) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::size_t done = 0;
  while (done < length) {
    OVERLAPPED transfer{};
    transfer.hEvent = writeDone_;
    ResetEvent(writeDone_);
    if (!WriteFile(port_, data + done, static_cast<DWORD>(length - done), nullptr, &transfer) &&
        GetLastError() != ERROR_IO_PENDING) {
      error = GetLastError();
      return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    DWORD count = 0;
    if (!finish(transfer, std::max(left, std::chrono::milliseconds(0)), count, error)) return false;
    done += count;
    if (count == 0 && std::chrono::steady_clock::now() >= deadline) {
      error = ERROR_TIMEOUT;
      return false;
    }
  }
  return true;
}

std::size_t WindowsComPort::read(std::uint8_t* data, std::size_t capacity, std::chrono::milliseconds patience,
                                 std::uint32_t& error) {
  error = 0;
  // Reads only what waits, as the port counts it: a read of bytes that are there ends at once
  // (Wine does not end an empty read at once in the mode that asks for it).
  const auto readWaiting = [&]() -> std::size_t {
    DWORD problems = 0;
    COMSTAT state{};
    if (!ClearCommError(port_, &problems, &state)) {
      error = GetLastError();
      return 0;
    }
    const DWORD wanted = std::min<DWORD>(state.cbInQue, static_cast<DWORD>(capacity));
    if (wanted == 0) return 0;
    OVERLAPPED transfer{};
    transfer.hEvent = readDone_;
    ResetEvent(readDone_);
    if (!ReadFile(port_, data, wanted, nullptr, &transfer) && GetLastError() != ERROR_IO_PENDING) {
      error = GetLastError();
      return 0;
    }
    DWORD count = 0;
    if (!finish(transfer, patience, count, error)) {
      if (error == ERROR_TIMEOUT) error = 0;
      return 0;
    }
    return count;
  };
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (const std::size_t count = readWaiting(); count > 0 || error != 0) return count;
    // One wait for arriving bytes stands until bytes come: a read that runs out of patience leaves
    // it to the next, as cancelling it is not reliable (Wine does not end a cancelled one).
    if (!arrivalPending_) {
      arrival_->overlapped = OVERLAPPED{};
      arrival_->overlapped.hEvent = arrivalDone_;
      ResetEvent(arrivalDone_);
      if (WaitCommEvent(port_, &arrival_->events, &arrival_->overlapped)) continue;  // bytes came already
      if (GetLastError() != ERROR_IO_PENDING) {
        error = GetLastError();
        return 0;
      }
      arrivalPending_ = true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (WaitForSingleObject(arrivalDone_, static_cast<DWORD>(std::max<long long>(left.count(), 0))) != WAIT_OBJECT_0) {
      return 0;  // nothing came in time: not a failure
    }
    DWORD unused = 0;
    if (!GetOverlappedResult(port_, &arrival_->overlapped, &unused, FALSE)) {
      const DWORD why = GetLastError();
      // Its event set while the wait has not ended (seen under Wine): the wait still stands.
      if (why == ERROR_IO_INCOMPLETE) {
        if (std::chrono::steady_clock::now() >= deadline) return 0;
        Sleep(1);
        continue;
      }
      arrivalPending_ = false;
      // An aborted wait (a new event mask, a purge; Wine ends some at once) is simply asked again.
      if (why != ERROR_OPERATION_ABORTED) {
        error = why;
        return 0;
      }
      continue;
    }
    arrivalPending_ = false;
  }
}

}  // namespace nFANTOM100
