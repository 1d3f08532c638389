#include "common/freed_memory.h"

#include <malloc.h>


namespace zo::common {

void releaseFreedMemory(std::size_t keptBytes) {
  if (mallinfo2().fordblks > keptBytes) ::malloc_trim(0);
}

}  // namespace zo::common
