// The real agent binary against the fake API, the SQL Server simulator and the aggregator
// sink: start-up, connection, shutdown, and each start-up failure's exit status.
#include <elf.h>
#include <fcntl.h>

#include <cmath>

#include <fmt/format.h>

#include "core/prof/decode.h"
#include "fixture.h"

namespace qz::e2e {
namespace {

// The libraries an ELF file names as needed (its DT_NEEDED entries), read from its dynamic
// section.
std::vector<std::string> NeededLibraries(const std::string& path) {
  std::vector<std::string> out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  auto read = [&](void* to, size_t n, uint64_t at) { return ::pread(fd, to, n, off_t(at)) == ssize_t(n); };
  Elf64_Ehdr eh{};
  std::vector<Elf64_Shdr> sections;
  if (read(&eh, sizeof eh, 0) && std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 && eh.e_ident[EI_CLASS] == ELFCLASS64) {
    sections.resize(eh.e_shnum);
    if (!read(sections.data(), sections.size() * sizeof(Elf64_Shdr), eh.e_shoff)) sections.clear();
  }
  for (const Elf64_Shdr& sh : sections) {
    if (sh.sh_type != SHT_DYNAMIC || sh.sh_link >= sections.size()) continue;
    std::vector<Elf64_Dyn> dyn(sh.sh_size / sizeof(Elf64_Dyn));
    const Elf64_Shdr& strtab = sections[sh.sh_link];
    std::string strings(strtab.sh_size, '\0');
    if (!read(dyn.data(), dyn.size() * sizeof(Elf64_Dyn), sh.sh_offset) ||
        !read(strings.data(), strings.size(), strtab.sh_offset)) {
      break;
    }
    for (const Elf64_Dyn& d : dyn) {
      if (d.d_tag == DT_NEEDED && d.d_un.d_val < strings.size()) out.emplace_back(strings.c_str() + d.d_un.d_val);
    }
  }
  ::close(fd);
  return out;
}

// ICU and libxml2 are linked as the binary's other libraries are: the loader maps them at
// start, so a host without one refuses to start the agent with the loader's message instead
// of failing mid-run at the first text that needs it, and a package built from the binary
// depends on both.
TEST(AgentBinary, NamesEveryLibraryItUsesAsNeeded) {
  const std::vector<std::string> needed = NeededLibraries(AgentBinary());
  ASSERT_NE(std::find(needed.begin(), needed.end(), "libc.so.6"), needed.end()) << AgentBinary();
  for (const char* prefix : {"libicuuc.so.", "libxml2.so."}) {
    EXPECT_TRUE(std::any_of(needed.begin(), needed.end(), [&](const std::string& n) { return n.rfind(prefix, 0) == 0; }))
        << prefix << " is not among " << ::testing::PrintToString(needed);
  }
}

TEST_F(AgentE2E, StartsConnectsAfterRefusalAndShutsDownCleanly) {
  WriteCredsFile();
  tdssim::LoginPolicy p;
  p.accounts = {{"monitor", kSentinel}};
  p.refuse_first = 1;
  db_->set_login_policy(p);
  auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json"});

  ASSERT_TRUE(WaitFor([&] { return Count("POST", "/asserts/asserts", "Connected to the database successfully.") > 0; },
                      kStateWait))
      << agent.Output();
  EXPECT_GE(Count("GET", "/agents/qz-mssql-metrics/config"), 1u);
  EXPECT_GE(Count("PUT", "/config/current"), 1u);
  EXPECT_GE(Count("POST", "/checkin"), 1u);
  EXPECT_EQ(Count("POST", "/events", "Agent Startup"), 1u);
  EXPECT_NE(agent.Output().find("credentials sources: [file] 1 credentials, [file] using catch-all"),
            std::string::npos);

  // The real-time signals are caught, never fatal, also with dyn-sample-text off.
  agent.Signal(50);
  agent.Signal(51);
  EXPECT_FALSE(agent.Wait(300ms).has_value()) << agent.Output();

  auto t0 = std::chrono::steady_clock::now();
  agent.Signal(SIGTERM);
  auto status = agent.Wait(kExitWait);
  ASSERT_TRUE(status.has_value()) << agent.Output();
  EXPECT_EQ(*status, 0) << agent.Output();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5500ms + 500ms) << agent.Output();
  EXPECT_EQ(Count("POST", "/events", "Agent Shutdown"), 1u);
  EXPECT_NE(agent.Output().find("qz-mssql-metrics version 1.8.429 exiting on terminated [event:sent] [extra:clean]"), std::string::npos)
      << agent.Output();
  EXPECT_EQ(Everything().find(kSentinel), std::string::npos);
}

TEST_F(AgentE2E, CredentialsFromTheAPI) {
  api_->SetCredentials("mssql", {{"host", "127.0.0.1"},
                                 {"port", std::to_string(db_->port())},
                                 {"user", "monitor"},
                                 {"pass", kSentinel}});
  auto& agent = Start({});
  ASSERT_TRUE(WaitFor([&] { return Count("POST", "/asserts/asserts", "Connected to the database successfully.") > 0; },
                      kStateWait))
      << agent.Output();
  EXPECT_GE(Count("GET", "/credentials"), 1u);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
  EXPECT_EQ(Everything().find(kSentinel), std::string::npos);
}

TEST_F(AgentE2E, ShutdownWhileStillRetryingEndsAtOnce) {
  // No credentials anywhere: the loop waits in its pauses; the hook cancels it.
  api_->Script("GET", "/hosts/42/credentials", fakeapi::Answer(404), -1);
  auto& agent = Start({});
  ASSERT_TRUE(agent.WaitForOutput("can't get credentials", kStateWait)) << agent.Output();
  auto t0 = std::chrono::steady_clock::now();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_NE(agent.Output().find("[extra:clean]"), std::string::npos) << agent.Output();
}

TEST_F(AgentE2E, FirstFailureWithoutFetchConfigExits2WithoutThePassword) {
  WriteCredsFile();
  tdssim::LoginPolicy p;
  p.accounts = {{"monitor", "other"}};  // the sentinel is wrong: every login fails
  db_->set_login_policy(p);
  auto& agent = Start({"--fetch-config=false", "--credentials-file=" + dir_ + "/creds.json"});
  auto status = agent.Wait(kExitWait);
  ASSERT_TRUE(status.has_value()) << agent.Output();
  EXPECT_EQ(*status, 2) << agent.Output();
  EXPECT_NE(agent.Output().find("cannot connect to db @ {monitor:****@127.0.0.1:"), std::string::npos)
      << agent.Output();
  EXPECT_EQ(Everything().find(kSentinel), std::string::npos);
}

TEST_F(AgentE2E, SecondInstanceIsRefusedAndASupervisedChildTakesNoLock) {
  WriteCredsFile();
  auto& first = Start({"--credentials-file=" + dir_ + "/creds.json"});
  ASSERT_TRUE(WaitFor([&] { return Count("POST", "/events", "Agent Startup") > 0; }, kStateWait)) << first.Output();

  AgentProcess second(BaseArgs(), Env(), dir_ + "/second.out");
  EXPECT_EQ(second.Wait(kExitWait), std::optional<int>(5)) << second.Output();
  EXPECT_NE(second.Output().find("another instance appears to be running"), std::string::npos);

  auto env = Env();
  env["__QZ_SUPERVISOR"] = "1";
  auto args = BaseArgs();
  args.push_back("--credentials-file=" + dir_ + "/creds.json");
  AgentProcess child(args, env, dir_ + "/child.out");
  EXPECT_TRUE(WaitFor([&] { return Count("POST", "/events", "Agent Startup") >= 2; }, kStateWait)) << child.Output();
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(kExitWait), std::optional<int>(0)) << child.Output();
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(kExitWait), std::optional<int>(0)) << first.Output();
}

TEST_F(AgentE2E, BusyServerFeedsSamplesAndHostVariables) {
  UseScenario("mssql-busy.json");
  WriteCredsFile();
  auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json"});
  ASSERT_TRUE(WaitFor([&] { return Count("POST", "/asserts/asserts", "Connected to the database successfully.") > 0; },
                      kStateWait))
      << agent.Output();

  auto mssql_names = [&] { return PointNames("mssql."); };
  // The collectors tick every second once the first server variables are in.
  EXPECT_TRUE(WaitFor([&] { return mssql_names().count("mssql.io_pending.count") > 0; }, kStateWait)) << agent.Output();
  // The other collectors' first samples may follow a tick later.
  EXPECT_TRUE(WaitFor([&] { return mssql_names().size() >= 5u; }, kStateWait)) << agent.Output();
  // Running sessions are counted, and their new digests go to the API in a batch.
  EXPECT_TRUE(WaitFor([&] { return mssql_names().count("mssql.processlist.rows.total.count") > 0; }, kStateWait))
      << agent.Output();
  EXPECT_TRUE(WaitFor([&] { return Count("PUT", "/queries", "select o.id, o.total from dbo.orders") > 0; }, kStateWait))
      << agent.Output();
  // The agent's own health rides along.
  EXPECT_TRUE(WaitFor(
      [&] {
        auto own = PointNames("agents.qz_mssql_metrics.");
        return own.count("agents.qz_mssql_metrics.api.total.req_count") && own.count("agents.qz_mssql_metrics.dropped_ticks");
      },
      kStateWait))
      << agent.Output();
  // Host variables go out a few ticks after the poller's first set.
  EXPECT_TRUE(WaitFor([&] { return Count("PUT", "/hosts/42/variables", "SQL_Latin1_General_CP1_CI_AS") > 0; }, kStateWait))
      << agent.Output();

  auto t0 = std::chrono::steady_clock::now();
  agent.Signal(SIGTERM);
  auto status = agent.Wait(kExitWait);
  ASSERT_TRUE(status.has_value()) << agent.Output();
  EXPECT_EQ(*status, 0) << agent.Output();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5500ms);
  EXPECT_EQ(Everything().find(kSentinel), std::string::npos);
  // As against a real server, every login went inside TLS.
  ASSERT_FALSE(db_->recorder().logins().empty());
  for (const auto& l : db_->recorder().logins()) EXPECT_NE(l.tls, "none") << "a login went out in the clear";
  // The scenario knows every statement the agent sent.
  auto unknown = UnknownStatements();
  EXPECT_TRUE(unknown.empty()) << unknown.size() << " unknown, the first: " << unknown.front();
}

TEST_F(AgentE2E, BindingOfTheServerIsFoundAndKept) {
  WriteCredsFile();
  const std::string binding = "127.0.0.1:" + std::to_string(db_->port());
  auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json", "--binding=" + binding});
  ASSERT_TRUE(WaitFor([&] { return Count("POST", "/asserts/asserts", "Connected to the database successfully.") > 0; },
                      kStateWait))
      << agent.Output();
  EXPECT_NE(agent.Output().find("(binding " + binding + ")"), std::string::npos) << agent.Output();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
}

TEST_F(AgentE2E, ProfilesArePostedWhileProfilingIsSet) {
  WriteCredsFile();
  auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json", "--profiling=heap/1s"});
  ASSERT_TRUE(agent.WaitForOutput("will send heap profile every 1s", kStateWait)) << agent.Output();
  EXPECT_TRUE(WaitFor([&] { return Count("POST", "/agents/qz-mssql-metrics/profiles/heap") >= 2; }, kStateWait))
      << agent.Output();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
}

// One profile a period: naming a profile's addresses and posting it does not push the later
// periods back. With heap/3s the periods end 3, 6, ... s after the profiling starts, and
// each heap profile is stamped with the time its snapshot was taken, at its period's end.
// So the stamps of the profiles the API received lie a whole number of periods apart,
// whatever the naming cost and however busy the machine (a round that took a whole period
// more skips one); rounds laid one after the other, each a period plus its naming and post,
// drift from that grid by their cost at every round. Never two in one period.
TEST_F(AgentE2E, ProfilesArriveOncePerPeriod) {
  WriteCredsFile();
  auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json", "--profiling=heap/3s"});
  ASSERT_TRUE(agent.WaitForOutput("will send heap profile every 3s", kStateWait)) << agent.Output();
  const std::string route = "/agents/qz-mssql-metrics/profiles/heap";
  constexpr size_t kWanted = 7;
  EXPECT_TRUE(WaitFor([&] { return Count("POST", route) >= kWanted; }, 240s)) << agent.Output();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(60s), std::optional<int>(0)) << agent.Output();

  std::vector<double> stamps;  // seconds, in the order posted
  for (const auto& r : api_->Requests()) {
    if (r.method != "POST" || r.route.find(route) == std::string::npos) continue;
    prof::testing::DProfile p = prof::testing::Decode(prof::testing::FromJsonBase64(r.body));
    stamps.push_back(static_cast<double>(p.time_nanos) / 1e9);
  }
  ASSERT_GE(stamps.size(), kWanted);
  std::string seen;
  for (double a : stamps) seen += fmt::format(" {:.2f}", a - stamps.front());
  // A snapshot taken late by the scheduler is off by far less than this.
  constexpr double kSlack = 0.35;
  for (size_t i = 1; i < stamps.size(); ++i) {
    const double gap = stamps[i] - stamps[i - 1];
    const double periods = std::round(gap / 3.0);
    EXPECT_GE(periods, 1.0) << "two profiles in one period; stamps at" << seen << " s";
    EXPECT_LE(std::fabs(gap - periods * 3.0), kSlack) << "stamps at" << seen << " s";
  }
  const double span = stamps.back() - stamps.front();
  EXPECT_LE(std::fabs(span - std::round(span / 3.0) * 3.0), kSlack) << "stamps at" << seen << " s";
}

TEST_F(AgentE2E, ABadProfilingOptionIsLoggedAndTheAgentGoesOn) {
  WriteCredsFile();
  auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json", "--profiling=disk/1m"});
  ASSERT_TRUE(agent.WaitForOutput("prof: bad profile type in option 'disk/1m'", kStateWait)) << agent.Output();
  ASSERT_TRUE(WaitFor([&] { return Count("POST", "/asserts/asserts", "Connected to the database successfully.") > 0; },
                      kStateWait))
      << agent.Output();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
}

// The agent's own texts keep their form in the log: the check-in loop's DEBUG line begins
// with a tab, written as a tab; outside values inside lines stay escaped.
TEST_F(AgentE2E, TheAgentsOwnLogTextsKeepTheirTabs) {
  WriteCredsFile();
  auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json", "--log-level=6"});
  ASSERT_TRUE(agent.WaitForOutput("Checkin done! Go again at", kStateWait)) << agent.Output();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
  const std::string out = agent.Output();
  EXPECT_NE(out.find("] \tCheckin done! Go again at "), std::string::npos) << out;
  EXPECT_EQ(out.find("\\tCheckin"), std::string::npos) << out;
}

struct ExitCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* message;
};

class AgentExitStatus : public AgentE2E, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(AgentExitStatus, EndsWithItsMessageAndStatus) {
  const ExitCase& c = GetParam();
  if (std::string(c.name) == "config_fetch") {
    api_->Script("GET", "/hosts/42/agents/qz-mssql-metrics/config", fakeapi::Answer(500, "{}"), -1);
  }
  std::vector<std::string> args = BaseArgs();
  for (const auto& a : c.args) {
    // An empty value on the command line replaces the base one.
    if (a.rfind("--api-token=", 0) == 0) args.erase(args.begin());
    args.push_back(a);
  }
  AgentProcess agent(args, Env(), dir_ + "/exit.out");
  auto status = agent.Wait(kExitWait);
  ASSERT_TRUE(status.has_value()) << agent.Output();
  EXPECT_EQ(*status, c.status) << agent.Output();
  EXPECT_NE(agent.Output().find(c.message), std::string::npos) << agent.Output();
}

INSTANTIATE_TEST_SUITE_P(
    StartupFailures, AgentExitStatus,
    ::testing::Values(ExitCase{"no_token", {"--api-token="}, 3, "api-token flag required."},
                      ExitCase{"bad_proxy", {"--proxy-uri=gopher://127.0.0.1:1"}, 4, "bad proxy:"},
                      ExitCase{"config_fetch", {}, 7, "failed to get config from the API:"},
                      ExitCase{"log_type", {"--log-type=journal"}, 1, "illegal value for --log-type:journal"},
                      ExitCase{"sync_mode", {"--tags-sync-mode=both"}, 1, "Illegal value for --tags-sync-mode: \"both\""}),
    [](const ::testing::TestParamInfo<ExitCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qz::e2e
