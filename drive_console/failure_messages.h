// The one-line explanations the user sees on stderr when the brick lets the program down.
#pragma once

#include <string>

#include "device_library/status.h"

namespace drive_console {

std::string describeSearchFailure(const nFANTOM100::tStatus& status);
std::string describeOpenFailure(const nFANTOM100::tStatus& status);
std::string describeSendFailure(const nFANTOM100::tStatus& status);
std::string describeStopFailure(const nFANTOM100::tStatus& status);

}  // namespace drive_console
