// What a failed WinUSB transfer means for the link: pure, so that the rules run on every platform.
#pragma once

#include <cstdint>
#include <string>

namespace nFANTOM100 {

// The Windows error codes a WinUSB transfer can end with, as winerror.h numbers them.
constexpr std::uint32_t kWinUsbErrorFileNotFound = 2;
constexpr std::uint32_t kWinUsbErrorBadCommand = 22;
constexpr std::uint32_t kWinUsbErrorGenFailure = 31;
constexpr std::uint32_t kWinUsbErrorSemTimeout = 121;
constexpr std::uint32_t kWinUsbErrorNoSuchDevice = 433;  // not in mingw-w64's winerror.h
constexpr std::uint32_t kWinUsbErrorOperationAborted = 995;
constexpr std::uint32_t kWinUsbErrorDeviceNotConnected = 1167;
constexpr std::uint32_t kWinUsbErrorTimeout = 1460;

enum class tWinUsbFailure {
  TimedOut,  // the patience ran out (the transfer was cancelled): the brick may still be there
  Gone,      // unplugged or switched off: the lost brick's rules
  Halted,    // the pipe stalled: WinUsb_ResetPipe, off the key loop, then the transfer again
  Other,
};

// Which it is. Resting on documentation alone, never run on a real Windows: a stalled pipe ends
// its transfers with ERROR_GEN_FAILURE, a removed device with ERROR_BAD_COMMAND,
// ERROR_DEVICE_NOT_CONNECTED or ERROR_NO_SUCH_DEVICE (and its path with ERROR_FILE_NOT_FOUND).
tWinUsbFailure classifyWinUsbError(std::uint32_t error);

// "usb: WinUsb_WritePipe: the brick is gone (error 22)", for the one line the user sees.
std::string describeWinUsbError(const std::string& what, std::uint32_t error);

}  // namespace nFANTOM100
