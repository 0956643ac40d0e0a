#include "agents/qz-mssql-metrics/tasks/tasks.h"

#include "kit/panic.h"
#include "log/log.h"

namespace qz::mssql_metrics {
namespace {

void Wait(Notice* n) {
  if (n != nullptr) n->recv();
}

// The way-out steps that come before Exit, in a destructor so that an exception from the
// body takes them too.
struct Leave {
  polytick::Subscriber& sub;
  const std::function<void()>& end_step;
  ~Leave() {
    sub.Unsubscribe();
    if (end_step) {
      try {
        end_step();
      } catch (...) {
        log::Warnf("end step failed: {}", kit::describe_current_exception());
      }
    }
  }
};

}  // namespace

void RunWrapped(const TaskEnv& env, const TaskDef& def, const Body& body) {
  checkin::StatePtr state =
      env.start_state ? env.start_state(def.name) : checkin::StartWithTimeout(def.name, std::chrono::nanoseconds(0));
  checkin::ExitGuard exit(state);  // last: after Unsubscribe and the end step
  if (def.mirror) def.mirror(state);
  std::shared_ptr<polytick::Subscriber> sub = env.ticker->Subscribe(state->Name());
  Leave leave{*sub, def.end_step};
  body(*sub, sub->C(), *state);
}

kit::Task SpawnWrapped(TaskEnv env, TaskDef def, Body body) {
  std::string name = def.name;
  return kit::spawn(name, [env = std::move(env), def = std::move(def), body = std::move(body)] {
    RunWrapped(env, def, body);
  });
}

void RunSubscribed(polytick::Ticker& ticker, const std::string& name,
                   const std::function<void(polytick::Subscriber&, polytick::TickChannel&)>& body) {
  auto sub = ticker.Subscribe(name);
  std::function<void()> none;
  Leave leave{*sub, none};
  body(*sub, sub->C());
}

void RunDry(polytick::Ticker& ticker, const std::string& name, const std::function<void()>& body) {
  auto sub = ticker.DrySubscribe(name);
  std::function<void()> none;
  Leave leave{*sub, none};
  body();
}

bool ShutdownHook(const ShutdownParts& p, agents::signals::Progress& progress) {
  progress.Set("ticker");
  if (p.ticker) p.ticker->Stop();
  if (p.cancel_connect_to_db) p.cancel_connect_to_db->close();
  if (p.cancel_work) p.cancel_work();
  // Every producer holds a subscription, so once they are all gone nobody sends on the data
  // channels any more. One stuck in a call to a peer that does not answer (a statement on a
  // frozen server) is not waited for beyond the bound: what it sends later finds its channel
  // closed and is dropped, and it ends with the process.
  if (p.ticker) p.ticker->FinishCh().recv_until(std::chrono::steady_clock::now() + p.subscriber_wait);

  if (p.close_digest_queue) p.close_digest_queue();
  if (p.close_query_samples) p.close_query_samples();
  progress.Set("handleSamples");
  Wait(p.handle_samples_exited);

  if (p.close_deadlocks) p.close_deadlocks();
  progress.Set("handleDeadlocksExited");
  Wait(p.handle_deadlocks_exited);

  // Last, since the senders above may still have put metrics on it.
  if (p.metrics) p.metrics->close();
  progress.Set("sendToAggrExited");
  if (p.metrics) Wait(p.send_to_aggr_exited);

  progress.Set("exitedConnectToDB");
  Wait(p.exited_connect_to_db);
  return true;
}

agents::signals::Cleanup MakeCleanup(ShutdownParts parts) {
  return [parts = std::move(parts)](int, agents::signals::Progress& progress) { return ShutdownHook(parts, progress); };
}

}  // namespace qz::mssql_metrics
