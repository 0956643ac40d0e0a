/*
 * Builds the version line; an undefined build time or revision reads "unknown".
 */
#include "agents/qz-mssql-metrics/options.h"

#ifndef QZ_BUILD_TIME
#define QZ_BUILD_TIME "unknown"
#endif
#ifndef QZ_GIT_REVISION
#define QZ_GIT_REVISION "unknown"
#endif

namespace qz::qz_mssql_metrics {

const char* BuildVersion() {
  // Adjacent literals join at compile time; __VERSION__ is the compiler's version.
  return "qz-mssql-metrics 1.8.429 built " QZ_BUILD_TIME " with gcc " __VERSION__ " from revision " QZ_GIT_REVISION;
}

}  // namespace qz::qz_mssql_metrics
