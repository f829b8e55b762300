// The link's steps over the device library, and the one translation of its status.
#include "nxt_link/nxt_link.h"

#include "nxt_link/device_library_seam.h"
#include "nxt_link/output_command_frame.h"

namespace nxt_link {
namespace {

using nFANTOM100::tStatus;

// Search Bluetooth as well as USB, waiting for it at most this long.
constexpr bool kAlsoSearchBluetooth = true;
constexpr unsigned long kBluetoothSearchTimeoutSeconds = 5;


LinkFailure::Kind kindOf(std::int32_t code) {
  switch (code) {
    case nFANTOM100::kStatusNoBrickFound:
      return LinkFailure::Kind::NoBrick;
    case nFANTOM100::kStatusPermissionDenied:
      return LinkFailure::Kind::PermissionDenied;
    case nFANTOM100::kStatusBrickBusy:
      return LinkFailure::Kind::Busy;
    case nFANTOM100::kStatusBrickGone:
      return LinkFailure::Kind::Gone;
    case nFANTOM100::kStatusTimedOut:
      return LinkFailure::Kind::TimedOut;
    case nFANTOM100::kStatusNotPaired:
      return LinkFailure::Kind::NotPaired;
    case nFANTOM100::kStatusBrickUnreachable:
      return LinkFailure::Kind::Unreachable;
    case nFANTOM100::kStatusConnectionRefused:
      return LinkFailure::Kind::Refused;
    case nFANTOM100::kStatusBluetoothUnsupported:
      return LinkFailure::Kind::NoBluetooth;
    case nFANTOM100::kStatusCancelled:
      return LinkFailure::Kind::Cancelled;
    case nFANTOM100::kStatusHaltCleared:
      return LinkFailure::Kind::HaltCleared;
    default:
      return LinkFailure::Kind::Other;
  }
}

// The one place where a device-library status becomes the link's own result.
LinkResult resultOf(const tStatus& status) {
  if (status.isNotFatal()) return std::nullopt;
  return LinkFailure{kindOf(status.getCode()), status.getText()};
}

struct ReleaseIterator {
  DeviceLibrary* library;
  void operator()(nFANTOM100::iNXTIterator* iterator) const { library->destroyNXTIterator(iterator); }
};
struct ReleaseBrick {
  DeviceLibrary* library;
  void operator()(nFANTOM100::iNXT* brick) const { library->destroyNXT(brick); }
};

}  // namespace

struct NxtLink::Handles {
  explicit Handles(DeviceLibrary& library) : library(library), iterator(nullptr, {&library}), brick(nullptr, {&library}) {}

  DeviceLibrary& library;
  // One status record for the whole run: each call receives what the one before left.
  tStatus status;
  OutputCommandFrame directCommandBuffer = buildOutputCommandFrame();
  PairSchedule schedule;
  std::unique_ptr<nFANTOM100::iNXTIterator, ReleaseIterator> iterator;
  // Declared last, so that the brick goes before anything it might still need.
  std::unique_ptr<nFANTOM100::iNXT, ReleaseBrick> brick;
};

NxtLink::NxtLink(DeviceLibrary& library) : handles_(std::make_unique<Handles>(library)) {}

NxtLink::~NxtLink() = default;

LinkResult NxtLink::search() {
  handles_->iterator.reset(handles_->library.createNXTIterator(kAlsoSearchBluetooth, kBluetoothSearchTimeoutSeconds,
                                                                handles_->status));
  return resultOf(handles_->status);
}

LinkResult NxtLink::open() {
  if (!handles_->iterator) return LinkFailure{LinkFailure::Kind::NoBrick, {}};
  handles_->brick.reset(handles_->iterator->getNXT(handles_->status));
  handles_->iterator.reset();
  return resultOf(handles_->status);
}

void NxtLink::drive(DriveState state) { handles_->schedule.drive(state); }

void NxtLink::stop() {
  if (handles_->schedule.stop() && handles_->brick) handles_->brick->cancelDirectCommand();
}

void NxtLink::addPollDescriptors(std::vector<pollfd>& descriptors, int& timeoutMs) {
  if (handles_->brick && handles_->schedule.frameOnItsWay()) handles_->brick->getPollDescriptors(descriptors, timeoutMs);
}

std::vector<PairOutcome> NxtLink::finishFrames() {
  std::vector<PairOutcome> done;
  if (!handles_->brick || !handles_->schedule.frameOnItsWay()) return done;
  if (!handles_->brick->finishDirectCommand(handles_->status)) return done;
  if (std::optional<PairOutcome> pair = handles_->schedule.finished(resultOf(handles_->status))) {
    done.push_back(*pair);
  }
  return done;
}

std::vector<PairOutcome> NxtLink::startFrames() {
  std::vector<PairOutcome> done;
  while (std::optional<Frame> frame = handles_->schedule.next()) {
    if (handles_->brick) {
      addressOutputCommandFrame(handles_->directCommandBuffer, frame->port, frame->power);
      // The brick handles commands in order, so confirming port C's frame confirms the pair.
      handles_->brick->startDirectCommand(frame->endsPair, handles_->directCommandBuffer.data(),
                                          static_cast<std::uint32_t>(handles_->directCommandBuffer.size()),
                                          handles_->status);
    } else {
      handles_->status.set(nFANTOM100::kStatusBrickGone, {});
    }
    // A frame that did not start, or finished at once, leaves room for the next one.
    if (handles_->status.isNotFatal() && !handles_->brick->finishDirectCommand(handles_->status)) break;
    if (std::optional<PairOutcome> pair = handles_->schedule.finished(resultOf(handles_->status))) {
      done.push_back(*pair);
    }
  }
  return done;
}

bool NxtLink::idle() const { return handles_->schedule.idle(); }

void NxtLink::close() { handles_->brick.reset(); }

}  // namespace nxt_link
