// The loss of a brick behind a serial port, in words.
#include "device_library/serial_port_rules.h"

namespace nFANTOM100 {

void setPortLost(tStatus& status, const std::string& path, const std::string& what, const std::string& errorText,
                 int errorNumber) {
  status.set(kStatusBrickGone, errorText.empty() ? std::string(kPortHungUp) : errorText, errorNumber);
  status.addContext("serial: " + what + " " + path);
}

}  // namespace nFANTOM100
