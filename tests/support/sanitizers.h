// Whether this test program was built under a sanitizer. The agent binary of the same build
// then is too: its memory and CPU figures say nothing about the shipped binary's, and a case
// that starts it again and again, or runs for a minute, only adds time there.
#pragma once

namespace qz::testsupport {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif

}  // namespace qz::testsupport
