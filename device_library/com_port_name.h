// Which COM port a --brick value names, and what a failed open of it means: pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nFANTOM100 {

struct tComPort {
  std::string name;  // as the user knows it: "COM5"
  std::string path;  // as CreateFile opens it: "\\.\COM5", which also reaches COM10 and up
};

// "COM5" or "\\.\COM5", in any case, for the ports COM1 to COM256. Nothing for another name.
std::optional<tComPort> parseComPort(std::string_view which);

// The Windows error codes an open of a COM port can end with, as winerror.h numbers them.
constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorPathNotFound = 3;
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorGenFailure = 31;
constexpr std::uint32_t kErrorSemTimeout = 121;
constexpr std::uint32_t kErrorDeviceNotConnected = 1167;

// The one line for a failed open: a port that does not exist, one that another program holds
// (Windows lets one program at a time open a COM port; Wine lets a second open succeed), a
// Bluetooth port whose connection to the brick failed at the open, or any other error by number.
std::string describeComPortOpenError(const tComPort& port, std::uint32_t error);

}  // namespace nFANTOM100
