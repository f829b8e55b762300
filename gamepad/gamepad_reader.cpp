// Finding the pad, reading it, losing it and getting the same one back.
#include "gamepad/gamepad_reader.h"

#include <linux/input-event-codes.h>

#include <algorithm>

#include "common/locale_charset.h"
#include "common/poll_timeout.h"

namespace gamepad {
namespace {

// Whether `which` (a path or a link) leads to the pad's node.
bool leadsTo(const std::string& which, const PadListing& pad) {
  struct stat named {}, node {};
  return stat(which.c_str(), &named) == 0 && stat(pad.path.c_str(), &node) == 0 && named.st_dev == node.st_dev &&
         named.st_ino == node.st_ino;
}

std::string openFailureLine(const PadListing& pad, const EvdevPad::OpenFailure& failure) {
  switch (failure.kind) {
    case EvdevPad::OpenFailure::Kind::NoAccess:
      return "cannot open the gamepad " + pad.path + " (" + pad.name +
             "): permission denied; give the user at the seat access with a udev rule for joysticks "
             "(see 'man nxt-drive'), not the input group, which can read every keyboard";
    case EvdevPad::OpenFailure::Kind::Busy:
      return "the gamepad " + pad.path + " (" + pad.name + ") is held by another program (" + failure.error +
             "); close it and try again";
    case EvdevPad::OpenFailure::Kind::Other:
      break;
  }
  return "cannot open the gamepad " + pad.path + " (" + pad.name + "): " + failure.error;
}

}  // namespace

std::unique_ptr<GamepadReader> GamepadReader::open(const std::string& which, std::int8_t power, std::string& error,
                                                   bool needsShoulder) {
  const std::vector<PadListing> pads = findPads();
  const PadChoice choice =
      choosePad(pads, which, [&](const PadListing& pad) { return leadsTo(which, pad); }, common::localeCharset());
  switch (choice.outcome) {
    case PadChoice::Outcome::None:
      error = which.empty() ? "no gamepad found: plug one in (nxt-drive --list shows those it sees)"
                            : "no gamepad matches '" + which + "' (gamepads seen: " + describeAll(pads) + ")";
      return nullptr;
    case PadChoice::Outcome::Several:
      error = "several gamepads match '" + which + "': " + describeAll(choice.matches) + "; choose one by its path";
      return nullptr;
    case PadChoice::Outcome::Chosen:
      break;
  }
  const PadListing& pad = choice.matches.front();
  EvdevPad::OpenFailure failure;
  std::unique_ptr<EvdevPad> device = EvdevPad::open(pad.path, failure);
  if (!device) {
    error = openFailureLine(pad, failure);
    return nullptr;
  }
  if (needsShoulder && !device->layout().hasLeftShoulder) {
    error = "the gamepad " + pad.path + " (" + pad.name +
            ") has no left shoulder button (BTN_TL), which --hold needs; use another pad, or drive without --hold";
    return nullptr;
  }
  return std::unique_ptr<GamepadReader>(new GamepadReader(pad, std::move(device), power));
}

GamepadReader::GamepadReader(PadListing pad, std::unique_ptr<EvdevPad> device, std::int8_t power)
    : pad_(std::move(pad)), device_(std::move(device)), power_(power) {
  state_.emplace(device_->layout(), power_);
}

void GamepadReader::addPollDescriptors(common::WaitList& descriptors, int& timeoutMs) {
  // Reads already taken from the node wait here or in libevdev, where poll cannot see them.
  if (!ready_.empty() || (device_ && device_->eventsPending())) common::pollAtMost(timeoutMs, 0);
  if (device_) descriptors.push_back({device_->fd(), POLLIN, 0});
  if (monitor_.valid()) descriptors.push_back({monitor_.fd(), POLLIN, 0});
}

void GamepadReader::lose(const std::string& why) {
  device_.reset();  // releases the grab and the node
  const std::string comingBack =
      knownAgain(pad_.identity)
          ? "and the same pad drives again when it comes back"
          : "and it is not taken back when it comes back: it has neither a unique id nor a physical path that "
            "would tell it from another pad; start the program again to drive with it";
  ready_.push_back({PadRead::Kind::Gone, {}, PadKey::Stop,
                    "lost the gamepad " + pad_.name + (why.empty() ? "" : " (" + why + ")") +
                        "; the motors are stopped, the keys still drive, " + comingBack});
}

void GamepadReader::onChange(const PadMonitor::Change& change) {
  if (!change.added) {
    if (device_ && change.sysPath == pad_.sysPath) lose("");
    return;
  }
  if (!change.isPad) return;
  if (device_ || !samePad(change.pad.identity, pad_.identity)) {
    if (!device_ || change.pad.sysPath != pad_.sysPath) {
      ready_.push_back({PadRead::Kind::Notice, {}, PadKey::Stop,
                        "another gamepad ignored: " + change.pad.name + " (" + change.pad.path + ")"});
    }
    return;
  }
  EvdevPad::OpenFailure failure;
  std::unique_ptr<EvdevPad> device = EvdevPad::open(change.pad.path, failure);
  if (!device) {
    ready_.push_back({PadRead::Kind::Notice, {}, PadKey::Stop,
                      "the gamepad is back but unusable: " + openFailureLine(change.pad, failure)});
    return;
  }
  pad_ = change.pad;
  device_ = std::move(device);
  state_.emplace(device_->layout(), power_);
  ready_.push_back({PadRead::Kind::Back, state_->stick(), PadKey::Stop, pad_.name, state_->leftShoulder()});
}

std::optional<PadRead> GamepadReader::readReady() {
  if (ready_.empty() && monitor_.valid()) {
    for (const PadMonitor::Change& change : monitor_.receive()) onChange(change);
  }
  if (ready_.empty() && device_) {
    if (std::optional<PadRead> read = readEvents()) ready_.push_back(*read);
  }
  if (ready_.empty()) return std::nullopt;
  PadRead read = ready_.front();
  ready_.pop_front();
  return read;
}

void GamepadReader::discardQueued() {
  while (device_ && readEvents()) {
  }
  // Only the moves: the pad's going away still counts.
  ready_.erase(std::remove_if(ready_.begin(), ready_.end(),
                              [](const PadRead& read) {
                                return read.kind == PadRead::Kind::Stick || read.kind == PadRead::Kind::Key ||
                                       read.kind == PadRead::Kind::Gap || read.kind == PadRead::Kind::Shoulder;
                              }),
               ready_.end());
}

StickPosition GamepadReader::takeInQueued() {
  // Everything the device has now, after what was already taken from it, in its order.
  std::deque<PadRead> queued;
  queued.swap(ready_);
  while (device_) {
    const std::optional<PadRead> read = readEvents();
    if (read) queued.push_back(*read);
    queued.insert(queued.end(), ready_.begin(), ready_.end());
    ready_.clear();
    if (!read) break;
  }
  for (const PadRead& read : queued) {
    if (staysAfterAStop(read)) ready_.push_back(read);
  }
  return stick();
}

// Reads events until a frame did something or none is left.
std::optional<PadRead> GamepadReader::readEvents() {
  for (;;) {
    EvdevPad::Next next = device_->next();
    switch (next.kind) {
      case EvdevPad::Next::Kind::None:
        return std::nullopt;
      case EvdevPad::Next::Kind::Gone:
        lose(next.error);
        return std::nullopt;
      case EvdevPad::Next::Kind::Dropped: {
        // What happened in the gap is unknown: the state is taken as it is now, and nothing acts.
        actions_.clear();
        for (const PadEvent& event : next.resynced) state_->feed(event, actions_);
        state_->feed({EV_SYN, SYN_REPORT, 0}, actions_);
        actions_.clear();
        return PadRead{PadRead::Kind::Gap, state_->stick(), PadKey::Stop, {}, state_->leftShoulder()};
      }
      case EvdevPad::Next::Kind::Event:
        break;
    }
    state_->feed(next.event, actions_);
    if (actions_.empty()) continue;
    for (const PadAction& action : actions_) {
      switch (action.kind) {
        case PadAction::Kind::Stick:
          ready_.push_back({PadRead::Kind::Stick, action.stick, PadKey::Stop, {}});
          break;
        case PadAction::Kind::Key:
          ready_.push_back({PadRead::Kind::Key, {}, action.key, {}});
          break;
        case PadAction::Kind::Shoulder:
          ready_.push_back({PadRead::Kind::Shoulder, {}, PadKey::Stop, {}, action.held});
          break;
      }
    }
    actions_.clear();
    PadRead first = ready_.front();
    ready_.pop_front();
    return first;
  }
}

}  // namespace gamepad
