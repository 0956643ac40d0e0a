// Whether this test program was built under a sanitizer (AddressSanitizer, UBSan or
// ThreadSanitizer). Cases that by their nature run for tens of seconds or more run only in
// the build as shipped, where they find what they look for; the sanitizer builds skip them:
//
//   if (testsupport::kSanitized) GTEST_SKIP() << testsupport::kSanitizedSkip;
#pragma once

namespace qz::testsupport {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(undefined_behavior_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

inline constexpr const char* kSanitizedSkip = "a long case: run in the build as shipped only";

}  // namespace qz::testsupport
