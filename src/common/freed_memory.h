// Handing freed memory back to the system, when there is enough to matter.
#pragma once

#include <cstddef>

namespace zo::common {

// Returns the heap's free memory to the system when it holds more than
// `keptBytes` of it, and does nothing otherwise: giving back a little every
// time would only make the next rendering fault its pages in again. Any thread.
void releaseFreedMemory(std::size_t keptBytes);

}  // namespace zo::common
