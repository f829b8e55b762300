// What a failed WinUSB transfer means, and its line.
#include "device_library/winusb_errors.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using nFANTOM100::tWinUsbFailure;

TEST(WinUsbErrors, EachErrorToWhatTheLinkDoes) {
  struct Case {
    std::uint32_t error;
    tWinUsbFailure failure;
    const char* line;
  };
  const std::vector<Case> cases = {
      {121, tWinUsbFailure::TimedOut, "usb: WinUsb_ReadPipe: no answer in time (error 121)"},
      {995, tWinUsbFailure::TimedOut, "usb: WinUsb_ReadPipe: no answer in time (error 995)"},
      {1460, tWinUsbFailure::TimedOut, "usb: WinUsb_ReadPipe: no answer in time (error 1460)"},
      {22, tWinUsbFailure::Gone, "usb: WinUsb_ReadPipe: the brick is gone (error 22)"},
      {1167, tWinUsbFailure::Gone, "usb: WinUsb_ReadPipe: the brick is gone (error 1167)"},
      {433, tWinUsbFailure::Gone, "usb: WinUsb_ReadPipe: the brick is gone (error 433)"},
      {2, tWinUsbFailure::Gone, "usb: WinUsb_ReadPipe: the brick is gone (error 2)"},
      {31, tWinUsbFailure::Halted, "usb: WinUsb_ReadPipe: the pipe stalled (error 31)"},
      {5, tWinUsbFailure::Other, "usb: WinUsb_ReadPipe: failed (error 5)"},
      {0, tWinUsbFailure::Other, "usb: WinUsb_ReadPipe: failed (error 0)"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.error);
    EXPECT_EQ(nFANTOM100::classifyWinUsbError(row.error), row.failure);
    EXPECT_EQ(nFANTOM100::describeWinUsbError("WinUsb_ReadPipe", row.error), row.line);
  }
}

}  // namespace
