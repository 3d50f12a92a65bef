// The methods the server answers about itself.
#include <filesystem>
#include <system_error>

#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/router.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_protocol/initialize.hpp"

namespace kelvo_app_server {

kelvo_base::Task<MethodOutcome> AppServer::handle_initialize() {
  auto config = runtime_->config();
  kelvo_protocol::InitializeResult result;
  result.backend = "kelvo";
  result.provider = config.provider;
  result.model = config.model;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) result.cwd = kelvo_base::from_utf8_lossy(cwd.string());
  co_return result_of(result);
}

namespace system {
void register_methods(RpcRouter& router) { register_no_params(router, "initialize", &AppServer::handle_initialize); }
}  // namespace system

}  // namespace kelvo_app_server
