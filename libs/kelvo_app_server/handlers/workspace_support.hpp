// Method-table rows whose handlers are free functions over the server: the
// workspace, file, hunk, file-system and version-control groups. Params are
// required and decoded into the record before the function runs.
#pragma once

#include <memory>
#include <string_view>

#include "kelvo_app_server/router.hpp"

namespace kelvo_app_server::workspace_rows {

template <class P>
using Function = kelvo_base::Task<MethodOutcome> (*)(AppServer& server, P params);

template <class P>
class TypedFunctionHandler final : public RpcMethodHandler {
 public:
  explicit TypedFunctionHandler(Function<P> fn) : fn_(fn) {}
  kelvo_base::Task<MethodOutcome> call(AppServer& server, std::optional<kelvo_base::Json> params) const override {
    if (!params) {
      return ready_outcome(JsonRpcError{kelvo_protocol::rpc_code::kInvalidParams, "Missing params", std::nullopt});
    }
    P record{};
    MethodOutcome error;
    if (!detail::decode_params(*params, record, error)) return ready_outcome(std::move(error));
    return fn_(server, std::move(record));
  }

 private:
  Function<P> fn_;
};

template <class P>
void typed(RpcRouter& router, std::string_view method, Function<P> fn) {
  router.insert_handler(method, std::make_shared<TypedFunctionHandler<P>>(fn));
}

}  // namespace kelvo_app_server::workspace_rows
