// The host-tag syncer: keeps the hosted service's tags of the monitored host in step with
// the tags that parts of the agent declare.
//
// Each declaring part is a named source with a one-slot channel of tag lists (the additions
// of a TagsPayload); it closes the channel when it has nothing more to say, and the
// tags it sent last keep standing. Once a minute the syncer joins the latest tags of every
// source, cleans them and sends the set with ModifyTags when it differs from the set last
// sent successfully. A failed update is tried again on the next minute. In "mirror" mode
// nothing is sent until every registered source has reported, and the set replaces all the
// host's tags (removals "*"); in "merge" mode it is added to them.
//
// Thread-safety: AddSource may be called from any thread; one mutex guards the sources.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api-client/records.h"
#include "core/polytick/polytick.h"
#include "kit/channel.h"
#include "kit/error.h"

namespace qz::api_client {
class Client;
}

namespace qz::tags {

using api_client::Tag;
using api_client::TagsPayload;
// One list of tags per message: a TagsPayload's additions, the only part a source can say.
using SourceChannel = kit::Channel<std::vector<Tag>>;

// The answer of one tag update: the error, else the response's status code.
struct UpdateReply {
  kit::Error error;
  int status = 0;
};

class TagClient {
 public:
  virtual ~TagClient() = default;
  virtual UpdateReply ModifyTags(int64_t host_id, const TagsPayload& payload) = 0;
};

// The hosts service of an API client, which must outlive it.
std::shared_ptr<TagClient> NewApiTagClient(api_client::Client& client);

class Syncer {
 public:
  virtual ~Syncer() = default;
  // Registers a source and returns its channel. A name registered before ends the process
  // (fatal "tag source <name> already registered: <open>").
  virtual std::shared_ptr<SourceChannel> AddSource(const std::string& name) = 0;
  // The cleaned latest tags of each source that still stands (diagnostics and tests).
  virtual std::map<std::string, std::vector<Tag>> Sources() = 0;
};

// Sets the subscription's period to 60 ticks and starts the syncer task, which unsubscribes
// and ends when the subscription's channel closes. mode: "merge" or "mirror".
std::shared_ptr<Syncer> NewSyncer(int64_t host_id, std::shared_ptr<polytick::Subscriber> subs,
                                  std::shared_ptr<TagClient> client, std::string mode);

// Characters other than 0-9, A-Z, a-z and . , : _ # - become "_" (one per character), empty
// keys are dropped, and a repeated key keeps its greatest value. Sorted by key.
std::vector<Tag> CleanupTagNameValue(const std::vector<Tag>& tags);

// Same length, and every tag of b is in a.
bool EqualTags(const std::vector<Tag>& a, const std::vector<Tag>& b);

}  // namespace qz::tags
