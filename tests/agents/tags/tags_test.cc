/*
 * Exercises the tag syncer with a manual ticker that advances time in sixty-tick "minutes",
 * sources that feed tag lists through channels, and a fake client that records each ModifyTags
 * payload. Send waits until the syncer's Sources view shows a list. Minute waits until the syncer
 * has taken its tick delivery. Together they make each assertion on FakeTags follow the work it
 * checks. CleanupTagNameValue and EqualTags are also checked directly.
 */
#include "agents/tags/tags.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/waits.h"

namespace qz::api_client {
// Compares Key and Value only. It sits in qz::api_client so that EXPECT_EQ on Tag vectors can find
// it by argument-dependent lookup.
inline bool operator==(const Tag& a, const Tag& b) { return a.Key == b.Key && a.Value == b.Value; }
}  // namespace qz::api_client

namespace qz::tags {
namespace {

using namespace std::chrono_literals;

// Builds Tags from key/value pairs in the given order and keeps duplicates, so tests can feed
// uncleaned input.
std::vector<Tag> T(std::vector<std::pair<std::string, std::string>> kv) {
  std::vector<Tag> out;
  for (auto& [k, v] : kv) out.push_back(Tag{k, v});
  return out;
}

// Records every ModifyTags call and its host id under one mutex. Queued replies are handed out
// first in, first out, and with the queue empty the answer is no error and status 200. Call(n)
// blocks up to kStateWait until call n (counting from 0) exists; if it never comes, Call adds a
// failure and returns an empty payload.
class FakeTags final : public TagClient {
 public:
  UpdateReply ModifyTags(int64_t host_id, const TagsPayload& payload) override {
    std::lock_guard<std::mutex> l(m_);
    hosts.push_back(host_id);
    calls.push_back(payload);
    UpdateReply r{kit::Error(), 200};
    if (!replies.empty()) {
      r = replies.front();
      replies.pop_front();
    }
    cv_.notify_all();
    return r;
  }
  TagsPayload Call(size_t n) {
    std::unique_lock<std::mutex> l(m_);
    if (!cv_.wait_for(l, testsupport::kStateWait, [&] { return calls.size() > n; })) {
      ADD_FAILURE() << "no call " << n;
      return {};
    }
    return calls[n];
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(m_);
    return calls.size();
  }
  std::deque<UpdateReply> replies;
  std::vector<int64_t> hosts;
  std::vector<TagsPayload> calls;

 private:
  std::mutex m_;
  std::condition_variable cv_;
};

class SyncerTest : public ::testing::Test {
 protected:
  void Make(const std::string& mode) {
    subs = ticker->Subscribe("TagSyncer");
    subs->C();
    // Host id 42 is what the merge test expects as the first argument of ModifyTags.
    syncer = NewSyncer(42, subs, client, mode);
  }
  // Stops the ticker, then waits up to ten seconds for the syncer to drop its "TagSyncer"
  // subscription; the test fails if it is still subscribed.
  void TearDown() override {
    ticker->Stop();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (ticker->IsSubscribed("TagSyncer") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(ticker->IsSubscribed("TagSyncer"));
  }
  // Sixty ticks: one delivery. Returns once the syncer has taken it, so the work of the
  // delivery before it is done.
  void Minute() {
    for (int i = 0; i < 60; ++i) ticker->Tick(std::chrono::system_clock::now());
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (subs->C().size() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  }
  void Send(const std::shared_ptr<SourceChannel>& ch, const std::string& name, std::vector<Tag> tags, bool close) {
    // The count the syncer should show after cleanup: {env,prod},{env,test} gives want 1, and a
    // list holding only empty names gives 0.
    size_t want = CleanupTagNameValue(tags).size();
    ASSERT_TRUE(ch->send(std::move(tags)));
    if (close) ch->close();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      auto s = syncer->Sources();
      auto it = s.find(name);
      // With tags expected, waits for exactly want entries. With none, a closed source must vanish
      // from Sources, while an open one must stay listed with an empty list.
      if (want == 0 ? (close ? it == s.end() : it != s.end() && it->second.empty()) : it != s.end() && it->second.size() == want)
        break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(1ms);
    }
  }

  // Manual ticker, so nothing ticks unless Minute calls Tick.
  std::shared_ptr<polytick::ManualTicker> ticker = polytick::NewManual();
  std::shared_ptr<polytick::Subscriber> subs;
  std::shared_ptr<FakeTags> client = std::make_shared<FakeTags>();
  std::shared_ptr<Syncer> syncer;
};

TEST(Cleanup, NamesAndValues) {
  // '/', '!' and a space become '_'. ':', '.', ',', '#', '-', '_', letters and digits stay. An
  // empty name drops its tag, and the non-ASCII bytes ending each string become one '_'. Of
  // several tags with one name, the greatest value is kept ("test" over "prod" and "dev").
  EXPECT_EQ(CleanupTagNameValue(T({{"env:prod", ""}, {"team/a", ""}})), T({{"env:prod", ""}, {"team_a", ""}}));
  EXPECT_EQ(CleanupTagNameValue(T({{"!", "x y"}, {"", "dropped"}})), T({{"_", "x_y"}}));
  EXPECT_EQ(CleanupTagNameValue(T({{"caf\xc3\xa9", "\xe2\x82\xac"}})), T({{"caf_", "_"}}));
  EXPECT_EQ(CleanupTagNameValue(T({{"env", "prod"}, {"env", "test"}, {"env", "dev"}})), T({{"env", "test"}}));
  EXPECT_EQ(CleanupTagNameValue(T({{"a.b,c#d-e_f", "A.9"}})), T({{"a.b,c#d-e_f", "A.9"}}));
  // EqualTags ignores order but not differing values or counts.
  EXPECT_TRUE(EqualTags(T({{"a", "1"}, {"b", ""}}), T({{"b", ""}, {"a", "1"}})));
  EXPECT_FALSE(EqualTags(T({{"a", "1"}}), T({{"a", "2"}})));
  EXPECT_FALSE(EqualTags(T({{"a", "1"}}), T({})));
}

TEST_F(SyncerTest, MergeSendsTheJoinedSetOnceAMinuteWhenItChanges) {
  Make("merge");
  auto host = syncer->AddSource("HostTags");
  auto other = syncer->AddSource("Other");
  // HostTags closes right after sending, yet its tags stay in the merged set.
  Send(host, "HostTags", T({{"env:prod", ""}, {"team/a", ""}}), true);
  Minute();
  TagsPayload p = client->Call(0);
  EXPECT_EQ(client->hosts[0], 42);
  EXPECT_EQ(p.Additions.value(), T({{"env:prod", ""}, {"team_a", ""}}));
  // Merge mode sends additions only, with no Removals list.
  EXPECT_FALSE(p.Removals.has_value());
  Minute();
  Minute();
  EXPECT_EQ(client->Count(), 1u);  // unchanged: nothing sent
  // A closed source's tags keep standing; a second source's greater value wins.
  Send(other, "Other", T({{"team/a", "z"}}), false);
  Minute();
  // "z" outranks the empty value HostTags gave team_a.
  EXPECT_EQ(client->Call(1).Additions.value(), T({{"env:prod", ""}, {"team_a", "z"}}));
}

TEST_F(SyncerTest, MirrorWaitsForEverySourceAndReplacesTheSet) {
  // Nothing is sent while B has not reported. Once C closes empty and B reports, the payload joins
  // A and B, with env taking "test" over "prod". Removals "*" replaces the host's whole set.
  Make("mirror");
  auto a = syncer->AddSource("A");
  auto b = syncer->AddSource("B");
  auto c = syncer->AddSource("C");
  Send(a, "A", T({{"env", "prod"}}), false);
  Minute();
  Minute();
  EXPECT_EQ(client->Count(), 0u);
  // A source that closes after an empty list no longer holds the others back.
  Send(c, "C", {}, true);
  Send(b, "B", T({{"env", "test"}, {"x", "1"}}), false);
  // C's reader leaves on its own time: keep the minutes coming until it has.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (client->Count() == 0 && std::chrono::steady_clock::now() < deadline) {
    Minute();
    std::this_thread::sleep_for(1ms);
  }
  TagsPayload p = client->Call(0);
  EXPECT_EQ(p.Additions.value(), T({{"env", "test"}, {"x", "1"}}));
  EXPECT_EQ(p.Removals.value(), std::vector<std::string>{"*"});
}

TEST_F(SyncerTest, AFailedUpdateIsSentAgainNextMinuteAndAny2xxCountsAsSent) {
  // Queued before the syncer starts: first a transport error with status 0, then a 204.
  client->replies = {UpdateReply{kit::Error("connection refused"), 0}, UpdateReply{kit::Error(), 204}};
  Make("merge");
  auto host = syncer->AddSource("HostTags");
  Send(host, "HostTags", T({{"env:prod", ""}}), true);
  Minute();
  client->Call(0);
  Minute();
  client->Call(1);  // the error did not count as sent; the 204 does
  Minute();
  Minute();
  // Only two calls in all, because after the 204 the unchanged set is not sent again.
  EXPECT_EQ(client->Count(), 2u);
}

TEST_F(SyncerTest, RegisteringASourceTwiceEndsTheProcess) {
  // The threadsafe style runs the death statement in a newly started copy of the test binary
  // rather than a fork of this process, which already has syncer threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Make("merge");
  syncer->AddSource("HostTags");
  // The second registration must exit with code 1 and print a message matching this text.
  EXPECT_EXIT(syncer->AddSource("HostTags"), ::testing::ExitedWithCode(1), "tag source HostTags already registered: true");
}

}  // namespace
}  // namespace qz::tags
