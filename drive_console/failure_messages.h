// The one-line explanations the user sees on stderr when the brick lets the program down.
#pragma once

#include <string>

#include "nxt_link/link_failure.h"

namespace drive_console {

std::string describeSearchFailure(const nxt_link::LinkFailure& failure);
std::string describeOpenFailure(const nxt_link::LinkFailure& failure);
std::string describeSendFailure(const nxt_link::LinkFailure& failure);
std::string describeStopFailure(const nxt_link::LinkFailure& failure);
std::string describeLoss(const nxt_link::LinkFailure& failure);

}  // namespace drive_console
