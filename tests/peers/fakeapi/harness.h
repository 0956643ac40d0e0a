// A fakeapi server with its own test CA, and the agent's own HTTPS client set up to trust
// it: what tests of the API client and its senders start with.
#pragma once

#include <memory>
#include <string>

#include "api-client/client.h"
#include "fakeapi/fakeapi.h"
#include "platform/http/client.h"
#include "testca/testca.h"

namespace qz::fakeapi {

// A dial function for loopback addresses only (tests never reach further).
http::DialFunc LoopbackDial();

struct Harness {
  std::unique_ptr<testca::Authority> ca;
  std::unique_ptr<Server> server;
  std::shared_ptr<http::Transport> transport;
  std::unique_ptr<api_client::Client> client;

  // Starts everything and points the API base at the server; panics on failure.
  static std::unique_ptr<Harness> Start(const std::string& token = "test-token",
                                        api_client::ClientOptions opts = {});
};

}  // namespace qz::fakeapi
