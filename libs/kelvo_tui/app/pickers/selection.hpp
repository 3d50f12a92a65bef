// Pure helpers of the model and runner choices: the label a selection is
// announced with and the context window of a provider's model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_api/inference_routing.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_protocol/models.hpp"
#include "kelvo_protocol/teams.hpp"

namespace kelvo_tui::app::pickers {

// An automatic selection by its routing option's label, a manual one as
// "backend/provider/model".
std::string model_selection_mode_label(const std::optional<kelvo_api::inference_routing::ModelSelectionMode>& mode,
                                       std::string_view backend, std::string_view provider, std::string_view model);
// The window that the provider list gives the pair, when it gives one.
std::optional<std::uint32_t> context_window_from_list(const std::optional<kelvo_protocol::ProvidersListResult>& list,
                                                      std::string_view provider, std::string_view model);
// The built-in catalogue's window of the pair; none when unknown or 0.
std::optional<std::uint32_t> context_window_for_provider_model(std::string_view provider, std::string_view model);
// "runner:local" without a runner, else "runner:<destination>:<state>".
std::string runner_status_label(const std::optional<kelvo_protocol::RunnerStatus>& active);
// The destination settings a runner picked from the UI gets, so that the
// thread's tools have a working folder there: the project folder itself for
// "unix-local", the project folder mounted at "/workspace" for "docker";
// null for other providers or without a project folder.
kelvo_base::Json picked_runner_config(std::string_view provider_id, const std::optional<std::string>& project_folder);

}  // namespace kelvo_tui::app::pickers
