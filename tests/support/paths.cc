#include "support/paths.h"

namespace qz::testsupport {

const std::string& SourceDir() {
  static const std::string dir = QZ_TEST_SOURCE_DIR;
  return dir;
}

std::string ScenarioPath(const std::string& name) { return SourceDir() + "/tests/scenarios/" + name; }

}  // namespace qz::testsupport
