// The library's release operations: every brick, iterator and look is deleted through its interface.
#include "device_library/device_library.h"

namespace nFANTOM100 {

void iNXT::destroyNXTIterator(iNXTIterator* iterator) { delete iterator; }

void iNXT::destroyNXT(iNXT* nxt) { delete nxt; }

void iNXT::destroyNXTLook(iNXTLook* look) { delete look; }

}  // namespace nFANTOM100
