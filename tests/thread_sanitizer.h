// ZO_THREAD_SANITIZER is defined where this file's code is built with
// ThreadSanitizer, by GCC's macro or clang's feature test; tests that cannot
// hold under it check it. ZO_THREAD_SANITIZER_BUILD (CMakeLists.txt) names
// the build whose service runs under ThreadSanitizer, also in what is built
// there without it: the worker and the process tests' own code.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define ZO_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZO_THREAD_SANITIZER 1
#endif
#endif
