// The allocator of RapidJSON's working stacks in the channel: the request
// reader's, the reply writer's and its string buffer's.
//
// Running out of memory throws std::bad_alloc instead of handing RapidJSON a
// null pointer it would write through. The header also corrects RapidJSON
// 1.1.0's (Debian 12's) room check on stacks that use this allocator: it
// computes `stackTop_ + n` while the stack is still unallocated, adding n to
// a null pointer on the first push of every parse and every reply
// (undefined behaviour, reported by UndefinedBehaviorSanitizer). Later
// RapidJSON compares the free distance instead, as the specialisation below
// does. Include this header before RapidJSON's reader or writer is used.
#pragma once

#include <rapidjson/internal/stack.h>
#include <rapidjson/rapidjson.h>

#include <cstddef>
#include <cstdlib>
#include <new>

namespace zo::common {

class JsonAllocator {
 public:
  static const bool kNeedFree = true;
  void* Malloc(std::size_t size) {
    if (size == 0) return nullptr;
    void* p = std::malloc(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  void* Realloc(void* original, std::size_t, std::size_t newSize) {
    if (newSize == 0) {
      std::free(original);
      return nullptr;
    }
    void* p = std::realloc(original, newSize);
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  static void Free(void* p) { std::free(p); }
};

}  // namespace zo::common

template <>
template <typename T>
RAPIDJSON_FORCEINLINE void rapidjson::internal::Stack<zo::common::JsonAllocator>::Reserve(
    std::size_t count) {
  if (RAPIDJSON_UNLIKELY(static_cast<std::ptrdiff_t>(sizeof(T) * count) > (stackEnd_ - stackTop_)))
    Expand<T>(count);
}
