// What an answer of the API means to a sender that keeps what it could not deliver (the
// events, the deadlock reports), and how a spell of redirects is told once.
//
// - a 2xx: the API took it (a body cut after the status changes nothing);
// - no answer (a transport failure or a time-out), 408, 429, 5xx, or a redirect: it may
//   succeed later. The client follows no redirect, and a load balancer or proxy answers one
//   during maintenance as often as a wrong `api-uri` does; the sender's back-off keeps a
//   redirect that stays cheap;
// - any other status (a 4xx such as 400, or a 3xx that is no redirect): the API's final answer.
#pragma once

#include "api-client/client.h"

namespace qz::api_client {

enum class Answer {
  kTaken,
  kRetry,
  kRefused,
};
Answer Classify(const Reply& reply);

// A redirect: one the client refused to follow (the error names its status and Location),
// or a redirect status that came without a Location.
bool IsRedirect(const Reply& reply);
bool IsRedirect(const kit::Error& error);

// Whether a failure of one kind of send deserves its warning line: a redirect answered again
// and again says nothing new after its first line, every other failure is told each time.
// Not thread-safe: one per sending task and kind.
class RedirectSpell {
 public:
  // Called with every answer; true when the failure should be logged.
  bool Tell(bool redirect) {
    const bool tell = !redirect || !in_spell_;
    in_spell_ = redirect;
    return tell;
  }
  // The API took or refused what was sent: a later redirect is news again.
  void End() { in_spell_ = false; }

 private:
  bool in_spell_ = false;
};

}  // namespace qz::api_client
