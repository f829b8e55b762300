// What went wrong, what to do about it, and the cause the link was given.
#include "drive_console/failure_messages.h"

#include <algorithm>

namespace drive_console {
namespace {

using nxt_link::LinkFailure;

std::string withCause(const std::string& message, const LinkFailure& failure) {
  if (failure.cause.empty()) return message;
  return message + " (" + failure.cause + ")";
}

}  // namespace

std::string describeLostOutput(std::size_t lines, const std::string& causes) {
  return std::to_string(lines) + (lines == 1 ? " line" : " lines") + " of output could not be written (" + causes + ")";
}

std::string describeSearchFailure(const LinkFailure& failure) {
  return withCause("no brick found: connect it by USB and switch it on, or pair it over Bluetooth", failure);
}

std::string describeOpenFailure(const LinkFailure& failure) {
  return withCause("cannot open the brick: " + nxt_link::explain(failure), failure);
}

std::string describeSendFailure(const LinkFailure& failure) {
  return withCause("sending to the brick failed: " + nxt_link::explain(failure), failure);
}

std::string describeStopFailure(const LinkFailure& failure) {
  return withCause("the stop did not reach the brick, its motors may still be running: " +
                       nxt_link::explain(failure),
                   failure);
}

std::string describeLoss(const LinkFailure& failure) {
  return "lost the brick (" + (failure.cause.empty() ? nxt_link::explain(failure) : failure.cause) +
         "); waiting for it to come back; Enter quits";
}

std::string describeKnownOnlyBySocket(const std::string& socket) {
  return "the brick has no serial number and did not say its address: it is known only by its USB socket " + socket +
         "; if it is lost, a brick in that socket will be stopped, not driven, until a key is pressed";
}

// Several bricks and none named: which one is driven, and how to choose.
std::string describeChoice(const std::vector<std::string>& among) {
  std::vector<std::string> inOrder = among;  // in socket order, as a user finds them on the machine
  std::sort(inOrder.begin(), inOrder.end());
  std::string places;
  for (const std::string& place : inOrder) places += (places.empty() ? "" : ", ") + place;
  return std::to_string(among.size()) + " bricks found (" + places + "): driving the one at " + among.front() +
         "; to drive another, name it with --brick (nxt-drive --list shows them)";
}

std::string describeOpenFailureAmong(const LinkFailure& failure, const std::vector<std::string>& among) {
  std::string others;
  for (std::size_t i = 1; i < among.size(); ++i) others += (others.empty() ? "" : ", ") + among[i];
  return describeOpenFailure(failure) + "; other bricks found: " + others + "; to drive one, name it with --brick";
}

}  // namespace drive_console
