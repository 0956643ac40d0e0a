// The parameter-store source of the configuration: the interface the parse reads options
// through (AWS SSM GetParametersByPath), so that the AWS client lives elsewhere and tests
// hand in a fake.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/error.h"

namespace qz::config {

struct Parameter {
  std::optional<std::string> name;
  std::optional<std::string> value;
};

struct GetParametersByPathRequest {
  std::string path;
  bool with_decryption = true;
  bool recursive = false;
  std::string next_token;  // empty on the first page
};

struct GetParametersByPathResponse {
  std::vector<std::optional<Parameter>> parameters;  // null entries are skipped
  std::string next_token;                            // empty on the last page
};

class ParameterStore {
 public:
  virtual ~ParameterStore() = default;
  // One page. An error ends the parse; an empty optional (no response at all) ends it with
  // "unexpected EOF".
  virtual kit::Result<std::optional<GetParametersByPathResponse>> GetParametersByPath(
      const GetParametersByPathRequest& request) = 0;
};

// Makes a client from the standard AWS configuration chain. An error is the session's error;
// a null client means "failed to create ssm client".
using ParameterStoreFactory = std::function<kit::Result<std::shared_ptr<ParameterStore>>()>;

// The process-wide factory, installed by the AWS layer at start-up. Without one, a non-empty
// parameter-store-prefix fails the parse.
void SetDefaultParameterStoreFactory(ParameterStoreFactory factory);
ParameterStoreFactory DefaultParameterStoreFactory();

}  // namespace qz::config
