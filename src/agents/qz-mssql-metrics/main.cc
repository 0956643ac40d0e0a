// qz-mssql-metrics: the monitoring agent for one SQL Server instance.
#include <malloc.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "agents/action/action.h"
#include "agents/aws/aws.h"
#include "agents/checkin/checkin.h"
#include "agents/common/fatal.h"
#include "agents/common/sendstuff/sendstuff.h"
#include "agents/dbagent/options.h"
#include "agents/dbagent/tags.h"
#include "agents/eventreporter/eventreporter.h"
#include "agents/features/features.h"
#include "agents/metricagent/cloudwatch.h"
#include "agents/metricagent/connect.h"
#include "agents/metricagent/features.h"
#include "agents/metricagent/options/options.h"
#include "agents/metricagent/querysample.h"
#include "agents/metricagent/samplesender.h"
#include "agents/metricagent/startup.h"
#include "agents/queries/api.h"
#include "agents/queries/digestqueue.h"
#include "agents/queryagent/filter/pattern/pattern.h"
#include "agents/qz-mssql-metrics/collectors/collectors.h"
#include "agents/qz-mssql-metrics/collectors/deadlocks.h"
#include "agents/qz-mssql-metrics/collectors/deadlocks_state.h"
#include "agents/qz-mssql-metrics/collectors/privileges.h"
#include "agents/qz-mssql-metrics/collectors/processlist.h"
#include "agents/qz-mssql-metrics/collectors/samples.h"
#include "agents/qz-mssql-metrics/collectors/vars.h"
#include "agents/qz-mssql-metrics/collectors/waitexclusions.h"
#include "agents/qz-mssql-metrics/driver.h"
#include "agents/qz-mssql-metrics/options.h"
#include "agents/qz-mssql-metrics/querycache/querycache.h"
#include "agents/qz-mssql-metrics/tasks/tasks.h"
#include "agents/qz-mssql-metrics/util/util.h"
#include "agents/signals/shutdown.h"
#include "agents/sys/selfmetrics.h"
#include "api-client/client.h"
#include "config/config.h"
#include "core/digest/digest.h"
#include "core/digest/mssql/mssql.h"
#include "core/signals/signals.h"
#include "kit/channel.h"
#include "kit/exit.h"
#include "log/log.h"
#include "platform/aws/ssm.h"
#include "platform/sql/conf_file.h"
#include "xnet/xnet.h"

namespace qz::qz_mssql_metrics {
namespace {

using mssql_metrics::Notice;

Options g_options;

// Channels of the main package, made once and never freed: tasks read them until the
// process ends.
aggregator::SampleChannel* g_metrics = new aggregator::SampleChannel(400);
eventreporter::EventChannel* g_events = new eventreporter::EventChannel(40);
std::shared_ptr<sendstuff::VarsChannel> g_host_vars = sendstuff::NewVarsCh();

struct Shutdown {
  aggregator::ExitedChannel send_to_aggr_exited{1};
  Notice handle_samples_exited{1};
  Notice handle_deadlocks_exited{1};
  kit::Channel<bool> cancel_connect_to_db{0};
  Notice exited_connect_to_db{0};
  std::mutex mu;
  std::shared_ptr<queries::DigestQueue> digest_queue;
  // Made once in Main when sampling may happen; closed by the shutdown hook.
  std::shared_ptr<metricagent::QuerySampleChannel> query_samples;
  std::shared_ptr<dbagent::QueryTagChannel> query_tags;
  std::shared_ptr<DeadlockChannel> deadlocks;  // while get-deadlocks-secs is above 0
  std::shared_ptr<DeadlockDelivery> deadlock_delivery;  // with the channel
  std::vector<std::shared_ptr<sql::Pool>> pools;  // every pool opened, closed by the shutdown
};

// How long API requests may still run once the shutdown has begun: the final batches of a
// working API go out, and a hanging one leaves the ordered flush and the aggregator sender's
// last write well inside the handler's limit.
constexpr auto kApiCutoff = std::chrono::seconds(3);

Shutdown* g_shutdown = new Shutdown();
// The file in the run directory where the deadlock capture's position is kept beside the
// API's copy; one for the process.
deadlockStateLocalStorage* LocalDeadlockStorage(int64_t host) {
  static auto* local =
      new deadlockStateLocalStorage(metricagent::Settings().run_dir, metricagent::AgentName(), host);
  return local;
}

void KeepPool(const std::shared_ptr<sql::Pool>& pool) {
  std::lock_guard<std::mutex> l(g_shutdown->mu);
  g_shutdown->pools.push_back(pool);
}

features::FeaturePtr g_query_metrics, g_processlist, g_cloudwatch, g_deadlocks;

// The SQL Server driver as the connection loop's connector.
class MssqlConnector final : public metricagent::Connector {
 public:
  std::string HostType() const override { return d_.HostType(); }
  std::pair<common::Credentials, kit::Error> SetupUser(const common::Credentials& creds,
                                                       const std::string& bindings) override {
    auto [c, err] = d_.SetupUser(creds, bindings);
    return {c.value_or(common::Credentials{}), err};
  }
  Attempt TryConnecting(const common::Credentials& creds, const std::string& bindings) override {
    ConnectResult r = d_.TryConnecting(creds, bindings);
    Attempt a;
    a.connection = r.pool;
    a.error = r.error;
    a.creds = r.creds.value_or(common::Credentials{});
    return a;
  }

 private:
  driver d_;
};

void configInit(config::Config& cfg) {
  SetIdentity(cfg);
  DeclareOptions(cfg, g_options);
  metricagent::ConfigInit();
  if (g_options.truncate_digests_length > 0) digest::SetTruncateDigestsLength(g_options.truncate_digests_length);
  if (!g_options.digest_flag_triggers.empty()) {
    int64_t flags = g_options.trigger_flags.String() == "collapse-tables" ? kCollapseTables
                    : g_options.trigger_flags.String() == "both"           ? (kCollapseColumns | kCollapseTables)
                                                                           : kCollapseColumns;
    digest::SetDigestFlagTriggers(static_cast<digest::SqlDigestFlags>(flags), g_options.digest_flag_triggers.Items());
  }
  // With digest-hex-in-object-names off, hex runs in object names are spared from digesting.
  if (!dbagent::Settings().digest_hex_in_object_names) mssql::SetDigestFlags(static_cast<digest::SqlDigestFlags>(0x8018));
  ClampOptions(g_options);
}

void initFeatures(const std::shared_ptr<polytick::Ticker>& ticker) {
  metricagent::InitFeatures(ticker);
  auto reg = [](const char* name, const char* desc, bool disabled) {
    auto f = features::Register(name, desc);
    f->SetState(disabled ? features::Disabled : features::Initializing);
    return f;
  };
  g_query_metrics = reg("Query Metrics", "Off-host query metrics", g_options.enable_offhost.String() == "false");
  g_processlist = reg("DB Processlist", "Processlist", g_options.get_processlist_secs < 1);
  g_cloudwatch = reg("CloudWatch Metrics", "CloudWatch metrics", g_options.enable_cloudwatch.String() == "false");
  g_deadlocks = reg("Deadlocks", "Deadlocks", g_options.get_deadlocks_secs < 1);
}

mssql_metrics::ShutdownParts CurrentParts() {
  Shutdown& s = *g_shutdown;
  mssql_metrics::ShutdownParts p;
  p.ticker = metricagent::GlobalTicker();
  p.cancel_connect_to_db = &s.cancel_connect_to_db;
  p.cancel_work = [] {
    std::vector<std::shared_ptr<sql::Pool>> pools;
    {
      std::lock_guard<std::mutex> l(g_shutdown->mu);
      pools = g_shutdown->pools;
    }
    // Closing refuses new statements, so a collector that would try its next one on a frozen
    // server fails at once, and stops a running one at its next block of rows. One that waits
    // for a server that does not answer is not cut short; the hook leaves it behind.
    for (const auto& pool : pools) pool->Close();
    if (api_client::Client* c = metricagent::APIClient()) {
      c->CancelRequestsAt(std::chrono::steady_clock::now() + kApiCutoff);
    }
  };
  p.close_digest_queue = [] {
    std::shared_ptr<queries::DigestQueue> q;
    {
      std::lock_guard<std::mutex> l(g_shutdown->mu);
      q = g_shutdown->digest_queue;
    }
    if (q) q->Close();
  };
  p.close_query_samples = [] {
    std::shared_ptr<metricagent::QuerySampleChannel> c;
    {
      std::lock_guard<std::mutex> l(g_shutdown->mu);
      c = g_shutdown->query_samples;
    }
    if (c) c->close();
  };
  p.handle_samples_exited = &s.handle_samples_exited;
  p.close_deadlocks = [] {
    std::shared_ptr<DeadlockChannel> c;
    {
      std::lock_guard<std::mutex> l(g_shutdown->mu);
      c = g_shutdown->deadlocks;
    }
    if (c) c->close();
  };
  p.handle_deadlocks_exited = &s.handle_deadlocks_exited;
  p.metrics = g_metrics;
  p.send_to_aggr_exited = &s.send_to_aggr_exited;
  p.exited_connect_to_db = &s.exited_connect_to_db;
  return p;
}

// The query-statistics task: its own read-only pool, so that its heavy statements never
// hold up the per-second collectors. Without that pool, or when the poller ends by itself
// while the agent runs, the agent shuts down.
void StartQueryMetrics(const checkin::StatePtr& state, const common::Credentials& creds, Env base,
                       std::shared_ptr<queries::DigestQueue> digests, std::shared_ptr<polytick::Ticker> ticker) {
  kit::spawn(state->Name(), [state, creds, base, digests, ticker] {
    auto pool = getDB(creds, true);
    if (!pool.ok()) {
      log::Warn("unable to create dedicated connection for GetQueryMetrics(); quitting");
      state->Error("");
      state->Exit();
      signals::SelfInterrupt();
      return;
    }
    KeepPool(*pool);
    (*pool)->SetMaxOpen(2);
    (*pool)->SetMaxIdle(2);
    auto sub = ticker->Subscribe(state->Name());
    Env env = base;
    env.pool = pool->get();
    querycache::GetQueryMetrics(env, digests.get(), sub->C(), *state);
    sub->Unsubscribe();
    state->Exit();
    if (!ticker->Stopped()) {
      log::Print("GetQueryMetrics() exited unexpectedly; quitting");
      signals::SelfInterrupt();
    }
    (*pool)->Close();
  });
}

// The server-variable poller, the privilege check that waits for its first variables, and
// the per-second collectors. Each collector task owns a copy of the Env.
void StartCollectors(const mssql_metrics::TaskEnv& env, const std::shared_ptr<sql::Pool>& pool,
                     api_client::Client& client, int64_t host, const checkin::StatePtr& query_metrics,
                     const common::Credentials& creds) {
  Env cenv;
  cenv.pool = pool.get();  // the pool lives as long as the process: Main never returns
  cenv.metrics = g_metrics;
  cenv.host_id = static_cast<uint64_t>(host);
  cenv.marker = metricagent::QueryMarker();
  cenv.max_text_bytes =
      util::StatementTextBound(digest::MaxDigestLength(), dbagent::Settings().max_sample_length,
                               dbagent::Settings().max_important_sample_length);

  const int vars_secs = PeriodSecs(g_options.get_vars_secs);
  mssql_metrics::SpawnWrapped(env, {"getVars", {}, {}},
                              [cenv, vars_secs](polytick::Subscriber& sub, polytick::TickChannel& ticks,
                                                checkin::State& state) {
                                getVars(cenv, *g_host_vars, *g_events, sub, ticks, vars_secs, state);
                              });

  checkPrivileges(cenv, *g_events, g_options.get_deadlocks_secs > 0);

  std::shared_ptr<queries::DigestQueue> digests;
  {
    std::lock_guard<std::mutex> l(g_shutdown->mu);
    digests = g_shutdown->digest_queue;
  }
  if (query_metrics) StartQueryMetrics(query_metrics, creds, cenv, digests, env.ticker);

  using Collector = void (*)(const Env&, polytick::TickChannel&, checkin::State&);
  auto start = [&](const char* name, Collector fn) {
    mssql_metrics::SpawnWrapped(env, {name, {}, {}},
                                [cenv, fn](polytick::Subscriber&, polytick::TickChannel& ticks,
                                           checkin::State& state) { fn(cenv, ticks, state); });
  };
  start("getOsSysInfo", &getOsSysInfo);
  start("getOsPerformanceCounters", &getOsPerformanceCounters);
  start("getWaitCategories", &getWaitCategories);
  {
    auto fetch = FetchWaitExclusionsFrom(client.Queries);
    mssql_metrics::SpawnWrapped(env, {"getWaitTypeExclusions", {}, {}},
                                [fetch](polytick::Subscriber& sub, polytick::TickChannel& ticks, checkin::State&) {
                                  getWaitTypeExclusions(sub, ticks, 60, fetch);
                                });
  }
  start("getIoPending", &getIoPending);
  const std::string mode = g_options.monitor_os_buffer_descriptors.String();
  if (mode != "false") {
    mssql_metrics::SpawnWrapped(env, {"getBufferDescriptors", {}, {}},
                                [cenv, mode](polytick::Subscriber&, polytick::TickChannel& ticks,
                                             checkin::State& state) {
                                  getBufferDescriptors(cenv, ticks, mode, state);
                                });
  }
  start("getDatabaseMetrics", &getDatabaseMetrics);

  // Sessions are counted and their digests queued; with a query-sample channel the running
  // statements also go through the filter chain, and the chosen ones' tags to the tag sender.
  std::shared_ptr<metricagent::QuerySampleChannel> samples;
  std::shared_ptr<dbagent::QueryTagChannel> tags;
  {
    std::lock_guard<std::mutex> l(g_shutdown->mu);
    samples = g_shutdown->query_samples;
    tags = g_shutdown->query_tags;
  }
  SampleStep step;
  if (samples) {
    auto chain = NewProcesslistFilterChain(dbagent::Settings(), metricagent::PatternFilter());
    if (!chain.ok()) log::Fatal(chain.error().message());
    SamplingEnv senv;
    senv.chain = *chain;
    senv.pool = cenv.pool;
    senv.marker = cenv.marker;
    senv.host_id = host;
    senv.max_sample_length = dbagent::Settings().max_sample_length;
    senv.max_important_sample_length = dbagent::Settings().max_important_sample_length;
    senv.samples = samples.get();
    step = NewSampleStep(std::move(senv));
  }
  const int processlist_secs = PeriodSecs(g_options.get_processlist_secs);
  mssql_metrics::SpawnWrapped(
      env, {"getProcesslist", [](const checkin::StatePtr& s) { g_processlist->MirrorCheckin(s); }, {}},
      [cenv, digests, processlist_secs, step, tags](polytick::Subscriber& sub, polytick::TickChannel& ticks,
                                                    checkin::State& state) {
        getProcesslist(cenv, digests.get(), sub, ticks, processlist_secs, step, tags.get(), state);
      });

  std::shared_ptr<DeadlockChannel> deadlocks;
  std::shared_ptr<DeadlockDelivery> delivery;
  {
    std::lock_guard<std::mutex> l(g_shutdown->mu);
    deadlocks = g_shutdown->deadlocks;
    delivery = g_shutdown->deadlock_delivery;
  }
  // The capture's position outlives the task: it is read and saved through the API's agent
  // storage and the local file (which the delivery ledger writes), by storage objects that
  // live as long as the process.
  static auto* remote = new deadlockStateRemoteStorage(&client, metricagent::AgentName(), host);
  static auto* storage = new deadlockStateStorages(remote, LocalDeadlockStorage(host));
  DeadlockCapture capture;
  capture.env = cenv;
  capture.digests = digests.get();
  capture.deadlocks = deadlocks.get();
  capture.period_secs = PeriodSecs(g_options.get_deadlocks_secs);
  capture.credentials = creds;
  capture.storage = storage;
  capture.delivery = delivery.get();
  capture.session_memory_kb = g_options.deadlocks_session_memory;
  capture.disable_sampling = metricagent::Settings().disable_sampling;
  mssql_metrics::SpawnWrapped(
      env, {"getDeadlocks", [](const checkin::StatePtr& s) { g_deadlocks->MirrorCheckin(s); }, {}},
      [capture, digests, deadlocks, delivery](polytick::Subscriber& sub, polytick::TickChannel& ticks,
                                              checkin::State& state) {
        getDeadlocks(capture, sub, ticks, state);
      });
}

// The parameter-store client, made while the options are parsed: before the network set-up,
// so its session gets a transport of its own, made from the proxy and certificate options as
// the command line, the environment and the configuration files give them.
void InstallParameterStore() {
  config::SetDefaultParameterStoreFactory([]() -> kit::Result<std::shared_ptr<config::ParameterStore>> {
    const auto& o = metricagent::Settings();
    auto transport = xnet::MakeTransport({o.proxy_uri, o.override_os_certs, o.skip_certs});
    if (!transport.ok()) return transport.error().wrap("bad proxy");
    http::ClientOptions c;
    c.transport = *transport;
    c.timeout = xnet::kClientTimeout;
    aws::SessionOptions session;
    session.client = http::Client(c);
    // A service without a home reads root's credentials and config files, as CloudWatch's
    // session does.
    session.shared_credentials_file = aws::ForcedCredentialsFile(aws::ProcessEnv());
    session.shared_config_file = aws::ForcedConfigFile(aws::ProcessEnv());
    return aws::SsmFactory(std::move(session))();
  });
}

[[noreturn]] void BlockForever() {
  kit::Channel<int> never(0);
  for (;;) never.recv();
}

void Main() {
  metricagent::SetHostType("mssql");
  Shutdown& s = *g_shutdown;
  // Each notice starts full, so the hook never waits for a sender that was never started.
  s.send_to_aggr_exited.try_send(0);
  s.handle_samples_exited.try_send(0);
  s.handle_deadlocks_exited.try_send(0);
  // Parts are read when the hook runs: the ticker and the queue exist only later.
  metricagent::SetShutdownHook([](int, agents::signals::Progress& progress) {
    return mssql_metrics::ShutdownHook(CurrentParts(), progress);
  });

  configInit(config::Global());
  // Slow-action reports go through the event reporter, like every other event, so that an
  // API outage delays them instead of losing them.
  action::SetDefaultEventClient(action::NewQueueEventClient(*g_events));
  auto ticker = metricagent::GlobalTicker();
  initFeatures(ticker);

  const auto& shared = metricagent::Settings();
  const auto& q = dbagent::Settings();
  const int64_t host = static_cast<int64_t>(q.host_id);
  api_client::Client& client = *metricagent::APIClient();

  mssql_metrics::TaskEnv env{ticker, {}};
  {
    std::string token = shared.api_token;
    kit::spawn("SendLoop", [ticker, token, host] {
      mssql_metrics::RunSubscribed(*ticker, "SendLoop", [&](polytick::Subscriber& sub, polytick::TickChannel& ticks) {
        checkin::SendLoop(token, host, ticks, [&sub](int64_t n) { sub.SetPeriod(static_cast<int>(n), 0); });
      });
    });
  }

  if (!shared.disable_sampling || shared.dyn_sample_text) {
    std::lock_guard<std::mutex> l(s.mu);
    s.query_samples = std::make_shared<metricagent::QuerySampleChannel>(metricagent::kQuerySampleChannelCapacity);
  }
  if (g_options.get_deadlocks_secs > 0) {
    std::lock_guard<std::mutex> l(s.mu);
    s.deadlocks = std::make_shared<DeadlockChannel>(kDeadlockChannelCapacity);
    s.deadlock_delivery = std::make_shared<DeadlockDelivery>(LocalDeadlockStorage(host));
  }

  (void)s.send_to_aggr_exited.try_recv();
  metricagent::SendToAggregator(metricagent::AgentName(), *g_metrics, &s.send_to_aggr_exited);

  eventreporter::RegisterCoalesced(std::string(eventreporter::kConnectionErrorType));
  {
    auto resend = shared.event_resend_period;
    api_client::Client* c = &client;
    mssql_metrics::SpawnWrapped(env, {"sendEvents", {}, {}},
                                [c, resend](polytick::Subscriber& sub, polytick::TickChannel& ticks, checkin::State&) {
                                  auto ec = eventreporter::FromClient(*c);
                                  eventreporter::ReportEvents(*ec, *g_events, ticks, resend, &sub);
                                });
  }

  if (auto samples = s.query_samples) {
    auto settings = metricagent::ProcessSampleSenderSettings(metricagent::PatternFilter(), metricagent::GatewayQueries());
    if (!settings.ok()) log::Fatal(settings.error().message());
    (void)s.handle_samples_exited.try_recv();
    mssql_metrics::SpawnWrapped(
        env,
        {"sendQuerySamplesToAPI",
         [](const checkin::StatePtr& st) { metricagent::QuerySamplesFeature()->MirrorCheckin(st); },
         [] { g_shutdown->handle_samples_exited.close(); }},
        [samples, settings = *settings](polytick::Subscriber& sub, polytick::TickChannel& ticks,
                                        checkin::State& state) {
          metricagent::SendQuerySamplesToAPI(*samples, ticks, state, settings, &sub);
        });
  }

  if (auto deadlocks = s.deadlocks) {
    (void)s.handle_deadlocks_exited.try_recv();
    api_client::Client* c = &client;
    auto delivery = s.deadlock_delivery;
    mssql_metrics::SpawnWrapped(
        env, {"sendDeadlocksToAPI", {}, [] { g_shutdown->handle_deadlocks_exited.close(); }},
        [deadlocks, delivery, c](polytick::Subscriber& sub, polytick::TickChannel& ticks, checkin::State& state) {
          sendDeadlocksToAPI(*deadlocks, *c, ticks, state, [&sub] { sub.Unsubscribe(); }, delivery.get());
        });
  }

  MssqlConnector connector;
  auto got = metricagent::ConnectToDB(connector, std::nullopt, s.cancel_connect_to_db);
  s.exited_connect_to_db.close();
  if (!got.connection) BlockForever();  // cancelled: the signal handler ends the process
  auto pool = std::static_pointer_cast<sql::Pool>(got.connection);
  KeepPool(pool);
  pool->SetMaxOpen(3);
  pool->SetMaxIdle(3);

  {
    const uint64_t h = static_cast<uint64_t>(host);
    const std::string agent = metricagent::AgentName();
    // The dropped-tick report rides on the API-traffic task's ticks (one wake-up a second
    // for both), under its own check-in state and placeholder subscription.
    mssql_metrics::SpawnWrapped(
        env, {"GetApiTraffic", {}, {}},
        [ticker, h, agent](polytick::Subscriber&, polytick::TickChannel& ticks, checkin::State& state) {
          auto missed_state = checkin::StartWithTimeout("sys.GetMissedMultiticks", std::chrono::nanoseconds(0));
          checkin::RunTask(missed_state, [&] {
            mssql_metrics::RunDry(*ticker, "sys.GetMissedMultiticks", [&] {
              sys::MissedMultiticks missed(h, agent, {ticker});
              sys::GetSelfMetrics(*g_metrics, h, agent, ticks, state, missed);
            });
          });
        });
  }
  {
    auto vars = g_host_vars;
    api_client::Client* c = &client;
    kit::spawn("SendVarsToAPI", [vars, c, host, ticker] {
      auto vc = sendstuff::FromClient(*c);
      sendstuff::SendVarsToAPI(*vars, *vc, host, *ticker);
    });
  }

  if (g_options.enable_cloudwatch.String() != "false") {
    metricagent::MonitorCloudWatch(g_options.enable_cloudwatch.String(), got.creds, ticker, *g_metrics, *g_host_vars,
                                   g_cloudwatch);
  }

  checkin::StatePtr query_metrics;
  if (g_options.enable_offhost.String() != "false") {
    query_metrics = checkin::StartWithTimeout("GetQueryMetrics", std::chrono::nanoseconds(0));
    g_query_metrics->MirrorCheckin(query_metrics);
  }

  if (q.enable_query_tags) {
    auto tags = std::make_shared<dbagent::QueryTagChannel>(dbagent::kQueryTagChannelCapacity);
    {
      std::lock_guard<std::mutex> l(s.mu);
      s.query_tags = tags;
    }
    api_client::Client* c = &client;
    const std::string agent = metricagent::AgentName();
    mssql_metrics::SpawnWrapped(
        env, {"ProcessTags", {}, {}},
        [tags, c, agent](polytick::Subscriber& sub, polytick::TickChannel& ticks, checkin::State&) {
          dbagent::ResultLogger reporter;
          dbagent::ProcessTags(*tags, ticks, c, reporter, agent, g_metrics, &sub);
        });
    log::Print("Query Tags enabled");
  }

  {
    auto sub = ticker->Subscribe("DigestQueue");
    // Saturated, not wrapped: every value from 2 up asks for digests without their text.
    const int obfuscation = static_cast<int>(std::clamp<int64_t>(
        shared.query_obfuscation, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    auto dq = queries::DigestQueue::New(500, static_cast<uint64_t>(shared.max_query_slots), obfuscation,
                                        queries::NewApiClient(client),
                                        sub->C(), [sub] { sub->Unsubscribe(); }, sub.get());
    std::lock_guard<std::mutex> l(s.mu);
    s.digest_queue = dq;
  }
  StartCollectors(env, pool, client, host, query_metrics, got.creds);
  log::Debug("start-up done; waiting for a shutdown signal");
  log::EndStartupStderr();
  BlockForever();
}

}  // namespace
}  // namespace qz::qz_mssql_metrics

int main(int argc, char** argv) {
  // Heavy work runs on one thread at a time, so a malloc arena per thread buys nothing but memory.
  ::mallopt(M_ARENA_MAX, 1);
  // A fixed mapping threshold: blocks of 256 KiB and more (a plan or deadlock report of many
  // megabytes and its copies) are mapped on their own and go back to the system when freed.
  // Left dynamic, the first such free raises the threshold to 32 MiB and later large values
  // land in the heap, which keeps the pages after a burst. Free space above 1 MiB at the top
  // of the heap is returned as well.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
  // Before any thread starts, so that only the signal readers receive them.
  qz::kit::block_signals();
  // Points the SQL driver at the agent's own configuration through the environment, which
  // may be changed only while no other thread reads it. A failure is the first login's error.
  (void)qz::sql::InitFreeTDSConfig();
  qz::agents::signals::EndStartupOnSignals(qz::qz_mssql_metrics::kName, qz::qz_mssql_metrics::kVersion);
  qz::config::Global().SetCommandLine(argc, argv);
  // Options may come from the parameter store: its client must be in place before the parse.
  qz::qz_mssql_metrics::InstallParameterStore();
  qz::common::RunMain([] { qz::qz_mssql_metrics::Main(); });
  return 0;
}
