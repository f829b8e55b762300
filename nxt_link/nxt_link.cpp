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

// The frames ask for no reply, so there is no response buffer.
constexpr bool kNoReply = false;
constexpr std::uint8_t* kNoResponseBuffer = nullptr;
constexpr std::uint32_t kNoResponseBufferSize = 0;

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

LinkResult NxtLink::send(DriveState state) {
  if (!handles_->brick) return LinkFailure{LinkFailure::Kind::Gone, {}};
  LinkResult first;
  for (auto [port, power] : {std::pair{kOutputPortA, state.portAPower}, std::pair{kOutputPortC, state.portCPower}}) {
    addressOutputCommandFrame(handles_->directCommandBuffer, port, power);
    handles_->brick->sendDirectCommand(kNoReply, handles_->directCommandBuffer.data(),
                                       static_cast<std::uint32_t>(handles_->directCommandBuffer.size()),
                                       kNoResponseBuffer, kNoResponseBufferSize, handles_->status);
    if (!first) first = resultOf(handles_->status);
  }
  return first;
}

void NxtLink::close() { handles_->brick.reset(); }

}  // namespace nxt_link
