// qz-mssql-metrics: the monitoring agent for one SQL Server instance.
#include "agents/common/fatal.h"
#include "agents/qz-mssql-metrics/options.h"
#include "config/config.h"
#include "kit/exit.h"
#include "log/log.h"

namespace qz::qz_mssql_metrics {
namespace {

Options g_options;

void configInit(config::Config& cfg) {
  SetIdentity(cfg);
  DeclareOptions(cfg, g_options);
  // Stand-in for the shared agent start-up, which will declare its own options, parse every
  // source once and finish the shared set-up.
  if (kit::Error err = cfg.Parse()) log::Fatal(err.message());
  ClampOptions(g_options);
}

void Main() {
  configInit(config::Global());
  // Stand-in for the rest of the start-up (features, senders, connection, collectors).
  log::Print("qz-mssql-metrics ready");
  kit::exit(0);
}

}  // namespace
}  // namespace qz::qz_mssql_metrics

int main(int argc, char** argv) {
  // Before any thread starts, so that only the signal reader receives them.
  qz::kit::block_signals();
  qz::config::Global().SetCommandLine(argc, argv);
  qz::common::RunMain([] { qz::qz_mssql_metrics::Main(); });
  return 0;
}
