// The one-line explanations the user sees on stderr when the brick lets the program down.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "nxt_link/link_failure.h"

namespace drive_console {

// "3 lines of output could not be written (the pipe was closed by its reader)".
std::string describeLostOutput(std::size_t lines, const std::string& causes);

std::string describeSearchFailure(const nxt_link::LinkFailure& failure);
std::string describeOpenFailure(const nxt_link::LinkFailure& failure);
std::string describeSendFailure(const nxt_link::LinkFailure& failure);
std::string describeStopFailure(const nxt_link::LinkFailure& failure);
std::string describeLoss(const nxt_link::LinkFailure& failure);
// Said once, after the open, of a brick that gave neither a serial number nor its address.
std::string describeKnownOnlyBySocket(const std::string& socket);
// Several bricks were found and none named: the first of `among` is driven.
std::string describeChoice(const std::vector<std::string>& among);
// The first of `among` could not be opened: the others are named, to choose one with --brick.
std::string describeOpenFailureAmong(const nxt_link::LinkFailure& failure, const std::vector<std::string>& among);

}  // namespace drive_console
