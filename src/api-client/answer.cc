#include "api-client/answer.h"

namespace qz::api_client {

namespace {

bool RedirectStatus(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

}  // namespace

bool IsRedirect(const kit::Error& error) { return error && error.code() == http::kErrRedirect; }

bool IsRedirect(const Reply& reply) {
  return IsRedirect(reply.error) || (reply.response && RedirectStatus(reply.response->StatusCode));
}

Answer Classify(const Reply& reply) {
  if (!reply.response) return reply.error ? Answer::kRetry : Answer::kTaken;
  const int status = reply.response->StatusCode;
  if (status >= 200 && status <= 299) return Answer::kTaken;
  if (status == 408 || status == 429 || status >= 500 || RedirectStatus(status)) return Answer::kRetry;
  return Answer::kRefused;
}

}  // namespace qz::api_client
