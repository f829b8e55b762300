// WinUSB's errors sorted into what the link does about them.
#include "device_library/winusb_errors.h"

namespace nFANTOM100 {

tWinUsbFailure classifyWinUsbError(std::uint32_t error) {
  switch (error) {
    case kWinUsbErrorSemTimeout:
    case kWinUsbErrorOperationAborted:
    case kWinUsbErrorTimeout:
      return tWinUsbFailure::TimedOut;
    case kWinUsbErrorFileNotFound:
    case kWinUsbErrorBadCommand:
    case kWinUsbErrorNoSuchDevice:
    case kWinUsbErrorDeviceNotConnected:
      return tWinUsbFailure::Gone;
    case kWinUsbErrorGenFailure:
      return tWinUsbFailure::Halted;
    default:
      return tWinUsbFailure::Other;
  }
}

std::string describeWinUsbError(const std::string& what, std::uint32_t error) {
  const char* meaning = "failed";
  switch (classifyWinUsbError(error)) {
    case tWinUsbFailure::TimedOut:
      meaning = "no answer in time";
      break;
    case tWinUsbFailure::Gone:
      meaning = "the brick is gone";
      break;
    case tWinUsbFailure::Halted:
      meaning = "the pipe stalled";
      break;
    case tWinUsbFailure::Other:
      break;
  }
  return "usb: " + what + ": " + meaning + " (error " + std::to_string(error) + ")";
}

}  // namespace nFANTOM100
