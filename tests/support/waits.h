// How long a test waits for what it expects to happen. Every wait returns as soon as the state
// is reached, so a long bound costs a healthy run nothing; a short one fails a sanitizer build
// on a machine with every core busy, where what takes a second on a quiet machine can take a
// minute. A test that checks that something does not happen sleeps its own, short, spell.
#pragma once

#include <chrono>

namespace qz::testsupport {

// For a state: a request at a peer, a line in the output, a file, a count reached.
inline constexpr std::chrono::seconds kStateWait{90};
// For a process told to stop, or bound to fail, to exit (a sanitizer build checks its whole
// heap for leaks as it exits).
inline constexpr std::chrono::seconds kExitWait{60};

}  // namespace qz::testsupport
