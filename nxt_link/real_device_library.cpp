// The only place where the link names the real device library's static operations.
#include "nxt_link/real_device_library.h"

#include "nxt_link/device_library_seam.h"

namespace nxt_link {
namespace {

class RealDeviceLibrary : public DeviceLibrary {
 public:
  nFANTOM100::iNXTIterator* createNXTIterator(unsigned short searchBluetooth,
                                              unsigned long bluetoothSearchTimeoutSeconds,
                                              nFANTOM100::tStatus& status) override {
    return nFANTOM100::iNXT::createNXTIterator(searchBluetooth, bluetoothSearchTimeoutSeconds, status);
  }
  std::vector<nFANTOM100::tBrickListing> listBricks(unsigned short searchBluetooth,
                                                    unsigned long bluetoothSearchTimeoutSeconds,
                                                    nFANTOM100::tStatus& status) override {
    return nFANTOM100::iNXT::listBricks(searchBluetooth, bluetoothSearchTimeoutSeconds, status);
  }
  nFANTOM100::iNXTIterator* createNXTIteratorFor(const std::string& identity, nFANTOM100::tStatus& status) override {
    return nFANTOM100::iNXT::createNXTIteratorFor(identity, status);
  }
  void destroyNXTIterator(nFANTOM100::iNXTIterator* iterator) override {
    nFANTOM100::iNXT::destroyNXTIterator(iterator);
  }
  void destroyNXT(nFANTOM100::iNXT* nxt) override { nFANTOM100::iNXT::destroyNXT(nxt); }
  void destroyNXTLook(nFANTOM100::iNXTLook* look) override { nFANTOM100::iNXT::destroyNXTLook(look); }
};

}  // namespace

DeviceLibrary& realDeviceLibrary() {
  static RealDeviceLibrary library;
  return library;
}

}  // namespace nxt_link
