// How long a connect to a brick is given, over a Bluetooth socket or a port that connects at its
// open: shared by every stream's transport.
#pragma once

#include <chrono>

namespace nFANTOM100 {

// Paging a brick can take several seconds; a connect that hangs longer will not succeed.
constexpr std::chrono::milliseconds kConnectTimeout{10000};
// A lost brick is looked for while the keys are read: a connect then gets no longer than this,
// so that Enter is never held up for long.
constexpr std::chrono::milliseconds kReconnectTimeout{1500};

}  // namespace nFANTOM100
