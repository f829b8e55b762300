// The device library's status record and its codes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace nFANTOM100 {

// Codes below zero are fatal.
enum tStatusCode : std::int32_t {
  kStatusSuccess = 0,
  kStatusNoBrickFound = -1,
  kStatusPermissionDenied = -2,
  kStatusBrickBusy = -3,
  kStatusBrickGone = -4,          // unplugged or switched off while held
  kStatusTimedOut = -5,
  kStatusCommunicationFailed = -6,
  kStatusInvalidArgument = -7,
  kStatusNotPaired = -8,
  kStatusBrickUnreachable = -9,   // off or out of Bluetooth range
  kStatusBluetoothUnsupported = -10,
  kStatusBadReply = -11,
  kStatusConnectionRefused = -12,
  kStatusCancelled = -13,
  kStatusHaltCleared = -14,       // the endpoint halted; it was cleared, the command did not go out
  kStatusOutOfStep = -15,         // the replies could not be framed: the connection must be opened again
  kStatusNotApplied = -16,        // the brick reports other powers than the ones it was sent
  kStatusNoSeat = -17,            // permission denied on a node udev gives the seat's user, and this login has no seat
  kStatusNotASerialPort = -18,    // the path named as a serial port is no character device, or no terminal
  kStatusPortDenied = -19,        // permission denied on a serial port
};

class tStatus {
 public:
  tStatus() = default;

  std::int32_t getCode() const { return code_; }
  bool isFatal() const { return code_ < kStatusSuccess; }
  bool isNotFatal() const { return !isFatal(); }

  // The cause in a few words, for people, for example "usb: claim interface 0: LIBUSB_ERROR_BUSY".
  const std::string& getText() const { return text_; }

  // The operating system's or the transport's own error number behind the code, 0 if none.
  std::int32_t getSystemError() const { return systemError_; }

  void set(std::int32_t code, std::string text = {}, std::int32_t systemError = 0) {
    code_ = code;
    text_ = std::move(text);
    systemError_ = systemError;
  }

  void setSuccess() { set(kStatusSuccess); }

  // Puts what was being done in front of the cause: "send to X" + "Broken pipe".
  void addContext(const std::string& what) { text_ = text_.empty() ? what : what + ": " + text_; }

 private:
  std::int32_t code_ = kStatusSuccess;
  std::string text_;
  std::int32_t systemError_ = 0;
};

}  // namespace nFANTOM100
