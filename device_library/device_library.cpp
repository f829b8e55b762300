// The library's release operations: every brick and iterator is deleted through its interface.
#include "device_library/device_library.h"

namespace nFANTOM100 {

void iNXT::destroyNXTIterator(iNXTIterator* iterator) { delete iterator; }

void iNXT::destroyNXT(iNXT* nxt) { delete nxt; }

}  // namespace nFANTOM100
