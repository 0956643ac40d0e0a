// The SSM parameter store client: GetParametersByPath over JSON 1.1, as the configuration's
// parameter-store source reads it. Parameter values are secrets: they are returned to the
// caller and never logged or put into error texts.
#pragma once

#include <memory>

#include "config/parameter_store.h"
#include "platform/aws/session.h"

namespace qz::aws {

class SsmParameterStore : public config::ParameterStore {
 public:
  explicit SsmParameterStore(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  // One page of AmazonSSM.GetParametersByPath, with the session's standard retries: a call
  // that AWS throttled, that met a server error or whose reply never came is made again
  // after a pause of up to a second, then up to two, three tries in all.
  kit::Result<std::optional<config::GetParametersByPathResponse>> GetParametersByPath(
      const config::GetParametersByPathRequest& request) override;

 private:
  std::shared_ptr<Session> session_;
};

// A factory that makes a session from the standard chain (with `opts`) and a client on it.
config::ParameterStoreFactory SsmFactory(SessionOptions opts = {});

}  // namespace qz::aws
