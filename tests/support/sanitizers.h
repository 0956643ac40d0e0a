// Whether this test program was built under a sanitizer. A test that starts the binary again
// and again for what it only parses, with nothing shared between threads to watch, takes a
// second per start there and runs in the normal build only.
#pragma once

namespace qz::testsupport {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

}  // namespace qz::testsupport
