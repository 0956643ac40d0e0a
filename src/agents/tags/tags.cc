/*
 * Keeps the service's host tags in step with tags declared by named sources. Each AddSource spawns
 * a reader task that stores its source's latest cleaned list. On each tick of the subscription,
 * Run joins the stored lists, cleans them again and sends them with ModifyTags when they differ
 * from the last accepted set. sources_ (registered names and whether their channel is open) and
 * tags_ (what each last said) are shared by the readers, Run and Sources, all under m_. The syncer
 * must already be owned by a shared_ptr, as NewSyncer does, before AddSource calls
 * shared_from_this.
 */
#include "agents/tags/tags.h"

#include <algorithm>
#include <mutex>

#include "api-client/client.h"
#include "kit/task.h"
#include "log/log.h"

namespace qz::tags {

namespace {

class ApiTags final : public TagClient {
 public:
  // Holds only a reference to the client.
  explicit ApiTags(api_client::Client& c) : c_(c) {}
  UpdateReply ModifyTags(int64_t host_id, const TagsPayload& payload) override {
    api_client::Reply r = c_.Hosts.ModifyTags(host_id, payload);
    return UpdateReply{r.error, r.status_code()};
  }

 private:
  api_client::Client& c_;
};

// Tests single bytes, so every byte of a non-ASCII character fails and is replaced.
bool Kept(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == ',' ||
         c == ':' || c == '_' || c == '#' || c == '-';
}

// One "_" per character: a UTF-8 sequence counts once (continuation bytes are skipped).
std::string Clean(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  // "é" is C3 A9: C3 is a lead byte and gives one "_", while A9 (top bits 10) is skipped. "a b"
  // becomes "a_b".
  for (unsigned char c : s) {
    if (Kept(c)) {
      out.push_back(static_cast<char>(c));
    } else if ((c & 0xC0) != 0x80) {
      out.push_back('_');
    }
  }
  return out;
}

// The log form is "[{k v} {k2 v2}]"; an empty list gives "[]".
std::string Describe(const std::vector<Tag>& tags) {
  std::string out = "[";
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += "{" + tags[i].Key + " " + tags[i].Value + "}";
  }
  return out + "]";
}

class TagSyncer final : public Syncer, public std::enable_shared_from_this<TagSyncer> {
 public:
  TagSyncer(int64_t host, std::shared_ptr<polytick::Subscriber> subs, std::shared_ptr<TagClient> client,
            std::string mode)
      : host_(host), subs_(std::move(subs)), client_(std::move(client)), mirror_(mode == "mirror") {}

  std::shared_ptr<SourceChannel> AddSource(const std::string& name) override {
    std::lock_guard<std::mutex> l(m_);
    // Any name still in sources_ is fatal, even one whose channel has closed but whose tags still
    // stand.
    if (auto it = sources_.find(name); it != sources_.end())
      log::Fatalf("tag source {} already registered: {}", name, it->second);
    sources_[name] = true;
    auto ch = std::make_shared<SourceChannel>(1);
    // The reader task keeps the syncer alive through its own shared_ptr.
    kit::spawn("tags-" + name, [self = shared_from_this(), name, ch] { self->Read(name, *ch); });
    return ch;
  }

  std::map<std::string, std::vector<Tag>> Sources() override {
    std::lock_guard<std::mutex> l(m_);
    return tags_;
  }

  void Run() {
    std::vector<Tag> last_sent;
    bool sent_once = false;
    polytick::TickChannel& ticks = subs_->C();
    while (ticks.recv()) {
      std::vector<Tag> joined;
      {
        std::lock_guard<std::mutex> l(m_);
        // The continue leaves the block and releases the lock. Nothing is sent until some source
        // has stored tags.
        if (tags_.empty()) continue;
        // In mirror mode, a registered source with no stored list yet holds the update back.
        if (mirror_ && tags_.size() < sources_.size()) continue;
        for (const auto& [_, t] : tags_) joined.insert(joined.end(), t.begin(), t.end());
      }
      // Cleaning again merges keys repeated across sources, keeping the greatest value, and sorts
      // by key.
      joined = CleanupTagNameValue(joined);
      // sent_once lets the first set go out even when it is empty and so equals the empty
      // last_sent.
      if (sent_once && EqualTags(last_sent, joined)) continue;
      TagsPayload payload;
      payload.Additions = joined;
      // In mirror mode every existing tag is removed and the joined set is added.
      if (mirror_) payload.Removals = std::vector<std::string>{"*"};
      UpdateReply r = client_->ModifyTags(host_, payload);
      if (r.error) {
        log::Warnf("can't update tags: {}", r.error.message());
      } else if (r.status < 200 || r.status > 299) {
        log::Warnf("can't update tags: HTTP {}", r.status);
      } else {
        log::Printf("updated tags to {}", Describe(joined));
        // Only a set the service took counts as sent: a failed one goes again next time.
        last_sent = std::move(joined);
        sent_once = true;
      }
    }
    subs_->Unsubscribe();
  }

 private:
  void Read(const std::string& name, SourceChannel& ch) {
    while (std::optional<std::vector<Tag>> p = ch.recv()) {
      // Cleaning happens before locking, to keep the lock short.
      std::vector<Tag> cleaned = CleanupTagNameValue(*p);
      std::lock_guard<std::mutex> l(m_);
      tags_[name] = std::move(cleaned);
    }
    std::lock_guard<std::mutex> l(m_);
    auto it = tags_.find(name);
    // A source that closes with nothing stored is forgotten entirely, so its name may be
    // registered again. Otherwise it stays with its open flag false, and its tags keep counting.
    if (it == tags_.end() || it->second.empty()) {
      tags_.erase(name);
      sources_.erase(name);
    } else {
      sources_[name] = false;
    }
  }

  const int64_t host_;
  std::shared_ptr<polytick::Subscriber> subs_;
  std::shared_ptr<TagClient> client_;
  const bool mirror_;
  std::mutex m_;
  std::map<std::string, bool> sources_;            // open flag
  std::map<std::string, std::vector<Tag>> tags_;  // latest cleaned additions
};

}  // namespace

std::shared_ptr<TagClient> NewApiTagClient(api_client::Client& client) { return std::make_shared<ApiTags>(client); }

std::vector<Tag> CleanupTagNameValue(const std::vector<Tag>& tags) {
  std::map<std::string, std::string> best;
  for (const Tag& t : tags) {
    std::string k = Clean(t.Key);
    if (k.empty()) continue;
    std::string v = Clean(t.Value);
    // emplace keeps the first value seen for a key, and a later one replaces it only if it
    // compares greater as text. So {"a b","x"} and {"a_b","y"} give a_b=y, and "9" beats "10".
    auto [it, added] = best.emplace(k, v);
    if (!added && v > it->second) it->second = v;
  }
  std::vector<Tag> out;
  out.reserve(best.size());
  for (auto& [k, v] : best) out.push_back(Tag{k, v});
  return out;
}

bool EqualTags(const std::vector<Tag>& a, const std::vector<Tag>& b) {
  if (a.size() != b.size()) return false;
  // Order does not matter. For outputs of CleanupTagNameValue, whose keys are unique, this is
  // equality of the sets.
  for (const Tag& t : b) {
    if (std::none_of(a.begin(), a.end(), [&](const Tag& x) { return x.Key == t.Key && x.Value == t.Value; }))
      return false;
  }
  return true;
}

std::shared_ptr<Syncer> NewSyncer(int64_t host_id, std::shared_ptr<polytick::Subscriber> subs,
                                  std::shared_ptr<TagClient> client, std::string mode) {
  subs->SetPeriod(60, 0);
  auto s = std::make_shared<TagSyncer>(host_id, std::move(subs), std::move(client), std::move(mode));
  // Run goes on its own task, which holds the syncer.
  kit::spawn("TagSyncer", [s] { s->Run(); });
  return s;
}

}  // namespace qz::tags
