// What every transport shares: every brick, iterator and look is deleted through its interface, and
// a link that cannot look for a lost brick says so.
#include "device_library/device_library.h"

namespace nFANTOM100 {

void iNXT::destroyNXTIterator(iNXTIterator* iterator) { delete iterator; }

void iNXT::destroyNXT(iNXT* nxt) { delete nxt; }

void iNXT::destroyNXTLook(iNXTLook* look) { delete look; }

// Each transport looks for its own lost bricks; one that cannot, never finds one again.
iNXTLook* iNXT::createLook(tStatus& status) const {
  status.set(kStatusInvalidArgument, "this link cannot look for a lost brick");
  return nullptr;
}

}  // namespace nFANTOM100
