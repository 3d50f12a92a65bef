// Provider listing and selection ("providers/list", "providers/select") and
// the extension listing ("extensions/list").
#include <algorithm>
#include <cstdlib>
#include <functional>

#include "kelvo_api/catalog.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/handlers/model_selection.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_codex_auth/codex_auth.hpp"
#include "kelvo_config/loader.hpp"
#include "kelvo_core/runtime/model_policy.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_protocol/extensions.hpp"
#include "kelvo_supergrok_auth/supergrok_auth.hpp"

namespace kelvo_app_server {
namespace {

using kelvo_api::inference_request::ProviderAuthType;

struct SignIn {
  bool authenticated = false;
  std::optional<std::string> detail;
};

// The provider's table in config.toml decides; without a readable file or a
// table, the engine's own view does.
kelvo_base::Task<bool> api_key_present(std::string provider_id, bool engine_view) {
  std::function<bool()> work = [provider_id, engine_view] {
    kelvo_config::Config config;
    try {
      config = kelvo_config::load_config();
    } catch (const std::exception&) {
      // a config.toml that does not load: the engine's view stands
      return engine_view;
    }
    auto table = config.providers.find(provider_id);
    if (table == config.providers.end()) return engine_view;
    const auto& key = table->second.api_key;
    if (key && key->find_first_not_of(" \t\r\n") != std::string::npos) return true;
    if (const auto& variable = table->second.api_key_env) return std::getenv(variable->c_str()) != nullptr;
    return false;
  };
  co_return co_await kelvo_base::spawn_blocking(std::move(work));
}

kelvo_base::Task<SignIn> codex_sign_in() {
  SignIn out;
  try {
    auto reading = kelvo_codex_auth::status();
    if (auto tokens = co_await std::move(reading); tokens) {
      out.authenticated = true;
      if (!tokens->account_id.empty()) out.detail = tokens->account_id;
    }
  } catch (const std::exception&) {
    out = SignIn{};  // an unreadable store is no sign-in
  }
  co_return out;
}

kelvo_base::Task<SignIn> supergrok_sign_in() {
  SignIn out;
  try {
    auto reading = kelvo_supergrok_auth::status();
    if (auto tokens = co_await std::move(reading); tokens) {
      out.authenticated = true;
      if (!tokens->email.empty()) out.detail = tokens->email;
    }
  } catch (const std::exception&) {
    out = SignIn{};
  }
  co_return out;
}

}  // namespace

kelvo_base::Task<std::vector<kelvo_protocol::ProviderDescriptor>> AppServer::provider_descriptors() const {
  const kelvo_core::runtime::RuntimeConfig config = runtime_->config();
  std::vector<kelvo_protocol::ProviderDescriptor> out;
  for (const auto& engine : runtime_->registry().services().inference_engines) {
    const std::string id = engine->id();
    const auto metadata = engine->metadata();
    SignIn sign_in;
    switch (metadata.auth_type) {
      case ProviderAuthType::None:
        sign_in.authenticated = true;
        break;
      case ProviderAuthType::ApiKey: {
        auto checking = api_key_present(id, metadata.authenticated);
        sign_in.authenticated = co_await std::move(checking);
        sign_in.detail = metadata.auth_label;
        break;
      }
      case ProviderAuthType::OAuth:
        if (id == "codex") {
          sign_in = co_await codex_sign_in();
        } else if (id == "supergrok") {
          sign_in = co_await supergrok_sign_in();
        } else {
          sign_in.detail = metadata.auth_label;
        }
        break;
    }
    std::vector<kelvo_api::inference_engine::ModelDescriptor> models;
    try {
      auto listing = engine->list_models(id);
      models = co_await std::move(listing);
    } catch (const std::exception&) {
      models.clear();  // listed without models
    }
    if (id == "codex" || id == "openai") {
      for (auto& model : models) {
        if (!model.id.starts_with("gpt-")) continue;
        if (auto window = kelvo_api::catalog::effective_model_context_window(id, model.id, config.model_context_window)) {
          model.context_window = window;
        }
      }
    }
    kelvo_protocol::ProviderDescriptor descriptor;
    descriptor.id = id;
    descriptor.name = metadata.display_name;
    descriptor.description = metadata.description;
    descriptor.auth_type = metadata.auth_type;
    descriptor.auth_label = metadata.auth_label;
    descriptor.authenticated = sign_in.authenticated;
    descriptor.auth_detail = std::move(sign_in.detail);
    descriptor.recommended = metadata.recommended;
    descriptor.sort_order = metadata.sort_order;
    descriptor.capabilities = engine->capabilities();
    descriptor.models = std::move(models);
    out.push_back(std::move(descriptor));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.sort_order != b.sort_order) return a.sort_order < b.sort_order;
    return a.name < b.name;
  });
  co_return out;
}

kelvo_base::Task<MethodOutcome> AppServer::handle_providers_list() {
  auto describing = provider_descriptors();
  auto providers = co_await std::move(describing);
  const auto live = runtime_->config();
  auto collecting = selectable_routing_options(live.inference_router.enabled, live.inference_router.router);
  auto options = co_await std::move(collecting);
  auto selection = default_protocol_model_selection();

  kelvo_protocol::ProvidersListResult result;
  result.active_provider = selection.provider;
  result.active_model = selection.model;
  if (selection.reasoning) {
    result.active_reasoning = *selection.reasoning;
  } else {
    const auto now = runtime_->config();
    result.active_reasoning = kelvo_core::runtime::model_policy::effective_reasoning_for_model(now, now.provider, now.model);
  }
  result.selection_mode = std::move(selection.mode);
  result.routing_options = std::move(options);
  result.providers = std::move(providers);
  co_return result_of(result);
}

kelvo_base::Task<MethodOutcome> AppServer::handle_provider_select(kelvo_protocol::ProviderSelectParams params) {
  auto resolved = resolve_native_backend_provider_model(params.backend, params.provider, params.model);
  if (auto* error = std::get_if<JsonRpcError>(&resolved)) co_return std::move(*error);
  auto& pm = std::get<NativeProviderModel>(resolved);

  std::optional<ProtocolThreadModelSelection> previous;
  if (params.thread_id) {
    auto reading = protocol_thread_model(*params.thread_id);
    previous = co_await std::move(reading);
  }
  auto selecting =
      resolve_manual_model_selection(std::move(pm.provider), std::move(pm.model), params.reasoning, !params.thread_id);
  auto selected = co_await std::move(selecting);
  if (auto* error = std::get_if<JsonRpcError>(&selected)) co_return std::move(*error);
  auto& choice = std::get<ResolvedModelChoice>(selected);
  auto summary = model_switch_summary(previous, choice.selection);

  auto applying = apply_model_choice(params.thread_id, choice, true);
  auto applied = co_await std::move(applying);
  if (auto* error = std::get_if<JsonRpcError>(&applied)) co_return std::move(*error);
  std::optional<std::string> reasoning = std::get<std::optional<std::string>>(std::move(applied));

  kelvo_protocol::ProviderSelectResult result;
  result.provider = choice.selection.provider;
  result.model = choice.selection.model;
  result.reasoning = std::move(reasoning);
  result.model_profile = std::move(choice.profile_label);
  result.model_switch_summary = std::move(summary);
  co_return result_of(result);
}

kelvo_base::Task<MethodOutcome> AppServer::handle_extensions_list() {
  const auto& registry = runtime_->registry();
  kelvo_protocol::ExtensionsListResult result;
  result.extensions = registry.manifests();
  for (const auto& [id, statuses] : registry.capability_statuses()) result.capability_statuses[id] = statuses;
  co_return result_of(result);
}

}  // namespace kelvo_app_server
