/*
 * SendVarsToAPI selects between ticks and the variables channel and hands each event to a
 * VarsSender. The sender merges maps into one pending set, sets a new ticker period on each change
 * and reports the set on a tick. A failed report keeps the set; a successful one clears it and
 * sets the period back to (0, 0), as the constructor does. The loop ends after a tick that sends
 * all once the channel is closed, on closing with nothing pending, or when the ticker closes.
 */
#include "agents/common/sendstuff/sendstuff.h"

#include <random>

#include "log/log.h"

namespace qz::sendstuff {

namespace {

class ClientVars final : public VarsClient {
 public:
  explicit ClientVars(api_client::Client& c) : c_(c) {}
  api_client::Reply ReportVariables(int64_t host_id, const Vars& vars) override {
    return c_.Hosts.ReportVariables(host_id, vars);
  }

 private:
  api_client::Client& c_;
};

// Every sender without its own draw shares this generator, so a mutex guards it; draws are uniform
// over 0..599.
int default_draw() {
  static std::mutex mu;
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard<std::mutex> l(mu);
  return std::uniform_int_distribution<int>(0, 599)(gen);
}

// Go's %v of a map of texts: map[a:1 b:2].
std::string go_map(const Vars& v) {
  std::string s = "map[";
  bool first = true;
  for (const auto& [k, val] : v) {
    if (!first) s += ' ';
    first = false;
    s += k + ":" + val;
  }
  return s + "]";
}

}  // namespace

std::shared_ptr<VarsChannel> NewVarsCh() { return std::make_shared<VarsChannel>(10); }

std::unique_ptr<VarsClient> FromClient(api_client::Client& client) { return std::make_unique<ClientVars>(client); }

VarsSender::VarsSender(VarsClient& client, int64_t host_id, polytick::Subscriber& sub, checkin::State& state,
                       Draw draw)
    : client_(client), host_id_(host_id), sub_(sub), state_(state), draw_(draw ? std::move(draw) : default_draw) {
  sub_.SetPeriod(0, 0);
}

void VarsSender::OnVars(const Vars& vars) {
  // A later value replaces an earlier one of the same name; an empty map changes nothing and does
  // not re-arm.
  for (const auto& [k, v] : vars) pending_[k] = v;
  // After ten re-arms in a row the period is left alone, so a steady stream of changes cannot push
  // the report out indefinitely.
  if (vars.empty() || rearm_ >= 10) return;
  // The notice comes at the tenth re-arm, once per sender, since noticed_ is never reset.
  if (rearm_ == 9 && !noticed_) {
    // Under 50 names the whole set is logged in map form, e.g. map[a:1 b:2]; otherwise only its
    // size.
    if (pending_.size() < 50) {
      log::Printf("SendVarsToAPI hammered by {}", go_map(pending_));
    } else {
      log::Printf("SendVarsToAPI hammered by {} vars", pending_.size());
    }
    noticed_ = true;
  }
  int d = draw_();
  // E.g. a draw of 120 sets SetPeriod(420, 415).
  sub_.SetPeriod(d + 300, d + 295);
  ++rearm_;
}

bool VarsSender::OnVarsClosed() {
  closed_ = true;
  // With variables still pending, the task ends only after a later successful tick, which then
  // returns closed_ as true.
  return pending_.empty();
}

bool VarsSender::OnTick() {
  // A tick with nothing pending still counts as a success below.
  if (!pending_.empty()) {
    log::Printf("sending {} variables to API", pending_.size());
    api_client::Reply r = client_.ReportVariables(host_id_, pending_);
    // On failure the set stays pending and the period is not reset; rearm_ goes back to 0 so new
    // changes can re-arm again.
    if (r.error) {
      state_.Error("");
      log::Warnf("error sending variables: {}", r.error.message());
      rearm_ = 0;
      return false;
    }
  }
  // Any 2xx is a success: a 204 must not keep the set pending for ever.
  sub_.SetPeriod(0, 0);
  state_.Ok();
  pending_.clear();
  rearm_ = 0;
  return closed_;
}

void VarsSender::OnTicksClosed() {
  if (!pending_.empty()) log::Warnf("exiting SendVarsToAPI with {} unsent variables", pending_.size());
}

void SendVarsToAPI(VarsChannel& ch, VarsClient& client, int64_t host_id, polytick::Ticker& ticker, Draw draw) {
  auto state = checkin::StartWithTimeout("SendVarsToAPI", std::chrono::nanoseconds(0));
  checkin::ExitGuard exit(state);
  auto sub = ticker.Subscribe(state->Name());
  // Unsubscribes on every way out of the loop.
  struct Leave {
    std::shared_ptr<polytick::Subscriber> s;
    ~Leave() { s->Unsubscribe(); }
  } leave{sub};
  VarsSender sender(client, host_id, *sub, *state, std::move(draw));
  polytick::TickChannel& ticks = sub->C();
  bool vars_open = true;
  for (;;) {
    // Once the channel is closed it is left out of the select, so only ticks are awaited; index 0
    // is the ticks and 1 the channel.
    int idx = vars_open ? kit::select({&ticks, &ch}) : kit::select({&ticks});
    if (idx == 0) {
      auto t = ticks.try_recv();
      if (t) {
        if (sender.OnTick()) return;
      } else if (ticks.closed()) {
        sender.OnTicksClosed();
        return;
      }
    } else if (idx == 1) {
      auto v = ch.try_recv();
      if (v) {
        sender.OnVars(*v);
      } else if (ch.closed()) {
        vars_open = false;
        if (sender.OnVarsClosed()) return;
      }
    }
  }
}

}  // namespace qz::sendstuff
