// ZO_THREAD_SANITIZER is defined in a build with ThreadSanitizer, by GCC's
// macro or clang's feature test; tests that cannot hold under it check it.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define ZO_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZO_THREAD_SANITIZER 1
#endif
#endif
