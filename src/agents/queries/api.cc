/*
 * Adapts the API client's queries service to the digest queue's ApiClient interface: BulkCreate
 * passes the list through and keeps only the answer's error.
 */
#include "agents/queries/api.h"

#include "api-client/client.h"

namespace qz::queries {

namespace {

class QueriesServiceClient final : public ApiClient {
 public:
  explicit QueriesServiceClient(api_client::Client& c) : c_(c) {}
  kit::Error BulkCreate(const std::vector<Query>& queries) override { return c_.Queries.BulkCreate(queries).error; }

 private:
  api_client::Client& c_;
};

}  // namespace

std::shared_ptr<ApiClient> NewApiClient(api_client::Client& client) {
  return std::make_shared<QueriesServiceClient>(client);
}

}  // namespace qz::queries
