// The shared start-up of a database agent (ConfigInit) and the state it leaves behind: the
// process-wide API client, the global ticker, the host-tag syncer, the query marker comment,
// the sample-text allow-list and the comment restriction. Also the two launchers the rest of
// the agent uses, GoRobust and SendToAggregator.
//
// ConfigInit runs once on the main task. Every failure on the way ends the process with its
// message and exit status (1, 3 api-token, 4 proxy, 5 lock, 7 configuration fetch). The
// state is written there and only read afterwards, except the allow-list (locked) and the
// dynamic-sample-text switch (atomic, features.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/signals/shutdown.h"
#include "core/aggregator/sender.h"
#include "core/polytick/polytick.h"
#include "kit/error.h"

namespace qz::api_client {
class Client;
}
namespace qz::config {
class Config;
}
namespace qz::tags {
class Syncer;
}
namespace qz::security_gateway {
class QueriesService;
}
namespace qz::filter::pattern {
class PatternFilter;
}

namespace qz::metricagent {

// Stored by the main package before ConfigInit: the "%t" of credentials-file.
void SetHostType(std::string host_type);
std::string HostType();
// Stored by the main package before ConfigInit: the clean-up the signal handler runs.
void SetShutdownHook(agents::signals::Cleanup hook);

void ConfigInit();

// Fills the options of `cfg` that no local source set with the configuration fetched from
// the API (source "api"), except those whose value is already in use when it arrives (the
// parse's own options, api-uri, api-token, host-id, the network and TLS options) and
// dyn-sample-text: those keep their value and source. Returns one line for each API value
// left out that differs from the one in force, for the log.
std::vector<std::string> ApplyAPIConfig(config::Config& cfg, std::map<std::string, std::string> values);

// State left by ConfigInit (null / empty before).
api_client::Client* APIClient();
std::shared_ptr<polytick::Ticker> GlobalTicker();
std::shared_ptr<tags::Syncer> TagSyncer();
std::string AgentName();
int64_t HostID();
const std::string& QueryMarker();
bool RestrictToComments();
// Whether text carries a comment the restriction accepts ("*": any comment).
bool CommentAllowed(std::string_view text);
bool HasGateway();
// The security gateway's queries service when `security-gateway` is set (null otherwise).
security_gateway::QueriesService* GatewayQueries();
// The process-wide pattern filter of query-whitelist-pattern and query-blacklist-pattern.
std::shared_ptr<filter::pattern::PatternFilter> PatternFilter();

// The marker comment for the first delimiter character.
std::string BuildQueryMarker(char delimiter);

// A text of exactly 16 characters is hexadecimal; any other is decimal, and hexadecimal when
// that fails or gives 0. The error is that of the last reading.
kit::Result<uint64_t> parseQueryID(std::string_view text);

// The sample-text allow-list.
namespace sampleTextWhitelist {
void Set(uint64_t id, bool flag);
bool Get(uint64_t id);
void ResetForTest();
}  // namespace sampleTextWhitelist
// Splits at ", " and adds each id; stops at the first bad piece and returns its error (the
// warning names the piece). Ids before it stay.
kit::Error LoadSampleTextWhitelist(const std::string& text);

// 0 or less, or above 63488, becomes 63488; the important length is at least the normal one.
void ClampSampleLengths(int64_t& normal, int64_t& important);

// Starts f on a new task under the panic-restart runner with the robust-runner options.
void GoRobust(std::function<void()> f);

// Starts, through GoRobust, the aggregator launcher with the current aggr-uri and
// aggr-bin-proto (read at each restart), the agent name and the channels.
void SendToAggregator(const std::string& agent_name, aggregator::SampleChannel& samples,
                      aggregator::ExitedChannel* exited);

}  // namespace qz::metricagent
