/*
 * Tests the task wrapper and the shutdown hook against a manual ticker. SpawnWrapped and
 * RunWrapped subscribe a body under its task name and hand it the tick channel and a checkin
 * state. On the way out they unsubscribe, run the definition's end step, and only after that mark
 * the state exited. ShutdownHook takes a ShutdownParts bundle, winds the agent down in order, and
 * records each step in Progress. The Program struct supplies those parts.
 */
#include "agents/qz-mssql-metrics/tasks/tasks.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "kit/panic.h"
#include "support/waits.h"

namespace qz::mssql_metrics {
namespace {

using namespace std::chrono_literals;

// Scans the checkin snapshot for the status last recorded under a task name; it returns the empty
// string when no task of that name is listed.
std::string FinalWord(const std::string& name) {
  for (const auto& t : checkin::Snapshot().tasks) {
    if (t.name == name) return t.status;
  }
  return "";
}

TEST(Wrapper, SubscribesUnderTheStateNameAndLeavesInOrder) {
  auto ticker = polytick::NewManual();
  std::vector<std::string> steps;
  TaskEnv env{ticker, nullptr};
  // The second member is called with the state before the body runs. The end step records whether
  // the task is still subscribed and the status at that moment, so the order can be checked
  // afterwards.
  TaskDef def{"getIoPending", [&](const checkin::StatePtr& s) { steps.push_back("mirror " + s->Name()); },
                [&] {
                  steps.push_back(ticker->IsSubscribed("getIoPending") ? "end step while subscribed" : "end step");
                  steps.push_back("state " + FinalWord("getIoPending"));
                }};
  auto task = SpawnWrapped(env, def, [&](polytick::Subscriber& sub, polytick::TickChannel& ticks, checkin::State& st) {
    EXPECT_EQ(sub.Name(), "getIoPending");
    int n = 0;
    // recv returns false once the ticker stops, which ends the loop; each tick raises a warning,
    // so the status turns to Warn.
    while (ticks.recv()) {
      ++n;
      st.Warn("slow");
    }
    steps.push_back("ticks " + std::to_string(n));
  });
  while (!ticker->IsSubscribed("getIoPending")) std::this_thread::sleep_for(1ms);
  // The wrapper takes the channel at once, so ticks from now on are delivered.
  for (int i = 0; i < 50 && FinalWord("getIoPending") != "Warn"; ++i) {
    // Ticking stops as soon as the body has warned, or after at most 50 ticks 2 ms apart, so a
    // slow thread cannot make the loop spin forever.
    ticker->Tick(polytick::Clock::now());
    std::this_thread::sleep_for(2ms);
  }
  // Stopping the ticker ends every subscriber's tick loop and lets the wrapped task finish.
  ticker->Stop();
  task.join();
  // Four steps in order: the second member, the body's tick count, the end step (which found the
  // task already unsubscribed), then the status that step read.
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0], "mirror getIoPending");
  EXPECT_NE(steps[1], "ticks 0");
  EXPECT_EQ(steps[2], "end step");
  EXPECT_EQ(steps[3], "state Warn");  // Exit comes after the end step
  // Exit marking keeps the last status as a suffix: Warn becomes ExitedWarn, and a task that never
  // warned shows plain Exited.
  EXPECT_EQ(FinalWord("getIoPending"), "ExitedWarn");
  EXPECT_TRUE(ticker->FinishCh().closed());
}

TEST(Wrapper, APanickingBodyStillLeaves) {
  auto ticker = polytick::NewManual();
  Notice exited(1);
  // A null second member is allowed; the end step closes a Notice so the test can see it ran
  // despite the panic.
  TaskDef def{"sendDeadlocksToAPI", nullptr, [&] { exited.close(); }};
  // RunWrapped runs the body on the calling thread, and the panic reaches the caller with the
  // unsubscribe, the end step and the exit marking already done.
  EXPECT_THROW(RunWrapped({ticker, nullptr}, def,
                          [](polytick::Subscriber&, polytick::TickChannel&, checkin::State&) { kit::panic("bug"); }),
               kit::Panic);
  EXPECT_FALSE(ticker->IsSubscribed("sendDeadlocksToAPI"));
  EXPECT_TRUE(exited.closed());
  EXPECT_EQ(FinalWord("sendDeadlocksToAPI"), "Exited");
}

// A fake of the program: a ticker task, a query-sample sender with its end step, a dry
// placeholder, and an aggregator sender that drains the metric channel.
struct Program {
  std::shared_ptr<polytick::ManualTicker> ticker = polytick::NewManual();
  // Capacity 0: the connect task's recv blocks until the hook acts on this channel.
  kit::Channel<bool> cancel{0};
  kit::Channel<int> query_samples{256};
  Notice samples_exited{1};
  aggregator::SampleChannel metrics{400};
  aggregator::ExitedChannel aggr_exited{1};
  Notice connect_exited{1};
  std::vector<kit::Task> tasks;
  std::atomic<int> metrics_received{0};

  // Returns only once both wrapped tasks are on the ticker, so a hook started afterwards finds
  // them subscribed. hang_aggregator keeps the aggregator busy for 2 s after the metric channel
  // closes.
  void Start(bool hang_aggregator = false) {
    TaskEnv env{ticker, nullptr};
    tasks.push_back(SpawnWrapped(env, {"getOsSysInfo", nullptr, nullptr},
                                 [this](polytick::Subscriber&, polytick::TickChannel& ticks, checkin::State&) {
                                   while (ticks.recv()) {
                                   }
                                   // The collector sends its one sample only after its ticks stop,
                                   // so the sample arrives only if the hook stops the ticker
                                   // before it closes the metric channel.
                                   metrics.send(telemetry::Sample{1, 2, {{"m", {"m", 1, 'g'}}}});
                                 }));
    tasks.push_back(SpawnWrapped(env, {"sendQuerySamplesToAPI", nullptr, [this] { samples_exited.close(); }},
                                 [this](polytick::Subscriber&, polytick::TickChannel& ticks, checkin::State&) {
                                   while (ticks.recv()) {
                                   }
                                   // Leaves with its ticks; what is still queued is its own.
                                   while (query_samples.try_recv()) {
                                   }
                                 }));
    tasks.push_back(kit::spawn("dry", [this] {
      RunDry(*ticker, "sys.GetMissedMultiticks", [] { std::this_thread::sleep_for(20ms); });
    }));
    tasks.push_back(kit::spawn("aggr", [this, hang_aggregator] {
      while (metrics.recv()) ++metrics_received;
      if (hang_aggregator) std::this_thread::sleep_for(2s);
      // One value is sent without blocking and then the channel closes, so a waiter sees either
      // the value or the closed channel.
      aggr_exited.try_send(1);
      aggr_exited.close();
    }));
    tasks.push_back(kit::spawn("connect", [this] {
      // Blocks until the hook cancels the connection, then closes the notice the hook waits on
      // next.
      cancel.recv();
      connect_exited.close();
    }));
    while (!ticker->IsSubscribed("getOsSysInfo") || !ticker->IsSubscribed("sendQuerySamplesToAPI")) {
      std::this_thread::sleep_for(1ms);
    }
  }

  // Every pointer points into this Program, so the Program must outlive any hook that uses them.
  ShutdownParts Parts() {
    ShutdownParts p;
    p.ticker = ticker;
    p.cancel_connect_to_db = &cancel;
    p.close_query_samples = [this] { query_samples.close(); };
    p.handle_samples_exited = &samples_exited;
    p.metrics = &metrics;
    p.send_to_aggr_exited = &aggr_exited;
    p.exited_connect_to_db = &connect_exited;
    return p;
  }

  void Join() {
    for (auto& t : tasks) t.join();
  }
};

TEST(ShutdownHook, WindsEverythingDownInOrder) {
  Program prog;
  prog.Start();
  agents::signals::Progress progress;
  EXPECT_TRUE(ShutdownHook(prog.Parts(), progress));
  // The hook returned true and its progress reached the last step.
  EXPECT_EQ(progress.Get(), "exitedConnectToDB");
  // The collector's last sample went out before the metric channel closed.
  EXPECT_EQ(prog.metrics_received, 1);
  EXPECT_TRUE(prog.samples_exited.closed());
  prog.Join();
}

// A producer stuck in a call that does not return (a statement on a server that has stopped
// answering) holds the hook up for the bound at most: the ordered flush goes on, what the
// other tasks produced is delivered, and the stuck producer's late sample finds the metric
// channel closed and is dropped.
TEST(ShutdownHook, AProducerStuckInACallDoesNotHoldUpTheFlush) {
  Program prog;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> late_send{-1};
  TaskEnv env{prog.ticker, nullptr};
  kit::Task stuck = SpawnWrapped(env, {"getBufferDescriptors", nullptr, nullptr},
                                 [&](polytick::Subscriber&, polytick::TickChannel&, checkin::State&) {
                                   // The body ignores its ticks and waits on the promise, so
                                   // stopping the ticker cannot end it.
                                   released.wait();
                                   // send's result is kept for the check below; it is 0 when the
                                   // metric channel has already closed.
                                   late_send = prog.metrics.send(telemetry::Sample{1, 3, {{"b", {"b", 1, 'g'}}}});
                                 });
  while (!prog.ticker->IsSubscribed("getBufferDescriptors")) std::this_thread::sleep_for(1ms);
  // The stuck task subscribed before Start, so it is on the ticker when the hook begins.
  prog.Start();
  agents::signals::Progress progress;
  auto hook = std::async(std::launch::async, [&] { return ShutdownHook(prog.Parts(), progress); });
  // The hook runs on its own thread and must finish within kStateWait. The promise is released
  // either way so the stuck thread can still be joined.
  const bool returned = hook.wait_for(testsupport::kStateWait) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(returned) << "the hook waited for the stuck producer; it stood at " << progress.Get();
  EXPECT_TRUE(hook.get());
  EXPECT_EQ(progress.Get(), "exitedConnectToDB");
  EXPECT_EQ(prog.metrics_received, 1);
  EXPECT_TRUE(prog.samples_exited.closed());
  EXPECT_TRUE(prog.metrics.closed());
  stuck.join();
  EXPECT_EQ(late_send, 0);
  prog.Join();
}

TEST(ShutdownHook, PartsNeverStartedDoNotHoldItUp) {
  auto ticker = polytick::NewManual();
  agents::signals::Progress progress;
  ShutdownParts p;
  p.ticker = ticker;
  auto start = std::chrono::steady_clock::now();
  // With only a ticker set, none of the absent parts holds the hook up: it returns true within a
  // second.
  EXPECT_TRUE(ShutdownHook(p, progress));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(ShutdownHook, HungSenderIsNamedByTheHandler) {
  Program prog;
  prog.Start(/*hang_aggregator=*/true);
  // The abandoned clean-up still uses prog's channels on its way out: prog outlives it.
  auto left = std::make_shared<std::promise<void>>();
  auto cleanup_left = left->get_future();
  // The wrapper fulfils a promise when MakeCleanup's function returns, so the test can wait for it
  // after Shutdown gives up on it.
  agents::signals::Cleanup cleanup = [inner = MakeCleanup(prog.Parts()), left](int signal, auto& progress) {
    bool clean = inner(signal, progress);
    left->set_value();
    return clean;
  };
  // The 300 ms deadline is shorter than the aggregator's 2 s hang. Shutdown therefore times out
  // while the hook waits at sendToAggrExited, and the line names that step.
  std::string line = agents::signals::Shutdown(15, nullptr, "qz-mssql-metrics", "1.8.429", cleanup,
                                               agents::signals::ShutdownOptions{300ms});
  EXPECT_EQ(line, "qz-mssql-metrics version 1.8.429 exiting on terminated [event:sent] [extra:timeout:sendToAggrExited]");
  // Joining waits out the aggregator's hang, and the final wait keeps prog alive until the
  // clean-up has left.
  prog.Join();
  cleanup_left.wait();
}

}  // namespace
}  // namespace qz::mssql_metrics
