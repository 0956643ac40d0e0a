// Whether this build runs under a sanitizer. The agent binary of the same build then does
// too, and its memory and CPU figures say nothing about the shipped binary's.
#pragma once

namespace qz::testsupport {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif

}  // namespace qz::testsupport
