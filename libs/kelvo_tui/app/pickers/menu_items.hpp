// The provider popup's menus built from server answers, and the one filter
// that narrows any menu section by section. All pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_protocol/models.hpp"
#include "kelvo_protocol/speech.hpp"
#include "kelvo_protocol/teams.hpp"
#include "kelvo_tui/app/pickers/types.hpp"

namespace kelvo_tui::app::pickers {

// The rows are fixed; `plan_mode` only sets the state carried by the plan row.
std::vector<ProviderMenuItem> main_provider_menu_items(bool plan_mode);
std::vector<ProviderMenuItem> providers_menu_items(const std::vector<ProviderChoice>& choices);
std::vector<ProviderMenuItem> settings_menu_items(bool fold_messages, bool search_index, std::string_view shell,
                                                  bool dynamic_context);
// One heading per provider that has models, its models beneath, and Back at the end.
std::vector<ProviderMenuItem> voice_model_menu_items(const kelvo_protocol::SpeechProvidersListResult& list);
std::vector<ProviderMenuItem> runner_menu_items(const kelvo_protocol::RunnersListResult& list);
// Takes the unnarrowed `options` and applies configured_picker_models itself, so callers shouldn't
// filter beforehand: the hint about further providers depends on the difference in size.
std::vector<ProviderMenuItem> models_menu_items(const std::vector<ProviderOption>& options,
                                                const std::vector<ProviderChoice>& choices,
                                                std::string_view current_provider, AgentBackendChoice current,
                                                const std::vector<AgentBackendChoice>& switchable);
// The ten fixed rows of the plugin-marketplace submenu.
std::vector<ProviderMenuItem> marketplace_menu_items();

// Without a `current_provider`, no option is kept merely for belonging to the provider in use.
std::vector<ProviderOption> configured_picker_models(const std::vector<ProviderOption>& options,
                                                     std::optional<std::string_view> current_provider);
// True exactly when configured_picker_models would return fewer options than it was given.
bool model_picker_hides_unconfigured(const std::vector<ProviderOption>& options,
                                     std::optional<std::string_view> current_provider);
// Also yields an option for a provider that lists no models, so its `model_id` can be unset; check
// before using it as a model.
std::vector<ProviderOption> provider_options_from_list(const kelvo_protocol::ProvidersListResult& list);
std::vector<ProviderChoice> provider_choices_from_list(const kelvo_protocol::ProvidersListResult& list);

// "<backend>/<provider>/<model>", blank parts left out (backend "kelvo"
// when blank).
std::string model_ref_label(std::string_view backend, std::string_view provider, std::string_view model);

// Headings are never matched themselves; one is kept only when a row beneath it matches. Matching
// rows are reordered by score, so an index into the result is not an index into `items`.
std::vector<ProviderMenuItem> filter_provider_menu_items(const std::vector<ProviderMenuItem>& items,
                                                         std::string_view query);

}  // namespace kelvo_tui::app::pickers
