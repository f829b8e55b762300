// COM port names and the lines for a failed open.
#include "device_library/com_port_name.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using nFANTOM100::parseComPort;

TEST(ComPortName, WhichNamesAreComPorts) {
  struct Case {
    const char* which;
    const char* name;  // nullptr: not a COM port
    const char* path;
  };
  const std::vector<Case> cases = {
      {"COM5", "COM5", "\\\\.\\COM5"},
      {"com5", "COM5", "\\\\.\\COM5"},
      {"\\\\.\\COM12", "COM12", "\\\\.\\COM12"},
      {"\\\\.\\com256", "COM256", "\\\\.\\COM256"},
      {"COM1", "COM1", "\\\\.\\COM1"},
      {"COM0", nullptr, nullptr},
      {"COM05", nullptr, nullptr},
      {"COM257", nullptr, nullptr},
      {"COM1000", nullptr, nullptr},
      {"COM", nullptr, nullptr},
      {"COM5:", nullptr, nullptr},
      {"COMX", nullptr, nullptr},
      {" COM5", nullptr, nullptr},
      {"\\\\.\\", nullptr, nullptr},
      {"NXT", nullptr, nullptr},
      {"00:16:53:00:00:09", nullptr, nullptr},
      {"/dev/rfcomm0", nullptr, nullptr},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.which);
    const std::optional<nFANTOM100::tComPort> port = parseComPort(row.which);
    if (row.name == nullptr) {
      EXPECT_FALSE(port.has_value());
      continue;
    }
    ASSERT_TRUE(port.has_value());
    EXPECT_EQ(port->name, row.name);
    EXPECT_EQ(port->path, row.path);
  }
}

// Windows refuses a second open of a COM port with access denied (Wine lets it succeed, so the
// rule is tested here): the line says another program holds it.
TEST(ComPortName, EachOpenErrorsLine) {
  const nFANTOM100::tComPort port{"COM5", "\\\\.\\COM5"};
  struct Case {
    std::uint32_t error;
    const char* line;
  };
  const std::vector<Case> cases = {
      {nFANTOM100::kErrorFileNotFound,
       "COM5 does not exist: Device Manager, Ports (COM & LPT), shows the brick's outgoing port"},
      {nFANTOM100::kErrorPathNotFound,
       "COM5 does not exist: Device Manager, Ports (COM & LPT), shows the brick's outgoing port"},
      {nFANTOM100::kErrorAccessDenied,
       "COM5 is open in another program: close it there, or choose the brick's other port"},
      {nFANTOM100::kErrorSemTimeout, "COM5: the brick did not take the connection: is it switched on, in reach and paired?"},
      {nFANTOM100::kErrorGenFailure, "COM5: the brick did not take the connection: is it switched on, in reach and paired?"},
      {nFANTOM100::kErrorDeviceNotConnected,
       "COM5: the brick did not take the connection: is it switched on, in reach and paired?"},
      {87, "COM5: open failed, Windows error 87"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.error);
    EXPECT_EQ(nFANTOM100::describeComPortOpenError(port, row.error), row.line);
  }
}

}  // namespace
