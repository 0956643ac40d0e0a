// The digest queue's client over the hosted API's queries service (PUT "/queries").
#pragma once

#include <memory>

#include "agents/queries/digestqueue.h"

namespace qz::api_client {
class Client;
}

namespace qz::queries {

// The client must outlive the returned object.
std::shared_ptr<ApiClient> NewApiClient(api_client::Client& client);

}  // namespace qz::queries
