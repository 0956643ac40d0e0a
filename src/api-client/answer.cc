/*
 * Classify reduces a Reply to an Answer; IsRedirect spots a refused redirect either by the error's
 * code or by a redirect status in the response.
 */
#include "api-client/answer.h"

namespace qz::api_client {

bool IsRedirect(const kit::Error& error) { return error && error.code() == http::kErrRedirect; }

bool IsRedirect(const Reply& reply) {
  return IsRedirect(reply.error) || (reply.response && http::IsRedirectStatus(reply.response->StatusCode));
}

Answer Classify(const Reply& reply) {
  // With no response, any error means a transport failure worth retrying; no response and no error
  // counts as taken.
  if (!reply.response) return reply.error ? Answer::kRetry : Answer::kTaken;
  const int status = reply.response->StatusCode;
  if (status >= 200 && status <= 299) return Answer::kTaken;
  if (status == 408 || status == 429 || status >= 500 || http::IsRedirectStatus(status)) return Answer::kRetry;
  return Answer::kRefused;
}

}  // namespace qz::api_client
