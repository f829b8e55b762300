// The key loop's one wait over everything it watches. Each source adds what it waits on; the loop
// then waits once. Each platform has its own kind of waitable: descriptors and poll on Linux,
// handles and WaitForMultipleObjects on Windows. This is the one place that tells them apart.
#pragma once

#if defined(_WIN32)
#include "common/wait_list_windows.h"
#else
#include "common/wait_list_posix.h"
#endif
