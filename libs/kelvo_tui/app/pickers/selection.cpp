// Choosing a model, routing option, reasoning effort or runner: the
// "model/select" sequences (the server's default first, then the focused
// thread, for the native backends) and "runners/select".
#include "kelvo_tui/app/pickers/selection.hpp"

#include "kelvo_api/catalog.hpp"
#include "kelvo_tui/app/palette/sources.hpp"
#include "kelvo_tui/app/requests.hpp"
#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui::app {

namespace pickers {

// An automatic routing option is shown by its own label, and the backend, provider and model are
// then ignored. With a manual mode, or none at all, the label is made from those three.
std::string model_selection_mode_label(const std::optional<kelvo_api::inference_routing::ModelSelectionMode>& mode,
                                       std::string_view backend, std::string_view provider, std::string_view model) {
  if (mode) {
    if (const auto* automatic = std::get_if<kelvo_api::inference_routing::model_selection_mode::Auto>(&*mode)) {
      return palette::display_text(automatic->label);
    }
  }
  return palette::display_text(model_ref_label(backend, provider, model));
}

// Gives nothing if there is no list yet, or if the provider or model isn't in it. Callers then
// fall back on context_window_for_provider_model.
std::optional<std::uint32_t> context_window_from_list(const std::optional<kelvo_protocol::ProvidersListResult>& list,
                                                      std::string_view provider, std::string_view model) {
  if (!list) return std::nullopt;
  for (const auto& entry : list->providers) {
    if (entry.id != provider) continue;
    for (const auto& descriptor : entry.models) {
      if (descriptor.id == model) return descriptor.context_window;
    }
  }
  return std::nullopt;
}

std::optional<std::uint32_t> context_window_for_provider_model(std::string_view provider, std::string_view model) {
  const kelvo_api::catalog::ModelCatalogEntry* entry = kelvo_api::catalog::lookup_provider_model(provider, model);
  // A catalog window of 0 stands for "not known" and is turned into an empty result, so callers
  // don't take it for a real size.
  if (entry == nullptr || entry->context_window == 0) return std::nullopt;
  return entry->context_window;
}

// With no active status the runner is the local one. Otherwise destination "box" in state "ready"
// gives "runner:box:ready".
std::string runner_status_label(const std::optional<kelvo_protocol::RunnerStatus>& active) {
  if (!active) return "runner:local";
  return "runner:" + palette::display_text(active->destination_id) + ":" + palette::display_text(active->state);
}

// Tells the runner which folder to work in. For "unix-local" and the folder "/src/app" both fields
// are "/src/app", as the runner works in the folder directly. Other runners, or a missing or empty
// folder, get an empty config.
kelvo_base::Json picked_runner_config(std::string_view provider_id, const std::optional<std::string>& project_folder) {
  if (!project_folder || project_folder->empty()) return kelvo_base::Json();
  if (provider_id == "unix-local") {
    return kelvo_base::Json{{"root", *project_folder}, {"working_dir", *project_folder}};
  }
  // The Docker runner mounts "root" at its workspace folder.
  if (provider_id == "docker") return kelvo_base::Json{{"root", *project_folder}, {"working_dir", "/workspace"}};
  return kelvo_base::Json();
}

}  // namespace pickers

namespace {

// Backends that keep their own default: a choice there only ever changes
// the thread.
bool thread_only_backend(AgentBackendChoice backend) {
  return backend == AgentBackendChoice::ClaudeCode || backend == AgentBackendChoice::Pi;
}

}  // namespace

// Turns a plain provider and model choice into a manual selection. If the caller names no backend,
// the session's current one is filled in.
kelvo_base::Task<void> Session::select_provider_model_params(kelvo_protocol::ProviderSelectParams params) {
  kelvo_protocol::model_select_choice::Manual manual;
  manual.backend = params.backend ? std::move(params.backend) : std::string(agent_backend_id(agent_backend));
  manual.provider = std::move(params.provider);
  // An empty model names none: the provider's own default applies.
  if (params.model && !params.model->empty()) manual.model = std::move(params.model);
  manual.reasoning = std::move(params.reasoning);
  // Must be read before manual is moved into the request below. Only a choice that names a model
  // may become the server's default.
  const bool set_default = manual.model.has_value();
  kelvo_protocol::ModelSelectParams select{std::move(manual), std::move(params.thread_id)};
  auto selecting = select_model_params(std::move(select), set_default);
  co_await std::move(selecting);
}

kelvo_base::Task<void> Session::select_model_params(kelvo_protocol::ModelSelectParams params, bool set_default) {
  if (thread_only_backend(agent_backend)) {
    // These backends need a thread to apply the choice to, so the focused one is used if the
    // caller gave none.
    if (!params.thread_id) params.thread_id = focused_thread_id();
    auto applying = apply_model_selection(std::move(params), std::nullopt);
    co_await std::move(applying);
    co_return;
  }
  if (set_default) {
    // Takes the thread out of the first request, so that one sets the default, and hands it on for
    // a second request. If the caller gave no thread, only the default is set.
    std::optional<std::string> then_thread = std::move(params.thread_id);
    // Needed after the move: a moved-from optional still counts as holding a value, and the first
    // request would then carry a thread id with unspecified text.
    params.thread_id.reset();
    auto applying = apply_model_selection(std::move(params), std::move(then_thread));
    co_await std::move(applying);
    co_return;
  }
  // Without a default to set, the request goes out once and as given, with whatever thread the
  // caller named.
  auto applying = apply_model_selection(std::move(params), std::nullopt);
  co_await std::move(applying);
}

kelvo_base::Task<kelvo_protocol::ModelSelectResult> Session::send_model_select(kelvo_protocol::ModelSelectParams params) {
  auto sending = client->send_request(make_request("model/select", kelvo_base::to_json(params)));
  kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
  co_return decode_response<kelvo_protocol::ModelSelectResult>(std::move(response));
}

// Sends the selection, takes the server's answer into the session, then repeats it for
// then_thread_id if one is given. Both ways of failing close the popup and skip the closing
// notice.
kelvo_base::Task<void> Session::apply_model_selection(kelvo_protocol::ModelSelectParams params,
                                                     std::optional<std::string> then_thread_id) {
  kelvo_protocol::ModelSelectResult result;
  try {
    // Passes a copy, since params is needed again for the thread's request below.
    auto sending = send_model_select(params);
    result = co_await std::move(sending);
  } catch (const std::exception& error) {
    record_error(std::string("model/select failed: ") + error.what());
    provider_menu_open = false;
    co_return;
  }
  if (const auto* automatic =
          std::get_if<kelvo_api::inference_routing::model_selection_mode::Auto>(&result.selection_mode)) {
    model_route = std::make_pair(automatic->option_id, automatic->label);
  } else {
    // A manual choice has to drop the route left by an earlier automatic one, or the session would
    // still appear to be routed.
    model_route.reset();
  }
  // Taken from the reply and not from the request, which may have left the model open or named a
  // routing option. The context window lookup below depends on these new values.
  provider_id = result.provider;
  model_id = result.model;
  reasoning_effort = result.reasoning.value_or("");
  model_context_window = pickers::context_window_from_list(provider_list, provider_id, model_id);
  if (!model_context_window) model_context_window = pickers::context_window_for_provider_model(provider_id, model_id);
  if (then_thread_id) {
    kelvo_protocol::ModelSelectParams for_thread = params;
    for_thread.thread_id = std::move(then_thread_id);
    try {
      // The reply is dropped because the first one has already filled the session. Only a failure
      // matters here, and by then the default has been changed.
      auto sending = send_model_select(std::move(for_thread));
      (void)co_await std::move(sending);
    } catch (const std::exception& error) {
      record_error(std::string("model/select thread update failed: ") + error.what());
      provider_menu_open = false;
      co_return;
    }
  }
  const std::string label =
      pickers::model_selection_mode_label(result.selection_mode, result.backend, provider_id, model_id);
  const std::string effort = palette::display_text(reasoning_effort);
  timeline.push_notice("switched model to " + label + " with reasoning " + effort + ".");
  push_event("model selected: " + label + " (" + effort + ")");
  provider_menu_open = false;
}

// The provider here is the runner's. Its parameter is named apart from the session's provider_id,
// which holds the model provider.
kelvo_base::Task<void> Session::select_runner(std::string destination_id, std::string provider_id_text) {
  kelvo_protocol::RunnersSelectParams params;
  params.destination_id = destination_id;
  params.provider_id = provider_id_text;
  // The server's own folder for the project: the local folder, or the path
  // on the remote host the UI is attached to.
  std::optional<std::string> project_folder;
  // A remote project's path is used as text and not looked up on this machine. If there is neither
  // a remote nor a local folder, the value stays empty and the runner gets an empty config.
  if (const auto* remote = std::get_if<project_root::Remote>(&project_root.value())) {
    project_folder = remote->path;
  } else if (auto local = project_root.local_dir()) {
    project_folder = local->string();
  }
  params.config = pickers::picked_runner_config(provider_id_text, project_folder);
  kelvo_protocol::RunnersSelectResult result;
  try {
    auto sending = client->send_request(make_request("runners/select", kelvo_base::to_json(params)));
    kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
    result = decode_response<kelvo_protocol::RunnersSelectResult>(std::move(response));
  } catch (const std::exception& error) {
    record_error(std::string("runners/select failed: ") + error.what());
    co_return;
  }
  // Shows the runner the server reports as active, while the event below records the one that was
  // asked for.
  timeline.push_system(pickers::runner_status_label(result.active));
  push_event("runner selected: " + palette::display_text(destination_id) + " via " +
             palette::display_text(provider_id_text));
}

}  // namespace kelvo_tui::app
