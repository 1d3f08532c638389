#include "common/freed_memory.h"

#include <malloc.h>

// Under a sanitizer, allocation goes through the sanitizer's own allocator:
// glibc's heap holds nothing to hand back, and walking it (mallinfo2) after
// the service's mallopt settings read a null arena link.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZO_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZO_SANITIZER_ALLOCATOR 1
#endif
#endif

namespace zo::common {

void releaseFreedMemory(std::size_t keptBytes) {
#ifndef ZO_SANITIZER_ALLOCATOR
  if (mallinfo2().fordblks > keptBytes) ::malloc_trim(0);
#else
  (void)keptBytes;
#endif
}

}  // namespace zo::common
