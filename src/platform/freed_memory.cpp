/*
 * Trims the heap once its free bytes exceed the given allowance.
 */
#include "platform/freed_memory.h"

#include <malloc.h>


namespace zo::platform {

void releaseFreedMemory(std::size_t keptBytes) {
  if (mallinfo2().fordblks > keptBytes) ::malloc_trim(0);
}

}  // namespace zo::platform
