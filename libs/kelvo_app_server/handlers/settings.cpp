// Global settings and provider keys. A change takes effect in the running
// runtime first and is then written back to config.toml when the server has
// settings persistence on. Write-backs are serialised inside the process by
// one mutex (and across processes by the configuration library's file
// lock), so two changes made at once never lose one.
#include <atomic>
#include <functional>
#include <mutex>

#include "kelvo_api/command_shell.hpp"
#include "kelvo_api/extension.hpp"
#include "kelvo_api/inference_engine.hpp"
#include "kelvo_api/model_ref.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_api/tools.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/handlers/index_methods.hpp"
#include "kelvo_app_server/router.hpp"
#include "kelvo_app_server/settings_switches.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_config/loader.hpp"
#include "kelvo_config/search.hpp"
#include "kelvo_config/sections.hpp"
#include "kelvo_core/runtime/runtime.hpp"

namespace kelvo_app_server {

namespace {

using kelvo_api::inference_request::HostedWebSearchMode;
using kelvo_api::policy_mode::PolicyMode;

// A function-local static is created on first use, and the language makes that creation
// thread-safe. Being process-wide and not a member of the server, it also orders the writes of
// several servers in one process.
std::mutex& write_back_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Runs one write-back on the blocking pool under the process-wide lock; the
// failure's full text, or none.
kelvo_base::Task<std::optional<std::string>> write_back(std::function<void()> save) {
  // The closure owns the save function, because it runs on another thread. A standard exception
  // from the save becomes a returned string, so callers deal with a value and need no try block
  // around the co_await.
  std::function<std::optional<std::string>()> work = [save = std::move(save)]() -> std::optional<std::string> {
    // Locked on the pool thread and not in the coroutine. Waiting for another write then does not
    // hold up the caller's thread, and the mutex is released by the thread that took it, as
    // std::mutex requires; a lock held across a co_await could be released on another thread.
    std::lock_guard lock(write_back_mutex());
    try {
      save();
      // An empty result means success, so the callers' "if (auto failure = ...)" is entered when
      // the write failed.
      return std::nullopt;
    } catch (const std::exception& e) {
      return full_error_text(e);
    }
  };
  co_return co_await kelvo_base::spawn_blocking(std::move(work));
}

// Used by settings/get and settings/set_shell alike, so both describe the shell and its options in
// the same form.
kelvo_protocol::ShellSettings shell_settings(const std::string& shell) {
  return {shell, kelvo_api::command_shell::command_shell_options(shell)};
}

// The spelling stored in config.toml, which is separate from the enumerators' names: AcceptAll is
// written as "accept_edits". Changing a string here changes what existing files are compared with.
std::string_view policy_mode_config_name(PolicyMode mode) {
  switch (mode) {
    case PolicyMode::Default:
      return "default";
    case PolicyMode::AcceptAll:
      return "accept_edits";
    case PolicyMode::Plan:
      return "plan";
    case PolicyMode::Bypass:
      return "bypass";
  }
  // Reached when the value matches none of the enumerators above. The switch has no default label,
  // so a compiler can warn when a new mode is not listed.
  return "default";
}

JsonRpcError plain_invalid_params(std::string_view text) { return invalid_params(text); }

// Shared by configuring and clearing a key, so clients see one text for both.
constexpr std::string_view kKeyPersistenceOff = "provider API key persistence is disabled for this app-server";

}  // namespace

// One switch for the whole process, handed out by reference so that callers load and store it
// directly. It starts from the configuration type's built-in default; this function does not read
// the config file.
std::atomic<bool>& search_index_switch() {
  static std::atomic<bool> enabled{kelvo_config::SearchIndexConfig{}.enabled};
  return enabled;
}

// Joins two sources: the mode comes from the runtime configuration passed in, the external
// provider data from the configuration library's snapshot. The reply can thus show a running mode
// that was not written to the file.
kelvo_base::Task<kelvo_protocol::WebSearchSettings> AppServer::web_search_settings(
    kelvo_core::runtime::RuntimeConfig config) const {
  // Taken on the blocking pool, so the coroutine's thread is free while the snapshot is made.
  std::function<kelvo_config::WebSearchRouterSnapshot()> work = [] { return kelvo_config::web_search_router_snapshot(); };
  auto snapshot = co_await kelvo_base::spawn_blocking(std::move(work));
  kelvo_protocol::WebSearchSettings settings;
  settings.mode = config.hosted_web_search;
  settings.external_enabled = snapshot.external;
  settings.external_provider = snapshot.provider;
  for (const auto& entry : snapshot.providers) {
    settings.providers.push_back({entry.id, entry.enabled, entry.configured, entry.active});
  }
  co_return settings;
}

kelvo_base::Task<MethodOutcome> AppServer::handle_settings_get() {
  // Copied once, before the first suspension, so the runtime fields in the reply come from one
  // state even if another request changes a setting while the snapshot is awaited.
  auto config = runtime_->config();
  kelvo_protocol::SettingsGetResult result;
  result.model_context_window = config.model_context_window;
  result.web_search = co_await web_search_settings(config);
  result.search_index.enabled = search_index_switch().load();
  result.shell = shell_settings(config.command_shell);
  {
    // Guards bridge_ and lives in its own block after the co_await, so the mutex is not held while
    // the coroutine is suspended. Without a bridge the backend is reported as "kelvo".
    std::lock_guard lock(options_mutex_);
    result.default_backend = bridge_ ? bridge_->backend_id() : "kelvo";
  }
  result.default_provider = config.provider;
  result.default_model = config.model;
  // Reports the reasoning that the runtime works out for this configuration and not a raw field of
  // it.
  result.default_reasoning = kelvo_core::runtime::Runtime::effective_reasoning_for_config(config);
  result.default_mode = config.policy_mode;
  result.agent_swarm_mode = config.agent_swarm_mode;
  result.ultra_mode = config.ultra_mode;
  result.file_backed_dynamic_context = config.file_backed_dynamic_context;
  co_return result_of(result);
}

kelvo_base::Task<MethodOutcome> AppServer::handle_settings_set_shell(kelvo_protocol::SettingsSetShellParams params) {
  auto shell = kelvo_api::command_shell::normalize_command_shell(params.shell);
  if (!shell) co_return plain_invalid_params("shell is required");
  // The running value changes before the file does. If the write below fails, the client gets an
  // error, but the new shell stays in force until it is changed again or the process ends.
  runtime_->edit_config([&](kelvo_core::runtime::RuntimeConfig& config) { config.command_shell = *shell; });
  if (settings_persistence()) {
    // Captures a copy of the string, since the save runs on a pool thread and should not depend on
    // this coroutine's locals.
    std::function<void()> save1 = [shell = *shell] { kelvo_config::save_tools_shell(shell); };
    if (auto failure = co_await write_back(std::move(save1))) {
      co_return internal_error(*failure);
    }
  }
  kelvo_base::Json result = kelvo_base::Json::object();
  result["shell"] = kelvo_base::to_json(shell_settings(*shell));
  co_return MethodOutcome(std::move(result));
}

kelvo_base::Task<MethodOutcome> AppServer::handle_settings_set_web_search(
    kelvo_protocol::SettingsSetWebSearchParams params) {
  // Decides which of two changes is made. "  " trims to an empty string and counts as no provider,
  // so the mode is set; any other text selects the provider branch, which leaves params.mode
  // unused.
  std::string provider(kelvo_base::trim(params.external_provider.value_or("")));
  kelvo_core::runtime::RuntimeConfig config;
  if (!provider.empty()) {
    // The provider is kept in the config file and has no counterpart set in the runtime here, so
    // with persistence off there is nowhere to put it and the request is refused.
    if (!settings_persistence()) co_return internal_error("web search provider persistence is disabled for this app-server");
    std::function<void()> save2 = [provider] { kelvo_config::save_web_search_external_provider(provider); };
    if (auto failure = co_await write_back(std::move(save2))) {
      // Answered as invalid params, where the other write-backs give an internal error: the
      // provider name comes straight from the client, and the save is the first step that can
      // reject it.
      co_return plain_invalid_params(*failure);
    }
    config = runtime_->config();
  } else {
    // edit_config returns the configuration after the change, so the reply is built from the
    // updated values without a second read.
    config = runtime_->edit_config(
        [&](kelvo_core::runtime::RuntimeConfig& settings) { settings.hosted_web_search = params.mode; });
    if (settings_persistence()) {
      std::string mode(kelvo_base::enum_name(params.mode));
      std::function<void()> save3 = [mode] { kelvo_config::save_web_search_mode(mode); };
      if (auto failure = co_await write_back(std::move(save3))) {
        co_return internal_error(*failure);
      }
    }
  }
  kelvo_base::Json result = kelvo_base::Json::object();
  // The snapshot is taken after the save, so a provider chosen in this request can already appear
  // in the reply.
  result["web_search"] = kelvo_base::to_json(co_await web_search_settings(config));
  co_return MethodOutcome(std::move(result));
}

kelvo_base::Task<MethodOutcome> AppServer::handle_settings_set_default_mode(
    kelvo_protocol::SettingsSetDefaultModeParams params) {
  std::optional<JsonRpcError> failure;
  PolicyMode mode = params.mode;
  try {
    // The reply carries the mode that the runtime returns, while the file below receives the
    // requested one.
    mode = (co_await runtime_->set_policy_mode(params.mode, "settings default mode")).policy_mode;
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  if (settings_persistence()) {
    std::string name(policy_mode_config_name(params.mode));
    std::function<void()> save4 = [name] { kelvo_config::save_default_policy_mode(name); };
    if (auto text = co_await write_back(std::move(save4))) {
      co_return internal_error(*text);
    }
  }
  kelvo_base::Json result = kelvo_base::Json::object();
  result["default_mode"] = kelvo_base::to_json(mode);
  co_return MethodOutcome(std::move(result));
}

kelvo_base::Task<MethodOutcome> AppServer::handle_settings_set_search_index(
    kelvo_protocol::SettingsSetSearchIndexParams params) {
  // Set before the status is probed, so whatever consults the switch during the probe sees the new
  // value.
  search_index_switch().store(params.enabled);
  auto probing = index_methods::search_index_status(*this, std::nullopt);
  const auto probed = co_await std::move(probing);
  // Published before the write-back, so listeners learn of the change even when saving it then
  // fails and the caller gets an error.
  index_methods::publish_search_index_status(*this, probed);
  if (settings_persistence()) {
    bool enabled = params.enabled;
    std::function<void()> save5 = [enabled] { kelvo_config::save_search_index_enabled(enabled); };
    if (auto failure = co_await write_back(std::move(save5))) {
      co_return internal_error(*failure);
    }
  }
  kelvo_protocol::SearchIndexSettings settings{params.enabled};
  kelvo_base::Json result = kelvo_base::Json::object();
  result["search_index"] = kelvo_base::to_json(settings);
  co_return MethodOutcome(std::move(result));
}

kelvo_base::Task<MethodOutcome> AppServer::handle_settings_set_file_backed_dynamic_context(
    kelvo_protocol::SettingsSetFileBackedDynamicContextParams params) {
  auto config = runtime_->edit_config(
      [&](kelvo_core::runtime::RuntimeConfig& settings) { settings.file_backed_dynamic_context = params.enabled; });
  if (settings_persistence()) {
    bool enabled = params.enabled;
    std::function<void()> save6 = [enabled] { kelvo_config::save_file_backed_dynamic_context(enabled); };
    if (auto failure = co_await write_back(std::move(save6))) {
      co_return internal_error(*failure);
    }
  }
  kelvo_base::Json result = kelvo_base::Json::object();
  result["enabled"] = config.file_backed_dynamic_context;
  co_return MethodOutcome(std::move(result));
}

kelvo_base::Task<MethodOutcome> AppServer::handle_settings_set_model_context_window(
    kelvo_protocol::SettingsSetModelContextWindowParams params) {
  // Tests for presence first, so an absent window is allowed and clears the setting. For example,
  // 128000 is accepted and absent means unset, but 0 is refused before anything is written or
  // changed.
  if (params.model_context_window && *params.model_context_window == 0) {
    co_return invalid_params_error("model_context_window must be positive");
  }
  auto window = params.model_context_window;
  if (settings_persistence()) {
    // Written first: a failed write leaves the running value as it was.
    std::function<void()> save7 = [window] { kelvo_config::save_model_context_window(window); };
    if (auto failure = co_await write_back(std::move(save7))) {
      co_return internal_error(*failure);
    }
  }
  // The reverse of the order used for the shell and the dynamic context, so keep this after the
  // write-back. With persistence off it is the only change made.
  auto config =
      runtime_->edit_config([&](kelvo_core::runtime::RuntimeConfig& settings) { settings.model_context_window = window; });
  // The config file's path is sent whether or not persistence is on, so it does not show that the
  // value was written.
  kelvo_protocol::SettingsSetModelContextWindowResult result{config.model_context_window,
                                                             kelvo_config::config_file_path().string()};
  co_return result_of(result);
}

kelvo_base::Task<MethodOutcome> AppServer::handle_provider_configure(kelvo_protocol::ProviderConfigureParams params) {
  // Trimmed and normalised before any comparison, so the id checked against the engines is the
  // same one the key is stored under.
  std::string id = kelvo_api::model_ref::normalize_provider_id(kelvo_base::trim(params.provider));
  std::string key(kelvo_base::trim(params.api_key));
  if (id.empty()) co_return plain_invalid_params("provider is required");
  if (key.empty()) co_return plain_invalid_params("api_key is required");
  const auto& registry = runtime_->registry();
  bool known = false;
  // A key is accepted for a registered inference engine; otherwise a misspelt id would leave an
  // unused entry behind.
  for (const auto& engine : registry.services().inference_engines) {
    if (engine->id() == id) known = true;
  }
  // This id also counts as known when it is registered just as a tool contributor, with no
  // inference engine of that name.
  if (!known && id == "quom") {
    for (const auto& contributor : registry.services().tool_contributors) {
      if (contributor->id() == "quom") known = true;
    }
  }
  if (!known) co_return plain_invalid_params("unknown provider " + kelvo_base::to_json_string(kelvo_base::Json(id)));
  // Checked after the input, so a blank key or unknown provider is reported as invalid params even
  // when persistence is off.
  if (!settings_persistence()) co_return internal_error(kKeyPersistenceOff);
  std::function<void()> save8 = [id, key] { kelvo_config::save_provider_api_key(id, key); };
  if (auto failure = co_await write_back(std::move(save8))) {
    co_return internal_error(*failure);
  }
  // Runs after the key has been stored, and its result is dropped on purpose: failing to enable
  // web search does not turn a saved key into an error reply.
  if (id == "synthetic") {
    // The synthetic provider doubles as a web-search provider.
    std::function<void()> save9 = [] { kelvo_config::save_web_search_provider_enabled("synthetic", true); };
    (void)co_await write_back(std::move(save9));
  }
  // Returns the normalised id, which may differ from what the client typed, and does not echo the
  // key.
  co_return result_of(kelvo_protocol::ProviderConfigureResult{id, true});
}

kelvo_base::Task<MethodOutcome> AppServer::handle_provider_clear(kelvo_protocol::ProviderClearParams params) {
  std::string id = kelvo_api::model_ref::normalize_provider_id(kelvo_base::trim(params.provider));
  // The id is not compared with the registered engines, unlike when a key is set, so a key can
  // still be removed after its provider is gone from the registry.
  if (id.empty()) co_return plain_invalid_params("provider is required");
  if (!settings_persistence()) co_return internal_error(kKeyPersistenceOff);
  std::function<void()> save10 = [id] { kelvo_config::delete_provider_api_key(id); };
  if (auto failure = co_await write_back(std::move(save10))) {
    co_return internal_error(*failure);
  }
  co_return result_of(kelvo_protocol::ProviderClearResult{id});
}

namespace settings {
// Binds the "settings/" rows; the two provider key handlers above are not bound here. These
// helpers take AppServer member functions, and each params type follows from the handler's
// signature.
void register_methods(RpcRouter& router) {
  register_no_params(router, "settings/get", &AppServer::handle_settings_get);
  register_typed(router, "settings/set_shell", &AppServer::handle_settings_set_shell);
  register_typed(router, "settings/set_web_search", &AppServer::handle_settings_set_web_search);
  register_typed(router, "settings/set_default_mode", &AppServer::handle_settings_set_default_mode);
  register_typed(router, "settings/set_search_index", &AppServer::handle_settings_set_search_index);
  register_typed(router, "settings/set_file_backed_dynamic_context",
                 &AppServer::handle_settings_set_file_backed_dynamic_context);
  register_typed(router, "settings/set_model_context_window", &AppServer::handle_settings_set_model_context_window);
}
}  // namespace settings

}  // namespace kelvo_app_server
