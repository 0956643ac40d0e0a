// How the program runs its long-lived tasks, and how it winds them down.
//
// Every task of the main package is wrapped alike: a check-in State named after the task,
// a subscription to the global ticker under the same name, the body with the tick channel,
// and on every way out of the body (an exception included) Unsubscribe, the task's end step
// and Exit on the State. A task that takes no ticks holds a placeholder subscription
// (RunDry) so that the shutdown still waits for it.
//
// The shutdown hook is the clean-up the signal handler runs: it stops the ticker, cancels a
// pending database connection and the work in flight (statements, API requests), waits
// until every subscriber has left, or a second at most, and then closes the data channels
// producer-first, waiting for each sender's end notice, the metric channel last. A producer
// that has not left by then is stuck in a call to a peer that does not answer; it must not
// hold up the delivery of what every other task produced, so it is left behind, and what
// it sends after its channel has closed is dropped. The hook writes the stage it waits in
// to the progress holder before each wait, so a handler that gives up can say where it
// stood.
//
// The functions run on the caller's task; SpawnWrapped starts one on a task of its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "agents/checkin/checkin.h"
#include "agents/signals/shutdown.h"
#include "core/aggregator/sender.h"
#include "core/polytick/polytick.h"
#include "kit/channel.h"
#include "kit/task.h"

namespace qz::mssql_metrics {

// A sender's end notice: a value or the channel's closing means the sender has ended.
using Notice = kit::Channel<int>;

struct TaskEnv {
  std::shared_ptr<polytick::Ticker> ticker;
  // Makes the task's State; checkin::StartWithTimeout(name, 0) when empty.
  std::function<checkin::StatePtr(std::string)> start_state;
};

struct TaskDef {
  std::string name;
  // Lets a feature follow the State (features::MirrorCheckin); may be empty.
  std::function<void(const checkin::StatePtr&)> mirror;
  // Runs after Unsubscribe and before Exit (e.g. closing the task's end notice); may be empty.
  std::function<void()> end_step;
};

using Body = std::function<void(polytick::Subscriber& sub, polytick::TickChannel& ticks, checkin::State& state)>;

// The wrapper. Re-raises whatever the body throws, after the way-out steps.
void RunWrapped(const TaskEnv& env, const TaskDef& def, const Body& body);
kit::Task SpawnWrapped(TaskEnv env, TaskDef def, Body body);

// A subscription without a State (the check-in loop itself): subscribe, body, Unsubscribe.
void RunSubscribed(polytick::Ticker& ticker, const std::string& name,
                   const std::function<void(polytick::Subscriber& sub, polytick::TickChannel& ticks)>& body);

// A placeholder subscription (channel closed from the start) held while body runs.
void RunDry(polytick::Ticker& ticker, const std::string& name, const std::function<void()>& body);

// What the shutdown hook closes and waits for. A null notice (or empty closer) means that
// part was never started: its wait ends at once.
struct ShutdownParts {
  std::shared_ptr<polytick::Ticker> ticker;
  // How long the hook waits for the subscribers to leave.
  std::chrono::milliseconds subscriber_wait{1000};
  kit::Channel<bool>* cancel_connect_to_db = nullptr;
  // Interrupts what the producers may be waiting on (statements, API requests), so that each
  // of them leaves its loop soon. A statement waiting for a server that does not answer is
  // not cut short: its producer is one the hook leaves behind.
  std::function<void()> cancel_work;
  std::function<void()> close_digest_queue;
  std::function<void()> close_query_samples;
  Notice* handle_samples_exited = nullptr;
  std::function<void()> close_deadlocks;
  Notice* handle_deadlocks_exited = nullptr;
  aggregator::SampleChannel* metrics = nullptr;
  aggregator::ExitedChannel* send_to_aggr_exited = nullptr;
  Notice* exited_connect_to_db = nullptr;
};

// The steps in order; returns true when it got through all of them.
bool ShutdownHook(const ShutdownParts& parts, agents::signals::Progress& progress);

// The hook as the signal handler's clean-up.
agents::signals::Cleanup MakeCleanup(ShutdownParts parts);

}  // namespace qz::mssql_metrics
