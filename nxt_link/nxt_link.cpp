// The link's four steps over the device library.
#include "nxt_link/nxt_link.h"

namespace nxt_link {
namespace {

class RealDeviceLibrary : public DeviceLibrary {
 public:
  nFANTOM100::iNXTIterator* createNXTIterator(unsigned short searchBluetooth,
                                              unsigned long bluetoothSearchTimeoutSeconds,
                                              nFANTOM100::tStatus& status) override {
    return nFANTOM100::iNXT::createNXTIterator(searchBluetooth, bluetoothSearchTimeoutSeconds, status);
  }
  void destroyNXTIterator(nFANTOM100::iNXTIterator* iterator) override {
    nFANTOM100::iNXT::destroyNXTIterator(iterator);
  }
  void destroyNXT(nFANTOM100::iNXT* nxt) override { nFANTOM100::iNXT::destroyNXT(nxt); }
};

}  // namespace

DeviceLibrary& realDeviceLibrary() {
  static RealDeviceLibrary library;
  return library;
}

NxtLink::~NxtLink() {
  if (iterator_ != nullptr) library_.destroyNXTIterator(iterator_);
  close();
}

bool NxtLink::search() {
  iterator_ = library_.createNXTIterator(kSearchBluetooth, kBluetoothSearchTimeoutSeconds, status_);
  if (status_.isFatal()) {
    // No brick: the iterator, if any, is not used further.
    iterator_ = nullptr;
    return false;
  }
  if (iterator_ == nullptr) {
    status_.set(nFANTOM100::kStatusNoBrickFound, "the search returned no brick");
    return false;
  }
  return true;
}

bool NxtLink::open() {
  if (iterator_ == nullptr) return false;
  brick_ = iterator_->getNXT(status_);
  library_.destroyNXTIterator(iterator_);
  iterator_ = nullptr;
  if (brick_ == nullptr) {
    if (status_.isNotFatal()) status_.set(nFANTOM100::kStatusCommunicationFailed, "the brick did not open");
    return false;
  }
  if (status_.isFatal()) {
    close();
    return false;
  }
  return true;
}

bool NxtLink::send(const OutputCommandFrame& frame) {
  if (brick_ == nullptr) return false;
  brick_->sendDirectCommand(false, frame.data(), static_cast<std::uint32_t>(frame.size()), nullptr, 0,
                            status_);
  return status_.isNotFatal();
}

void NxtLink::close() {
  if (brick_ == nullptr) return;
  library_.destroyNXT(brick_);
  brick_ = nullptr;
}

}  // namespace nxt_link
