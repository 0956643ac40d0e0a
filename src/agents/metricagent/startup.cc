#include "agents/metricagent/startup.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "agents/action/action.h"
#include "agents/checkin/checkin.h"
#include "agents/common/aggregator/launcher.h"
#include "agents/common/fatal.h"
#include "agents/common/helpers.h"
#include "agents/dbagent/options.h"
#include "agents/metricagent/features.h"
#include "agents/metricagent/options/options.h"
#include "agents/sys/locking/locking.h"
#include "agents/sys/ps/netns.h"
#include "agents/queryagent/filter/pattern/pattern.h"
#include "agents/tags/tags.h"
#include "api-client/client.h"
#include "config/config.h"
#include "core/os/os.h"
#include "core/prof/prof.h"
#include "core/digest/digest.h"
#include "kit/panic.h"
#include "kit/processor.h"
#include "kit/task.h"
#include "kit/text.h"
#include "log/log.h"
#include "log/logfile/logfile.h"
#include "robustly/robustly.h"
#include "security-gateway/client/client.h"
#include "xnet/xnet.h"

namespace qz::metricagent {
namespace {

constexpr int64_t kMaxSampleLength = 63488;
constexpr int64_t kMaxDigestLength = 65000;
// Where the lock goes when another user made the default lock directory: a directory only
// root can make, the same for every agent of the host.
constexpr const char* kLockFallback = "/run/quenzar";

struct State {
  std::string host_type;
  agents::signals::Cleanup shutdown_hook;
  std::unique_ptr<api_client::Client> client;
  // The shutdown event's own client: the shutdown cuts the requests of the other one off.
  std::unique_ptr<api_client::Client> event_client;
  // A signal's shutdown may read these while the start-up still sets them.
  std::mutex shared_mu;
  std::shared_ptr<polytick::Ticker> ticker;
  std::shared_ptr<tags::Syncer> syncer;
  std::string agent_name;
  int64_t host_id = 0;
  std::string marker = BuildQueryMarker('=');
  bool restrict_comments = false;
  std::unique_ptr<RE2> comment_re;
  robustly::RunOptions robust;
  std::unique_ptr<security_gateway::Client> gateway;
  std::shared_ptr<filter::pattern::PatternFilter> pattern;
};

State& S() {
  static State* s = new State();  // read by tasks until the process ends
  return *s;
}

std::shared_mutex g_wl_mu;
std::unordered_set<uint64_t> g_wl;

std::string ListText(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}

std::optional<uint64_t> ParseBase(std::string_view text, int base) {
  if (text.empty() || text.front() == '+' || text.front() == '-' || text.front() == ' ') return std::nullopt;
  std::string t(text);
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(t.c_str(), &end, base);
  if (errno != 0 || end != t.c_str() + t.size()) return std::nullopt;
  if (base == 16 && t.size() > 1 && (t[1] == 'x' || t[1] == 'X')) return std::nullopt;
  return static_cast<uint64_t>(v);
}

// A URI whose scheme is http: nothing it carries is encrypted.
bool PlainHTTP(std::string_view uri) {
  const size_t colon = uri.find("://");
  if (colon != 4) return false;
  std::string scheme(uri.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http";
}

// Where a value that ends the start-up came from, for its fatal line: a value the API gave
// is no file of the operator's, and one they set themselves wins over it.
std::string FromWhere(const config::Config& cfg, std::string_view option) {
  const std::string source = cfg.Source(option);
  if (source.empty()) return "";
  if (source == "api") {
    return fmt::format(" (the value came from the API's configuration for this host; a value of {} set on the "
                       "command line, in the environment or in a configuration file takes precedence over it)",
                       option);
  }
  return " (the value came from " + cfg.SourceText(option) + ")";
}

// For an API that refuses the agent at its first request (token unknown, host not there,
// a wrong base URL): the request and the options that decide it.
std::string RefusalHint(const config::Config& cfg, const api_client::Reply& r, int64_t host, const std::string& agent) {
  const int status = r.status_code();
  if (status != 401 && status != 403 && status != 404) return "";
  const std::string base = cfg.Displayed("api-uri", api_client::APIBase());
  return fmt::format("; the API refused GET {}/v2/hosts/{}/agents/{}/config: check api-token (the token of host {}), "
                     "host-id ({}) and api-uri ({})",
                     base, host, agent, host, host, base);
}

// The pattern filter's error, and the option whose pattern it refuses.
std::string_view PatternOption(std::string_view whitelist) {
  return filter::pattern::New(whitelist, "").ok() ? "query-blacklist-pattern" : "query-whitelist-pattern";
}

kit::Error ParseError(std::string_view text) {
  return kit::Error("strconv.ParseUint: parsing " + kit::quote(text) + ": invalid syntax");
}

}  // namespace

void SetHostType(std::string host_type) { S().host_type = std::move(host_type); }
std::string HostType() { return S().host_type; }
void SetShutdownHook(agents::signals::Cleanup hook) { S().shutdown_hook = std::move(hook); }

api_client::Client* APIClient() { return S().client.get(); }
std::shared_ptr<polytick::Ticker> GlobalTicker() {
  std::lock_guard<std::mutex> l(S().shared_mu);
  return S().ticker;
}
std::shared_ptr<tags::Syncer> TagSyncer() {
  std::lock_guard<std::mutex> l(S().shared_mu);
  return S().syncer;
}
std::string AgentName() { return S().agent_name; }
int64_t HostID() { return S().host_id; }
const std::string& QueryMarker() { return S().marker; }
bool RestrictToComments() { return S().restrict_comments; }
bool HasGateway() { return S().gateway != nullptr; }
security_gateway::QueriesService* GatewayQueries() { return S().gateway ? &S().gateway->Queries : nullptr; }
std::shared_ptr<filter::pattern::PatternFilter> PatternFilter() { return S().pattern; }

bool CommentAllowed(std::string_view text) {
  if (!S().restrict_comments) return true;
  if (!S().comment_re) return text.find("/*") != std::string_view::npos || text.find("--") != std::string_view::npos;
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *S().comment_re);
}

std::string BuildQueryMarker(char delimiter) { return std::string("/*qzopts") + delimiter + "sampleexplain*/ "; }

kit::Result<uint64_t> parseQueryID(std::string_view text) {
  if (text.size() == 16) {
    if (auto v = ParseBase(text, 16)) return *v;
    return ParseError(text);
  }
  if (auto v = ParseBase(text, 10); v && *v != 0) return *v;
  if (auto v = ParseBase(text, 16)) return *v;
  return ParseError(text);
}

namespace sampleTextWhitelist {
void Set(uint64_t id, bool flag) {
  std::unique_lock<std::shared_mutex> l(g_wl_mu);
  if (flag) g_wl.insert(id);
  else g_wl.erase(id);
}
bool Get(uint64_t id) {
  std::shared_lock<std::shared_mutex> l(g_wl_mu);
  return g_wl.count(id) > 0;
}
void ResetForTest() {
  std::unique_lock<std::shared_mutex> l(g_wl_mu);
  g_wl.clear();
}
}  // namespace sampleTextWhitelist

kit::Error LoadSampleTextWhitelist(const std::string& text) {
  if (text.empty()) return {};
  size_t start = 0;
  for (;;) {
    size_t at = text.find(", ", start);
    std::string piece = text.substr(start, at == std::string::npos ? std::string::npos : at - start);
    auto id = parseQueryID(piece);
    if (!id.ok()) {
      log::Warn("Ignoring sample-text-whitelist due to error: " + id.error().message());
      return id.error();
    }
    sampleTextWhitelist::Set(*id, true);
    if (at == std::string::npos) return {};
    start = at + 2;
  }
}

void ClampSampleLengths(int64_t& normal, int64_t& important) {
  if (normal <= 0 || normal > kMaxSampleLength) normal = kMaxSampleLength;
  if (important <= 0 || important > kMaxSampleLength) important = kMaxSampleLength;
  if (important < normal) important = normal;
}

void GoRobust(std::function<void()> f) {
  robustly::RunOptions opts = S().robust;
  kit::spawn("robust", [f = std::move(f), opts] {
    try {
      robustly::Run(f, opts);
    } catch (...) {
      common::CatchPanic();
    }
  });
}

void SendToAggregator(const std::string& agent_name, aggregator::SampleChannel& samples,
                      aggregator::ExitedChannel* exited) {
  GoRobust([agent_name, &samples, exited] {
    const auto& o = Settings();
    common::aggregator::SendToAggregator(o.aggr_uri.Items(), o.aggr_bin_proto, agent_name, samples, exited);
  });
}

std::vector<std::string> ApplyAPIConfig(config::Config& cfg, std::map<std::string, std::string> values) {
  // Options whose value has done its work by the time the API's configuration arrives: the
  // parse and its sources, the API client, the network set-up (its TLS settings among them);
  // and dyn-sample-text, which only local sources may set. A value the API gives them would
  // not take effect, so it is not taken either, and the configuration reported to the API
  // shows the value in force, with the source that set it.
  struct Kept {
    const char* option;
    const char* why;
  };
  static constexpr Kept kKept[] = {
      {"api-token", "it is used from start-up on"},
      {"api-uri", "it is used from start-up on"},
      {"build-version", "it is read at start-up only"},
      {"config-file", "it is read at start-up only"},
      {"dyn-sample-text", "it is taken from local sources only"},
      {"h", "it is read at start-up only"},
      {"help", "it is read at start-up only"},
      {"help-json", "it is read at start-up only"},
      {"help-secret", "it is read at start-up only"},
      {"host-id", "it is used from start-up on"},
      {"license", "it is read at start-up only"},
      {"override-os-certs", "the network is set up before the configuration is fetched"},
      {"parameter-store-prefix", "it is read at start-up only"},
      {"proxy-uri", "the network is set up before the configuration is fetched"},
      {"skip-certs", "the network is set up before the configuration is fetched"},
      {"version", "it is read at start-up only"},
  };
  std::vector<std::string> notes;
  for (const Kept& k : kKept) {
    auto it = values.find(k.option);
    if (it == values.end()) continue;
    const config::Option* opt = cfg.Lookup(k.option);
    // A local source wins over the API in any case; a value that changes nothing is no news.
    if (opt != nullptr && !cfg.IsSet(k.option) && it->second != opt->value->String()) {
      notes.push_back(fmt::format(
          "the API's value {} of {} is not applied, as {}; in force: {}",
          kit::quote(kit::shorten(cfg.Displayed(k.option, it->second), kit::kOutsideTextLimit)), k.option, k.why,
          kit::quote(cfg.Displayed(k.option, opt->value->String()))));
    }
    values.erase(it);
  }
  cfg.SetMultipleWithSource("api", values);
  return notes;
}

void ConfigInit() {
  config::Config& cfg = config::Global();
  auto& o = Settings();
  auto& q = dbagent::Settings();
  State& st = S();

  std::srand(static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count()));
  if (cfg.name.empty()) kit::panic("Config not set");
  DeclareSharedOptions(cfg, o);
  dbagent::ConfigInit(cfg);
  st.agent_name = cfg.name;
  st.host_id = static_cast<int64_t>(q.host_id);
  const std::string name = cfg.name;
  const int64_t host = st.host_id;

  if (o.api_token.empty()) common::Fatalf(3, "api-token flag required.");
  // From here on the process holds the API token, and soon the database password: a crash
  // must not write them into a core file, kept wherever the system puts those. This also
  // keeps other processes of the same user from reading its memory.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    log::Warnf("cannot mark the process as not dumpable: {}", os::ErrnoText(errno));
  }

  // One processor's worth of heavy work at a time, on whichever processor the scheduler
  // picks: the one the agent started on may be the one the server keeps busy.
  kit::LimitToOneProcessor();

  // Said before the first request, which carries the token (and may fail, ending the
  // start-up): the log still writes to standard error here.
  const bool plain_api = PlainHTTP(o.api_uri);
  const std::string plain_api_warning = "api-uri " + kit::quote(cfg.Displayed("api-uri", o.api_uri)) +
                                        " is plain HTTP: the API token goes out unencrypted with every request";
  if (plain_api) log::Warn(plain_api_warning);

  api_client::SetAPIBase(o.api_uri);
  st.client = std::make_unique<api_client::Client>(o.api_token);
  st.event_client = std::make_unique<api_client::Client>(o.api_token);
  api_client::Client& client = *st.client;

  if (kit::Error err = xnet::NetSetup(o.proxy_uri, o.override_os_certs, o.skip_certs)) {
    common::Fatalf(4, "bad proxy: {}", err.message());
  }

  std::vector<std::string> api_notes;  // logged once the log has its output and level
  if (o.fetch_config) {
    api_client::StringMap fetched;
    auto r = client.Agents.GetConfig(host, name, &fetched);
    if (r.error) {
      common::Fatalf(7, "failed to get config from the API: {}{}", r.error.message(), RefusalHint(cfg, r, host, name));
    }
    api_notes = ApplyAPIConfig(cfg, std::map<std::string, std::string>(fetched.begin(), fetched.end()));
  }

  ClampSampleLengths(q.max_sample_length, q.max_important_sample_length);

  client.SetReadOnly(q.dry_run);
  st.event_client->SetReadOnly(q.dry_run);
  {
    action::TimerOptions topts;
    topts.Stale = std::chrono::seconds(60);
    action::SetDefaults(topts, action::NewApiEventClient(client), static_cast<uint64_t>(host));
  }

  const std::string instance = fmt::format("{}_{}", name, host);
  // Before the log may capture standard error: a refused second copy says so on its own
  // standard error and never writes into the running copy's log file.
  std::string lock_note;
  if (!locking::IsSupervisorChild()) {
    // Only the default may move: a directory the operator named is theirs to fix.
    const bool default_dir = cfg.Source("lock-dir").empty();
    locking::LockProcessOrExit(o.lock_dir, instance, default_dir ? kLockFallback : "", &lock_note);
  }

  // Fatal lines from here to the end of the start-up reach the terminal (or the service
  // manager) too, not only the log file or syslog.
  if (o.log_type == "file" || o.log_type == "syslog") log::KeepStartupStderr();
  if (o.log_type == "file") {
    logfile::Options lo;
    // 0 or less means no rotation and no removal; only the upper bounds are checked, so
    // the low values are taken as 0 before they are scaled or narrowed.
    lo.MaxSize = std::max<int64_t>(o.log_max_size, 0) * 1000000;
    // More backups than an int counts is a limit no directory reaches.
    lo.MaxBackups = static_cast<int>(std::clamp<int64_t>(o.log_max_backups, 0, std::numeric_limits<int>::max()));
    lo.CaptureStderr = true;
    lo.CaptureStdout = true;
    if (kit::Error err = log::UseLogfile(common::CleanPath(o.log_dir + "/" + instance + ".log"), &lo)) {
      log::Fatal(err.message());
    }
  } else if (o.log_type == "syslog") {
    if (kit::Error err = log::UseSyslog(instance)) log::Fatal(err.message());
  } else if (o.log_type != "stderr") {
    log::Fatal("illegal value for --log-type:" + o.log_type + FromWhere(cfg, "log-type"));
  }

  // Clamped as a 64-bit value: narrowed first, a level past the int range would wrap.
  log::SetLevel(static_cast<int>(std::clamp<int64_t>(q.log_level, log::DISABLED, log::SOURCE)));
  client.SetLogger([](const std::string& m) { log::Warn(m); });
  st.event_client->SetLogger([](const std::string& m) { log::Warn(m); });
  for (const auto& note : api_notes) log::Print(note);
  if (!lock_note.empty()) log::Warn(lock_note);

  if (o.tags_sync_mode != "merge" && o.tags_sync_mode != "mirror") {
    log::Fatal("Illegal value for --tags-sync-mode: " + kit::quote(o.tags_sync_mode) +
               FromWhere(cfg, "tags-sync-mode"));
  }

  log::Print(fmt::format("{} version {} on host {} starting (binding {}), sending to {} and {}", name,
                         cfg.version.String(), host, o.binding, ListText(o.aggr_uri.Items()), o.api_uri));
  // Again where the log now goes, unless that is standard error, which has it already.
  if (plain_api && o.log_type != "stderr") log::Warn(plain_api_warning);

  StartDynSampleTextSignals(o.dyn_sample_text);

  {
    api_client::Client* c = st.event_client.get();
    agents::signals::SendEvent send = [c, host](const std::string& message) {
      checkin::SendShutdownEvent(*c, host, message);
    };
    std::string version = cfg.version.String();
    agents::signals::Cleanup hook = st.shutdown_hook;
    // Before the task runs: a signal meanwhile waits for its handler.
    agents::signals::OpenSignalChannel();
    kit::spawn("signals", [send, name, version, hook] {
      agents::signals::HandleStandardSignals(send, name, version, hook);
    });
  }

  if (o.fetch_config) {
    api_client::ConfigData data;
    for (const auto& [k, v] : cfg.CurrentConfig()) data.Elems[k] = api_client::ConfigElem{v.Value, v.Source, v.Sensitive};
    if (auto r = client.Agents.ReportConfig(host, name, data); r.error) {
      log::Warnf("can't report config to API: {}", r.error.message());
    }
  }

  if (!o.profiling.empty()) {
    api_client::Client* c = &client;
    kit::spawn("profiling", [c, host, name, option = o.profiling] {
      kit::Error err = prof::Profile(c, host, name, option);
      log::Print(err ? err.message() : "<nil>");
    });
  }

  checkin::Setup(name, cfg.version.String(), cfg.build_version, &client);
  checkin::Send(host);
  checkin::SendStartupEvent(client, host, name, cfg.version.String());

  {
    std::vector<std::string> uris;
    for (const auto& u : o.aggr_uri.Items()) uris.push_back(common::ReplacePathPart(u, "{RUNDIR}", o.run_dir));
    o.aggr_uri = config::StringSlice(std::move(uris));
  }

  {
    std::string delims = q.tag_delimiters->String();
    st.marker = BuildQueryMarker(delims.empty() ? ' ' : delims[0]);
  }

  st.robust.RateLimit = o.robust_rate;
  st.robust.Timeout = o.robust_timeout;
  st.robust.RetryDelay = std::chrono::nanoseconds(0);
  st.robust.PrintStack = true;
  st.robust.Logger = [](std::string_view m) { log::WarnLines(m); };

  (void)LoadSampleTextWhitelist(o.sample_text_whitelist);

  if (!o.binding.empty()) {
    if (auto b = ps::ParseBindings(o.binding, /*resolve=*/false)) {
      if (auto joined = ps::FindAndJoinServerNamespace(b); !joined.ok()) {
        log::Fatal("invalid binding namespace " + o.binding + ": " + joined.error().message());
      }
      o.binding = b->GetBinds();  // the container name, if any, is not part of the text
    }
  }

  if (o.max_digest_length <= 0 || o.max_digest_length > kMaxDigestLength) o.max_digest_length = kMaxDigestLength;
  digest::SetMaxDigestLength(o.max_digest_length);

  digest::SetStopwords(q.digest_stopwords.Items());
  digest::SetDenylistedTags(q.tag_denylist.Items());
  digest::SetAllowlistedTags(q.tag_allowlist.Items());
  for (const auto& t : q.tag_denylist.Items()) dbagent::DeniedTags().insert(t);
  for (const auto& t : q.tag_allowlist.Items()) dbagent::AllowedTags().insert(t);
  struct TagKind {
    const char* name;
    const char* line;
    bool* flag;
  };
  for (const TagKind& k : {TagKind{"db", "Disabling 'db' query tag metrics", &q.disable_db_metrics},
                           TagKind{"user", "Disabling 'user' query tag metrics", &q.disable_user_metrics},
                           TagKind{"origin", "Disabling 'origin' query tags metrics", &q.disable_caller_metrics}}) {
    if (!(dbagent::AllowedTags().count(k.name) && !dbagent::DeniedTags().count(k.name))) {
      log::Print(k.line);
      *k.flag = true;
    }
  }

  if (kit::Error err = digest::SetColumnStripRegexp(o.strip_columns_regexp)) {
    log::Fatal(fmt::format("Invalid strip-columns-regexp regexp {} : {}{}", kit::quote(o.strip_columns_regexp),
                           err.message(), FromWhere(cfg, "strip-columns-regexp")));
  }
  struct Verb {
    const char* option;
    const char* verb;
    const std::string* pattern;
  };
  for (const Verb& v : {Verb{"strip-columns-regexp-insert", "insert", &o.strip_columns_regexp_insert},
                        Verb{"strip-columns-regexp-select", "select", &o.strip_columns_regexp_select},
                        Verb{"strip-columns-regexp-update", "update", &o.strip_columns_regexp_update}}) {
    if (v.pattern->empty()) continue;
    if (kit::Error err = digest::SetColumnStripRegexp(*v.pattern, {v.verb})) {
      log::Fatal(fmt::format("Invalid {} regexp {} : {}{}", v.option, kit::quote(*v.pattern), err.message(),
                             FromWhere(cfg, v.option)));
    }
  }
  if (!o.digest_protect_regexp.empty()) {
    if (kit::Error err = digest::SetPreserveLiteralRegexp(o.digest_protect_regexp)) {
      log::Fatal(fmt::format("Invalid digest-protect-regexp regexp {} : {}{}", kit::quote(o.digest_protect_regexp),
                             err.message(), FromWhere(cfg, "digest-protect-regexp")));
    }
  }

  st.restrict_comments = !o.query_comment_pattern.empty();
  if (st.restrict_comments && o.query_comment_pattern != "*") {
    RE2::Options ro;
    ro.set_log_errors(false);
    auto re = std::make_unique<RE2>(o.query_comment_pattern, ro);
    if (!re->ok()) {
      log::Fatal(fmt::format("Invalid query-comment-pattern regexp {} : {}{}", kit::quote(o.query_comment_pattern),
                             re->error(), FromWhere(cfg, "query-comment-pattern")));
    }
    st.comment_re = std::move(re);
  }

  if (o.disable_sampling) {
    log::Print(o.dyn_sample_text ? "Sampling is disabled by default but can be runtime-enabled"
                                 : "Sampling is disabled: Samples will not be sent to the API");
  } else if (o.disable_sampling_text) {
    log::Print(o.dyn_sample_text ? "Sample text is disabled by default but can be runtime-enabled"
                                 : "Sample text is disabled: Samples will have text stripped before they are sent to the API");
  } else if (!o.security_gateway.empty()) {
    log::Print("Sample text will be sent to Security Gateway at " + o.security_gateway);
    if (PlainHTTP(o.security_gateway)) {
      log::Warn("security-gateway " + kit::quote(cfg.Displayed("security-gateway", o.security_gateway)) +
                " is plain HTTP: the sample texts go out unencrypted");
    }
    security_gateway::SetGatewayBase(o.security_gateway);
    st.gateway = security_gateway::NewClient("");
  }

  {
    auto pattern = filter::pattern::New(o.query_whitelist_pattern, o.query_blacklist_pattern);
    if (!pattern.ok()) {
      log::Fatal(pattern.error().message() + FromWhere(cfg, PatternOption(o.query_whitelist_pattern)));
    }
    st.pattern = std::move(*pattern);
  }

  if (!o.credentials_file.empty()) {
    std::string f = o.credentials_file;
    auto replace_all = [&f](const std::string& from, const std::string& to) {
      for (size_t at = f.find(from); at != std::string::npos; at = f.find(from, at + to.size())) f.replace(at, from.size(), to);
    };
    replace_all("%h", std::to_string(host));
    replace_all("%t", st.host_type);
    o.credentials_file = f;
  }

  {
    auto ticker = polytick::New(std::chrono::seconds(1), std::chrono::seconds(1));
    auto syncer = tags::NewSyncer(host, ticker->Subscribe("TagSyncer"), tags::NewApiTagClient(client), o.tags_sync_mode);
    std::lock_guard<std::mutex> l(st.shared_mu);
    st.ticker = std::move(ticker);
    st.syncer = std::move(syncer);
  }

  if (!o.host_tags.empty()) {
    std::vector<api_client::Tag> tagv;
    for (const auto& t : o.host_tags.Items()) tagv.push_back({t, ""});
    log::Print("Host tagged as: " + ListText(o.host_tags.Items()));
    auto src = st.syncer->AddSource("HostTags");
    src->send(tagv);
    src->close();
  }
}

}  // namespace qz::metricagent
