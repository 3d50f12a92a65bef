// Whether a workspace's own hooks file may run, asked and answered by a front
// end for its user: the same list the terminal UI's question and
// `--trust-workspace` keep. These methods are served only to the transports'
// clients; no tool or model reaches the app server's methods.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/errors.hpp"
#include "kelvo_app_server/router.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_core/hooks/config.hpp"
#include "kelvo_core/hooks/trust.hpp"

namespace kelvo_app_server {
namespace {

namespace fs = std::filesystem;
using kelvo_base::field;
using kelvo_base::Json;

struct TrustReadParams {
  std::string path;
};
constexpr auto json_record(kelvo_base::JsonTag<TrustReadParams>) {
  return kelvo_base::record<TrustReadParams>("WorkspaceTrustReadParams", field("path", &TrustReadParams::path));
}

struct TrustSetParams {
  std::string path;
  bool trusted = false;
};
constexpr auto json_record(kelvo_base::JsonTag<TrustSetParams>) {
  using P = TrustSetParams;
  return kelvo_base::record<P>("WorkspaceTrustSetParams", field("path", &P::path), field("trusted", &P::trusted));
}

// The workspace folder as the trust list keys it, or the reason it is not one.
std::variant<fs::path, JsonRpcError> workspace_folder(const std::string& path) {
  if (path.empty() || path.front() != '/') return invalid_params("path must be an absolute folder path");
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec || !fs::is_directory(canonical, ec)) return invalid_params("not a folder: " + path);
  return canonical;
}

Json trust_state(const fs::path& folder) {
  Json hooks_file = Json(nullptr);
  if (auto found = kelvo_core::hooks::hooks_path(folder)) hooks_file = Json(found->first.string());
  return Json{{"path", folder.string()},
              {"trusted", kelvo_core::hooks::workspace_trusted(folder)},
              {"hooksFile", std::move(hooks_file)}};
}

kelvo_base::Task<MethodOutcome> trust_read(AppServer&, TrustReadParams params) {
  auto folder = workspace_folder(params.path);
  if (auto* error = std::get_if<JsonRpcError>(&folder)) co_return std::move(*error);
  co_return MethodOutcome(trust_state(std::get<fs::path>(folder)));
}

kelvo_base::Task<MethodOutcome> trust_set(AppServer&, TrustSetParams params) {
  auto folder = workspace_folder(params.path);
  if (auto* error = std::get_if<JsonRpcError>(&folder)) co_return std::move(*error);
  const fs::path& root = std::get<fs::path>(folder);
  std::optional<JsonRpcError> failure;
  try {
    if (params.trusted) {
      kelvo_core::hooks::trust_workspace(root);
    } else {
      kelvo_core::hooks::distrust_workspace(root);
    }
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  co_return MethodOutcome(trust_state(root));
}

}  // namespace

namespace workspace_trust {
void register_methods(RpcRouter& router) {
  register_typed_function<TrustReadParams>(router, "workspace/trust/read", &trust_read);
  register_typed_function<TrustSetParams>(router, "workspace/trust/set", &trust_set);
}
}  // namespace workspace_trust

}  // namespace kelvo_app_server
