// Where the test programs find the checkout they were built from.
//
// The paths are compiled into one small file only, so that every other test file is the same
// in every checkout and its compiled form can be reused from the build cache.
#pragma once

#include <string>

namespace qz::testsupport {

// The top of the source tree (absolute).
const std::string& SourceDir();
// A scenario file of tests/scenarios by its file name.
std::string ScenarioPath(const std::string& name);

}  // namespace qz::testsupport
