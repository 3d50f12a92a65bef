// Method-table rows whose handlers are free functions over the server: the
// workspace, file, hunk, file-system and version-control groups. Params are
// required and decoded into the record before the function runs.
#pragma once

#include <memory>
#include <string_view>

#include "kelvo_app_server/router.hpp"

namespace kelvo_app_server::workspace_rows {

template <class P>
using Function = ParamsFunction<P>;

template <class P>
void typed(RpcRouter& router, std::string_view method, Function<P> fn) {
  register_typed_function<P>(router, method, fn);
}

}  // namespace kelvo_app_server::workspace_rows
