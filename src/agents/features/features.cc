/*
 * Keeps a process-wide registry of named features, each with a state, a severity, an extra text,
 * attributes and the time of its last update, and publishes the whole list to the API from
 * SendLoop. Setters take the registry mutex and raise the shared dirty flag only when something
 * published changes. SendLoop clears the flag when it takes a snapshot, and raises it again when
 * publishing fails. SetClock replaces the time source behind every timestamp.
 */
#include "agents/features/features.h"

#include <atomic>
#include <map>
#include <mutex>

#include "api-client/answer.h"
#include "api-client/client.h"
#include "core/ts/ts.h"
#include "kit/panic.h"
#include "kit/text.h"
#include "log/log.h"

namespace qz::features {

namespace {

// A state with its severity and extra text; in ok_state_ the state Uninitialized means no override
// is set.
struct FeatureState {
  uint8_t state = Uninitialized;
  uint8_t severity = SeverityInfo;
  std::string extra;
};

class FeatureImpl;

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<FeatureImpl>> features;
  // Written under mu; the publisher's wake condition reads it without.
  std::atomic<bool> dirty{false};
  // Separate from mu so that setters can call now() before they take mu.
  std::mutex clock_mu;
  std::function<std::chrono::system_clock::time_point()> clock;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: tasks may report during exit
  return *r;
}

ts::Ts now() {
  Registry& r = registry();
  std::function<std::chrono::system_clock::time_point()> c;
  {
    std::lock_guard<std::mutex> l(r.clock_mu);
    // The clock is copied under its lock and called only after the lock is released, so a slow
    // clock never runs while clock_mu is held.
    c = r.clock;
  }
  return ts::FromTime(c ? c() : std::chrono::system_clock::now());
}

// Resolves SeverityDefault: warn for SetupRequired and TemporaryFailure, error for Failed, info
// for every other state.
uint8_t default_severity(uint8_t state) {
  switch (state) {
    case SetupRequired:
    case TemporaryFailure:
      return SeverityWarn;
    case Failed:
      return SeverityError;
    default:
      return SeverityInfo;
  }
}

class FeatureImpl final : public Feature {
 public:
  FeatureImpl(std::string name, std::string description, ts::Ts t)
      : name_(std::move(name)), description_(std::move(description)), last_(t) {}

  // Follows a check-in state: each word it announces is mapped through kMap to a state and extra
  // text, with that state's default severity. The callback holds a shared pointer taken from
  // keep_, so a feature made by Register stays alive as long as the subscription does.
  void MirrorCheckin(const checkin::StatePtr& state) override {
    FeatureImpl* self = this;
    auto keep = keep_.lock();
    state->Subscribe([self, keep](const std::string& word) {
      struct Map {
        std::string_view word;
        uint8_t state;
        std::string_view extra;
      };
      static constexpr Map kMap[] = {
          {"OK", Ok, ""},
          {"Warn", TemporaryFailure, ""},
          {"Error", TemporaryFailure, ""},
          {"Timeout", TemporaryFailure, "timeout"},
          {"Unfinished", TemporaryFailure, "incorrect or missing db credentials"},
          {"Started", Initializing, ""},
          {"ExitedOK", Cancelled, ""},
          {"Exited", Failed, ""},
          {"ExitedWarn", Failed, ""},
      };
      for (const auto& m : kMap) {
        if (m.word == word) {
          self->SetStateExtra(m.state, SeverityDefault, std::string(m.extra));
          return;
        }
      }
      // An unknown word leaves the feature's state as it was.
      log::Warnf("MirrorCheckin: unknown checkin state {}", word);
    });
  }

  void OverrideOkState(uint8_t state, uint8_t severity, std::string extra) override {
    // Takes effect at the next change to Ok; by itself it neither changes the current state nor
    // marks the registry dirty.
    if (state == 0 || state > Failed || severity > SeverityError) kit::panic("invalid state");
    std::lock_guard<std::mutex> l(registry().mu);
    ok_state_ = FeatureState{state, severity, std::move(extra)};
  }

  void SetAttribute(const std::string& key, const std::string& value) override {
    if (key.empty()) kit::panic("blank attributes not allowed");
    Registry& r = registry();
    ts::Ts t = now();
    std::lock_guard<std::mutex> l(r.mu);
    // An unchanged value returns without moving the timestamp or raising the dirty flag; a key not
    // present compares as the empty string.
    if (!attributes_.empty()) {
      auto it = attributes_.find(key);
      const std::string current = it == attributes_.end() ? "" : it->second;
      if (current == value) return;
    }
    attributes_[key] = value;
    last_ = t;
    r.dirty = true;
  }

  void SetState(uint8_t state) override { SetStateExtra(state, SeverityDefault, ""); }

  void SetStateExtra(uint8_t state, uint8_t severity, std::string extra) override {
    ts::Ts t = now();
    std::lock_guard<std::mutex> l(registry().mu);
    change(state, severity, std::move(extra), t);
  }

  void SetStateIf(uint8_t condition, uint8_t state, uint8_t severity, std::string extra) override {
    ts::Ts t = now();
    std::lock_guard<std::mutex> l(registry().mu);
    // The condition is checked against the stored state, which after an Ok override is the
    // override's state rather than Ok.
    if (current_.state == condition) change(state, severity, std::move(extra), t);
  }

  void SetStateIfNot(uint8_t condition, uint8_t state, uint8_t severity, std::string extra) override {
    ts::Ts t = now();
    std::lock_guard<std::mutex> l(registry().mu);
    if (current_.state != condition) change(state, severity, std::move(extra), t);
  }

  // REQUIRES: the registry mutex.
  api_client::AgentFeature record() const {
    return api_client::AgentFeature{name_, description_, StateText(current_.state), SeverityText(current_.severity),
                                    current_.extra, attributes_, last_.value()};
  }

  std::weak_ptr<FeatureImpl> keep_;

 private:
  // REQUIRES: the registry mutex.
  void change(uint8_t state, uint8_t severity, std::string extra, ts::Ts t) {
    if (state < Unsupported || state > Failed || severity > SeverityError) kit::panic("invalid state");
    // A change to Ok becomes the override when one is set, with the override's severity and extra
    // text.
    if (state == Ok && ok_state_.state != Uninitialized) {
      state = ok_state_.state;
      severity = ok_state_.severity;
      extra = ok_state_.extra;
    }
    if (severity == SeverityDefault) severity = default_severity(state);
    // Only a new state or severity raises the dirty flag and replaces the extra text; a call that
    // repeats both keeps the old extra. A resulting Ok always clears the extra, and last_ moves on
    // every call.
    if (state != current_.state || severity != current_.severity) {
      current_.state = state;
      current_.severity = severity;
      current_.extra = state == Ok ? "" : std::move(extra);
      registry().dirty = true;
    }
    last_ = t;
  }

  const std::string name_;
  const std::string description_;
  FeatureState current_;
  FeatureState ok_state_;
  std::map<std::string, std::string> attributes_;
  ts::Ts last_;
};

// Go's %#v of the list, as the log shows it.
std::string go_syntax(const std::vector<api_client::AgentFeature>& list) {
  // Features without attributes print as a nil map and Ts prints in hex.
  std::string s = "[]api_client.AgentFeature{";
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& f = list[i];
    if (i) s += ", ";
    std::string attrs = "map[string]string(nil)";
    if (!f.Attributes.empty()) {
      attrs = "map[string]string{";
      bool first = true;
      for (const auto& [k, v] : f.Attributes) {
        if (!first) attrs += ", ";
        first = false;
        attrs += kit::quote(k) + ":" + kit::quote(v);
      }
      attrs += "}";
    }
    s += fmt::format(
        "api_client.AgentFeature{{Name:{}, Description:{}, State:{}, Severity:{}, StateExtra:{}, Attributes:{}, Ts:{:#x}}}",
        kit::quote(f.Name), kit::quote(f.Description), kit::quote(f.State), kit::quote(f.Severity),
        kit::quote(f.StateExtra), attrs, f.Ts);
  }
  return s + "}";
}

// Name, description and timestamp are left out, so a call that only moves the timestamp does not
// by itself cause a publish.
bool same_published(const api_client::AgentFeature& a, const api_client::AgentFeature& b) {
  return a.State == b.State && a.Severity == b.Severity && a.StateExtra == b.StateExtra && a.Attributes == b.Attributes;
}

class ClientPublisher final : public ApiClient {
 public:
  explicit ClientPublisher(api_client::Client& c) : c_(c) {}
  kit::Error PublishFeatures(int64_t host_id, const std::string& agent,
                             const std::vector<api_client::AgentFeature>& features) override {
    // Only the reply's error is passed on; an empty error is what SendLoop treats as published.
    return c_.Agents.PublishFeatures(host_id, agent, features).error;
  }

 private:
  api_client::Client& c_;
};

}  // namespace

std::string StateText(uint8_t state) {
  static const char* kText[] = {"Uninitialized", "Unsupported", "Disabled", "Initializing", "Cancelled",
                                "Ok", "SetupRequired", "TemporaryFailure", "Failed"};
  // Any state outside 1 to 9 has no text and shows as "?".
  if (state < 1 || state > 9) return "?";
  return kText[state - 1];
}

std::string SeverityText(uint8_t severity) {
  switch (severity) {
    case SeverityInfo:
      return "info";
    case SeverityWarn:
      return "warn";
    case SeverityError:
      return "error";
    default:
      return "?";
  }
}

// A second registration under the same name replaces the first in the registry. keep_ gives
// MirrorCheckin a way to hold the feature alive.
FeaturePtr Register(const std::string& name, const std::string& description) {
  auto f = std::make_shared<FeatureImpl>(name, description, now());
  f->keep_ = f;
  Registry& r = registry();
  std::lock_guard<std::mutex> l(r.mu);
  r.features[name] = f;
  r.dirty = true;
  return f;
}

std::unique_ptr<ApiClient> FromClient(api_client::Client& client) { return std::make_unique<ClientPublisher>(client); }

std::vector<api_client::AgentFeature> List() {
  Registry& r = registry();
  std::lock_guard<std::mutex> l(r.mu);
  std::vector<api_client::AgentFeature> list;
  for (const auto& [_, f] : r.features) list.push_back(f->record());
  return list;
}

void SendLoop(const std::string& agent_name, int64_t host_id, ApiClient& client, TickChannel& ticks,
              polytick::Subscriber* sub) {
  Registry& r = registry();
  // Worked timing: nothing is published before now+15. A due tick at t with changes sends and sets
  // the next due to t+15; after a failure it is t+37.
  ts::Ts due = now().Add(15);
  bool quiet = false;
  std::map<std::string, api_client::AgentFeature> last;
  api_client::RedirectSpell redirects;
  // The ticks that do something: from `due` on, the first one after the publication or a
  // quiet spell, and any while something changed. The condition reads due and quiet only
  // during a spell, which every delivery ends before they change.
  polytick::Idler idler(sub, [&](polytick::Time tick) {
    return ts::FromTime(tick) >= due && (!quiet || r.dirty.load());
  });
  for (;;) {
    idler.Idle();
    auto tick = ticks.recv();
    if (!tick) break;
    idler.Woken();
    ts::Ts t = ts::FromTime(*tick);
    if (t < due) continue;
    std::vector<api_client::AgentFeature> list;
    {
      std::lock_guard<std::mutex> l(r.mu);
      // A due tick with nothing changed starts a quiet spell. At the first due tick after a
      // change, the send is put off to t+3, so a burst of changes goes out in one publish.
      if (!r.dirty) {
        quiet = true;
        continue;
      }
      if (quiet) {
        due = t.Add(3);
        quiet = false;
        continue;
      }
      r.dirty = false;
      for (const auto& [_, f] : r.features) list.push_back(f->record());
    }
    std::vector<api_client::AgentFeature> changed;
    // Compared with the last list the API accepted, not with the last attempt, so a feature whose
    // send failed still counts as changed.
    for (const auto& f : list) {
      auto it = last.find(f.Name);
      if (it == last.end() || !same_published(it->second, f)) changed.push_back(f);
    }
    // A dirty flag raised without any change to published fields only pushes the next due time on.
    if (changed.empty()) {
      due = t.Add(15);
      continue;
    }
    // The log shows the whole list when every feature changed, and otherwise only the changed
    // ones; the API always gets the full list.
    if (changed.size() == list.size()) {
      log::Printf("features.SendLoop: {}", go_syntax(list));
    } else {
      log::Printf("features.SendLoop changed: {}", go_syntax(changed));
    }
    if (kit::Error e = client.PublishFeatures(host_id, agent_name, list)) {
      // A redirect answered at every retry says nothing new after its first line.
      if (redirects.Tell(api_client::IsRedirect(e))) log::Warnf("SendLoop error: {}", e.message());
      {
        std::lock_guard<std::mutex> l(r.mu);
        // Raising dirty again makes the next due tick retry the same changes.
        r.dirty = true;
      }
      due = t.Add(37);
      continue;
    }
    redirects.End();
    last.clear();
    // Replaced only after a successful publish, so last always holds what the API accepted.
    for (auto& f : list) last[f.Name] = std::move(f);
    due = t.Add(15);
  }
}

// Reads the flag under mu, so a caller sees it consistent with the setters' changes.
bool Dirty() {
  Registry& r = registry();
  std::lock_guard<std::mutex> l(r.mu);
  return r.dirty;
}

// An empty function brings back the system clock, since now() falls back to it.
void SetClock(std::function<std::chrono::system_clock::time_point()> clock) {
  Registry& r = registry();
  std::lock_guard<std::mutex> l(r.clock_mu);
  r.clock = std::move(clock);
}

// Features are dropped, but the clock set by SetClock stays.
void ResetForTest() {
  Registry& r = registry();
  std::lock_guard<std::mutex> l(r.mu);
  r.features.clear();
  r.dirty = false;
}

}  // namespace qz::features
