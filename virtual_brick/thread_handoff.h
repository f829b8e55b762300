// Hand-overs between threads that happen inside GLib, made visible to ThreadSanitizer: GLib is not
// built with it, so it cannot see that umockdev's worker thread starts after the brick is set up.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define NXT_DRIVE_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NXT_DRIVE_THREAD_SANITIZER 1
#endif
#endif

#ifdef NXT_DRIVE_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

namespace emulated_brick {

// What this thread wrote to `object` so far is seen by the thread that takes it over next.
inline void handOver(void* object) {
#ifdef NXT_DRIVE_THREAD_SANITIZER
  __tsan_release(object);
#else
  (void)object;
#endif
}

// Sees what the thread that handed `object` over wrote to it.
inline void takeOver(void* object) {
#ifdef NXT_DRIVE_THREAD_SANITIZER
  __tsan_acquire(object);
#else
  (void)object;
#endif
}

}  // namespace emulated_brick
