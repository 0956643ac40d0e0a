// The real agent binary against an API that fails for a while or answers with a status other
// than 200: what the API took, and how often.
#include "fixture.h"

namespace qz::e2e {
namespace {

class OutageE2E : public AgentE2E {
 protected:
  // Requests of method and route part whose body holds body_part, answered with `status`.
  size_t Answered(int status, const std::string& method, const std::string& route_part,
                  const std::string& body_part = "") const {
    size_t n = 0;
    for (const auto& r : api_->Requests()) {
      n += r.status == status && r.method == method && r.route.find(route_part) != std::string::npos &&
           r.body.find(body_part) != std::string::npos;
    }
    return n;
  }
};

// Every event is refused with 503 until the privilege event has met the refusal; that event
// then reaches the API once. Host tags answered with 204 count as sent: the unchanged set
// goes once, not again every minute.
TEST_F(OutageE2E, AnEventOfAnOutageArrivesAfterItAndTagsTakenWith204AreNotSentAgain) {
  const std::string privileges = "MsSQL User Lacks Privileges";
  api_->Script("POST", "/events", fakeapi::Answer(503, R"({"error":"unavailable"})"), -1);
  api_->Script("PUT", "/hosts/42/tags", fakeapi::Answer(204), -1);
  UseScenario("mssql-no-permissions.json");
  WriteCredsFile();
  auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json", "--host-tags=env:prod,team/a"});

  ASSERT_TRUE(WaitFor([&] { return Answered(503, "POST", "/events", privileges) > 0; }, kStateWait)) << agent.Output();
  api_->ClearScripts();
  api_->Script("PUT", "/hosts/42/tags", fakeapi::Answer(204), -1);
  ASSERT_TRUE(WaitFor([&] { return Answered(200, "POST", "/events", privileges) > 0; }, kStateWait)) << agent.Output();

  // The tags go about a minute after start; the minute after that sends nothing.
  ASSERT_TRUE(WaitFor([&] { return Count("PUT", "/hosts/42/tags") > 0; }, 90s)) << agent.Output();
  EXPECT_NE(Everything().find("team_a"), std::string::npos);
  std::this_thread::sleep_for(70s);
  EXPECT_EQ(Count("PUT", "/hosts/42/tags"), 1u) << agent.Output();
  EXPECT_EQ(Answered(200, "POST", "/events", privileges), 1u);

  agent.Signal(SIGTERM);
  auto status = agent.Wait(kExitWait);
  ASSERT_TRUE(status.has_value()) << agent.Output();
  EXPECT_EQ(*status, 0) << agent.Output();
  EXPECT_EQ(Everything().find(kSentinel), std::string::npos);
}

}  // namespace
}  // namespace qz::e2e
