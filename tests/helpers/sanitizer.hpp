// Whether this test program was built with a sanitizer (make sanitize), for the few tests whose
// method the sanitizer's own runtime stands in the way of.
#pragma once

namespace tolvane::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// Set by the build (tests/CMakeLists.txt): GCC has no macro of its own for this one.
#if defined(TOLVANE_UNDEFINED_SANITIZER)
inline constexpr bool kUndefinedSanitizer = true;
#else
inline constexpr bool kUndefinedSanitizer = false;
#endif

// ThreadSanitizer runs vfork() as fork(): the error of a child that fails to start, written into
// the memory it shares with its parent under vfork, then never reaches the parent, which sees a
// started child that exits with 127.
inline constexpr bool kVforkIsFork = kThreadSanitizer;

// Both replace the C library's allocator with their own.
inline constexpr bool kSanitizerAllocator = kAddressSanitizer || kThreadSanitizer;

}  // namespace tolvane::test
