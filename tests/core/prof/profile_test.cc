// Profile against fakeapi over loopback HTTPS, with the wait between rounds handed in: the
// option errors, the rounds and their log lines, a failed upload that the next round
// survives, and what each profile type really holds once decoded.
#include "core/prof/prof.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/prof/heap.h"
#include "decode.h"
#include "fakeapi/harness.h"
#include "kit/task.h"
#include "log/log.h"

namespace qz::prof {
namespace {

using kit::Error;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;
using ::testing::HasSubstr;

constexpr int64_t kHost = 5;
constexpr std::string_view kAgent = "qz-mssql-metrics";

struct Lines : log::Output {
  std::mutex mu;
  std::vector<std::string> lines;
  void Write(std::string_view l) override {
    std::lock_guard<std::mutex> g(mu);
    lines.emplace_back(l);
  }
  // The lines holding `part`, in order.
  std::vector<std::string> With(std::string_view part) {
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
};

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_ = fakeapi::Harness::Start("test-token");
    log::SetOutput(lines_);
  }
  void TearDown() override { log::SetOutput(nullptr); }

  std::string Route(std::string_view type) {
    return "/hosts/5/agents/qz-mssql-metrics/profiles/" + std::string(type);
  }
  // The decoded profiles posted so far, in order.
  std::vector<testing::DProfile> Posted(std::string_view type) {
    std::vector<testing::DProfile> out;
    for (const auto& r : h_->server->Requests()) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.route, Route(type));
      out.push_back(testing::Decode(testing::FromJsonBase64(r.body)));
    }
    return out;
  }
  Error Run(std::string_view option, const Waiter& wait) {
    return ProfileWith(h_->client.get(), kHost, kAgent, option, wait);
  }

  std::unique_ptr<fakeapi::Harness> h_;
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

TEST_F(ProfileTest, BadOptionsEndAtOnceWithTheirMessage) {
  struct Case {
    std::string option, error;
  } cases[] = {
      {"cpu", "prof: option 'cpu' isn't type/duration"},
      {"cpu/30s/x", "prof: option 'cpu/30s/x' isn't type/duration"},
      {"", "prof: option '' isn't type/duration"},
      {"disk/1m", "prof: bad profile type in option 'disk/1m'"},
      {"goroutine/1m", "prof: bad profile type in option 'goroutine/1m'"},
      {"heap/soon", "prof: bad duration in option 'heap/soon': time: invalid duration \"soon\""},
      {"disk/soon", "prof: bad duration in option 'disk/soon': time: invalid duration \"soon\""},
      {"cpu/", "prof: bad duration in option 'cpu/': time: invalid duration \"\""},
      // A period of zero would post without pause for ever.
      {"heap/0s", "prof: bad duration in option 'heap/0s': duration must be positive"},
      {"heap/-1m", "prof: bad duration in option 'heap/-1m': duration must be positive"},
  };
  for (const Case& c : cases) {
    Error e = Run(c.option, [&](steady_clock::time_point) {
      ADD_FAILURE() << c.option << ": no round may start";
      return false;
    });
    EXPECT_EQ(e.message(), c.error) << c.option;
  }
  EXPECT_TRUE(h_->server->Requests().empty());
  EXPECT_TRUE(lines_->With("will send").empty());
  EXPECT_EQ(heap::Rate(), 0);
}

// Allocates `blocks` blocks of 4 KiB, kept until the holder is cleared.
__attribute__((noinline)) void HoldMemory(std::vector<std::unique_ptr<char[]>>& keep, int blocks) {
  for (int i = 0; i < blocks; ++i) {
    keep.emplace_back(new char[4096]);
    keep.back()[0] = static_cast<char>(i);
  }
}

TEST_F(ProfileTest, HeapRoundsGoOnAfterAFailedUploadAndTrackFrees) {
  ASSERT_TRUE(heap::HooksLinked());
  h_->server->Script("POST", Route("heap"), fakeapi::Answer(500, "{}"));
  std::vector<std::unique_ptr<char[]>> keep;
  keep.reserve(1000);
  std::vector<steady_clock::time_point> waits;
  const auto started = steady_clock::now();
  Error e = Run("heap/1m", [&](steady_clock::time_point until) {
    waits.push_back(until);
    EXPECT_EQ(heap::Rate(), 4096);
    if (waits.size() == 1) HoldMemory(keep, 1000);  // 4,096,000 bytes live at the first profile
    if (waits.size() == 2) keep.clear();            // all gone by the second
    return waits.size() < 3;
  });
  EXPECT_FALSE(e) << e.message();
  // The periods end a minute apart, from the start, whatever the rounds took.
  ASSERT_EQ(waits.size(), 3u);
  EXPECT_GE(waits[0] - started, std::chrono::minutes(1));
  EXPECT_LT(waits[0] - started, std::chrono::minutes(1) + std::chrono::seconds(10));
  EXPECT_EQ(waits[1] - waits[0], std::chrono::minutes(1));
  EXPECT_EQ(waits[2] - waits[0], std::chrono::minutes(2));
  EXPECT_EQ(heap::Rate(), 0) << "the previous rate comes back";

  EXPECT_EQ(lines_->With("will send heap profile every 1m0s").size(), 1u);
  auto failed = lines_->With("error sending heap profile: ");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(failed[0], HasSubstr("[WARN]"));
  EXPECT_THAT(failed[0], HasSubstr("500"));
  auto sent = lines_->With("sent heap profile");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_THAT(sent[0], HasSubstr("[INFO]"));

  auto posted = Posted("heap");
  ASSERT_EQ(posted.size(), 3u);
  const auto& first = posted[0];
  EXPECT_EQ(first.sample_types, (std::vector<std::pair<std::string, std::string>>{
                                    {"alloc_objects", "count"}, {"alloc_space", "bytes"},
                                    {"inuse_objects", "count"}, {"inuse_space", "bytes"}}));
  EXPECT_EQ(first.period, 4096);
  EXPECT_EQ(first.default_sample_type, "inuse_space");
  // Sampling estimates: within 25% of the true 4,096,000 bytes and 1,000 objects.
  EXPECT_NEAR(first.Sum(3, "HoldMemory"), 4'096'000, 1'024'000);
  EXPECT_NEAR(first.Sum(2, "HoldMemory"), 1000, 250);
  const auto& second = posted[1];
  EXPECT_EQ(second.Sum(3, "HoldMemory"), 0) << "freed objects leave the in-use figures";
  EXPECT_NEAR(second.Sum(1, "HoldMemory"), 4'096'000, 1'024'000) << "and stay in the allocated ones";
}

// A post that takes longer than a period (the first profiles name hundreds of new addresses;
// an API may answer slowly) holds back neither the next round nor its profile: the rounds end
// one period apart, and every profile reaches the API once, in the order taken.
TEST_F(ProfileTest, ASlowPostHoldsBackNoRound) {
  constexpr auto kPeriod = std::chrono::seconds(2);
  h_->server->Script("POST", Route("heap"), fakeapi::Answer(200, "{}").WithDelay(std::chrono::milliseconds(5000)));
  std::vector<steady_clock::time_point> waits;
  Error e = Run("heap/2s", [&](steady_clock::time_point until) {
    waits.push_back(until);
    std::this_thread::sleep_until(until);
    return waits.size() < 3;
  });
  EXPECT_FALSE(e) << e.message();
  ASSERT_EQ(waits.size(), 3u);
  EXPECT_EQ(waits[1] - waits[0], kPeriod);
  EXPECT_EQ(waits[2] - waits[0], 2 * kPeriod);
  auto posted = Posted("heap");
  ASSERT_EQ(posted.size(), 3u) << "each profile taken is posted before the loop returns";
  EXPECT_LT(posted[0].time_nanos, posted[1].time_nanos);
  EXPECT_LT(posted[1].time_nanos, posted[2].time_nanos);
  EXPECT_EQ(lines_->With("sent heap profile").size(), 3u);
}

nanoseconds ThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec);
}

// Burns `d` of this thread's CPU time (not wall time: the machine may be shared).
__attribute__((noinline)) void BurnCpu(nanoseconds d) {
  volatile uint64_t x = 0;
  nanoseconds until = ThreadCpu() + d;
  while (ThreadCpu() < until) {
    for (int i = 0; i < 10000; ++i) x = x * 31 + static_cast<uint64_t>(i);
  }
}

// The round burns a fixed amount of CPU, whatever the wall time left of its period: on a
// machine with every core busy (or under a sanitizer) a thread gets a fraction of the wall
// time, and the profiler samples the CPU time it is granted.
TEST_F(ProfileTest, CpuProfileHoldsTheBusyCode) {
  Error e = Run("cpu/200ms", [](steady_clock::time_point) {
    BurnCpu(std::chrono::milliseconds(600));
    return false;
  });
  EXPECT_FALSE(e) << e.message();
  EXPECT_EQ(lines_->With("will send cpu profile every 200ms").size(), 1u);
  EXPECT_EQ(lines_->With("sent cpu profile").size(), 1u);
  auto posted = Posted("cpu");
  ASSERT_EQ(posted.size(), 1u);
  const auto& p = posted[0];
  EXPECT_EQ(p.sample_types, (std::vector<std::pair<std::string, std::string>>{{"samples", "count"},
                                                                             {"cpu", "nanoseconds"}}));
  EXPECT_EQ(p.period, 10'000'000);
  // The round ends at the period's end counted from the loop's start, so the profile covers a
  // little less than the period (its own start-up); it covers at least the CPU burnt in it.
  EXPECT_GE(p.duration_nanos, 600'000'000);
  ASSERT_FALSE(p.samples.empty());
  int64_t burn = p.Sum(0, "BurnCpu");
  EXPECT_GE(burn, 5) << "about 60 samples of 10 ms in 600 ms of CPU";
  EXPECT_EQ(p.Sum(1, "BurnCpu"), burn * 10'000'000);
  // Addresses fall in the mappings of this executable, so pprof can symbolise them offline.
  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  bool in_exe = false;
  for (const auto& [id, loc] : p.locations) {
    ASSERT_NE(loc.mapping, 0u) << std::hex << loc.address;
    const auto& m = p.mappings.at(loc.mapping);
    EXPECT_LE(m.start, loc.address);
    EXPECT_LT(loc.address, m.limit);
    in_exe = in_exe || m.file == exe;
  }
  EXPECT_TRUE(in_exe);
}

__attribute__((noinline)) void ParkHere(std::mutex& mu, std::condition_variable& cv, bool& go) {
  std::unique_lock<std::mutex> l(mu);
  cv.wait(l, [&] { return go; });
}

TEST_F(ProfileTest, ThreadsProfileHasEveryThreadsStack) {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  auto parked = kit::spawn("parked", [&] { ParkHere(mu, cv, go); });
  // Until the thread is in place; /proc shows its name once it has set it.
  for (int i = 0; i < 2000; ++i) {
    Error e = Run("threads/1s", [](steady_clock::time_point) { return false; });
    ASSERT_FALSE(e) << e.message();
    auto p = Posted("threads").back();
    h_->server->ClearRequests();
    for (const auto& s : p.samples) {
      bool named = false;
      for (const auto& l : s.labels) named = named || (l.key == "thread" && l.str == "parked");
      if (!named) continue;
      auto stack = p.Stack(s);
      bool parked_here = false;
      for (const auto& f : stack) parked_here = parked_here || f.find("ParkHere") != std::string::npos;
      if (!parked_here) continue;
      EXPECT_EQ(s.values, std::vector<int64_t>{1});
      {
        std::lock_guard<std::mutex> l(mu);
        go = true;
      }
      cv.notify_all();
      parked.join();
      SUCCEED();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  {
    std::lock_guard<std::mutex> l(mu);
    go = true;
  }
  cv.notify_all();
  parked.join();
  FAIL() << "no sample of the parked thread in ParkHere";
}

__attribute__((noinline)) kit::Task MakeWorker() {
  return kit::spawn("worker", [] {});
}

TEST_F(ProfileTest, ThreadCreateProfileHasTheCreatingStack) {
  // Counts run from the program's start: compare two profiles.
  auto made_by_worker = [&] {
    h_->server->ClearRequests();
    Error e = Run("threadcreate/1m", [](steady_clock::time_point) { return false; });
    EXPECT_FALSE(e) << e.message();
    auto posted = Posted("threadcreate");
    EXPECT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted.at(0).sample_types,
              (std::vector<std::pair<std::string, std::string>>{{"threadcreate", "count"}}));
    return posted.at(0).Sum(0, "MakeWorker");
  };
  int64_t before = made_by_worker();
  MakeWorker().join();
  MakeWorker().join();
  EXPECT_EQ(made_by_worker(), before + 2);
}

TEST_F(ProfileTest, BlockAndMutexPostProfilesWithoutMadeUpSamples) {
  for (std::string type : {"block", "mutex"}) {
    h_->server->ClearRequests();
    Error e = Run(type + "/1m", [](steady_clock::time_point) { return false; });
    ASSERT_FALSE(e) << e.message();
    auto posted = Posted(type);
    ASSERT_EQ(posted.size(), 1u) << type;
    EXPECT_EQ(posted[0].sample_types,
              (std::vector<std::pair<std::string, std::string>>{{"contentions", "count"}, {"delay", "nanoseconds"}}));
    EXPECT_TRUE(posted[0].samples.empty());
    ASSERT_EQ(posted[0].comments.size(), 1u);
    EXPECT_THAT(posted[0].comments[0], HasSubstr("nothing was measured"));
  }
}

TEST_F(ProfileTest, OnlyOneProfileRunsAtATime) {
  std::mutex mu;
  std::condition_variable cv;
  bool in_round = false, release = false;
  Error first;
  auto runner = kit::spawn("prof", [&] {
    first = Run("heap/1m", [&](steady_clock::time_point) {
      std::unique_lock<std::mutex> l(mu);
      in_round = true;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
      return false;
    });
  });
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return in_round; });
  }
  Error second = Run("cpu/1m", [](steady_clock::time_point) {
    ADD_FAILURE() << "the second profile may not start";
    return false;
  });
  EXPECT_EQ(second.message(), "prof: option 'cpu/1m': another profile is already running");
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  runner.join();
  EXPECT_FALSE(first) << first.message();
  // Free again once the first has ended.
  EXPECT_FALSE(Run("block/1m", [](steady_clock::time_point) { return false; }));
}

}  // namespace
}  // namespace qz::prof
