// The provider popup's rows and the records they carry, the text of every
// row, how a row scores against the typed filter, and the small styled lines
// of the filter, the API-key prompt and the sign-in notice. All pure.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo_api/inference_engine.hpp"
#include "kelvo_api/inference_request_settings.hpp"
#include "kelvo_api/policy_mode.hpp"
#include "kelvo_protocol/settings.hpp"
#include "kelvo_protocol/thread.hpp"
#include "kelvo_term/text.hpp"

namespace kelvo_tui::app {

// Declared with the application state and the event loop; opaque here so
// that the rows need neither header.
enum class AgentBackendChoice : std::uint8_t;
enum class WorkingSpinner : std::uint8_t;
std::string_view agent_backend_id(AgentBackendChoice choice);
std::string agent_backend_menu_label(AgentBackendChoice choice, bool active);
struct Theme;

}  // namespace kelvo_tui::app

namespace kelvo_tui::app::pickers {

using ProviderAuthType = kelvo_api::inference_request::ProviderAuthType;
using HostedWebSearchMode = kelvo_api::inference_request::HostedWebSearchMode;
using PolicyMode = kelvo_api::policy_mode::PolicyMode;

// One provider as the provider list reports it.
struct ProviderChoice {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> auth_detail;
  std::optional<std::string> default_model;  // the first listed model
  bool authenticated = false;
  bool recommended = false;
  ProviderAuthType auth_type = ProviderAuthType::None;
  friend bool operator==(const ProviderChoice&, const ProviderChoice&) = default;
};

// One selectable model (or routing option) of the model picker.
struct ProviderOption {
  std::string provider_id;
  std::string provider_name;
  std::string model_id;
  std::string model_name;
  std::string label;
  std::vector<kelvo_api::inference_engine::ReasoningEffortDescriptor> reasoning_efforts;
  std::optional<std::string> route_id;  // present only for routing options
  std::optional<std::string> reasoning;
  std::optional<std::uint32_t> context_window;
  bool authenticated = false;
  ProviderAuthType auth_type = ProviderAuthType::None;
  friend bool operator==(const ProviderOption&, const ProviderOption&) = default;
};

// The answer of a sign-in method.
struct ProviderAuthResult {
  bool signed_in = false;
  std::optional<std::string> account_id;
};

namespace menu_item {
struct Heading { std::string text; };
struct PlanMode { bool on = false; };
struct Models {};
struct Providers {};
struct AgentBackends {};
struct Backend { bool active = false; AgentBackendChoice choice{}; };
struct SwitchBackend { AgentBackendChoice choice{}; };
struct Settings {};
struct Roadmaps {};
struct Runners {};
struct Spinners {};
struct WebSearch {};
struct VoiceModel {};
struct Shell { std::string shell; };
struct ContextWindow { std::optional<std::uint32_t> tokens; };
struct SearchIndex { bool on = false; };
struct DynamicContext { bool on = false; };
struct FoldMessages { bool on = false; };
struct Themes {};
struct PluginMarketplaces {};
struct BrowsePlugins {};
struct ResumeThread {};
struct DefaultMode { PolicyMode mode = PolicyMode::Default; };
struct Spinner { WorkingSpinner style{}; };
struct WebSearchMode { HostedWebSearchMode mode = HostedWebSearchMode::Disabled; };
struct WebSearchProvider { kelvo_protocol::WebSearchProviderStatus status; };
struct VoiceModelChoice { std::string provider_id; std::string model_id; std::string label; };
struct ShellChoice { std::string shell; };
struct Provider { ProviderChoice choice; };
struct Model { ProviderOption option; };
struct Reasoning { std::string provider_id; std::string model_id; std::string effort; std::string description; };
struct Runner { std::string provider_id; std::string destination_id; std::string label; };
// The record is never changed once listed, so rows may share it.
struct Thread { std::shared_ptr<const kelvo_protocol::Thread> thread; };
struct ThemeChoice { std::string theme_id; };
struct MarketplaceInfo { std::string_view name; std::string_view short_name; std::string_view title; };
struct InstallMarketplace { std::string_view target; std::string_view label; };
struct Back {};
}  // namespace menu_item

namespace mi = menu_item;
// One row of the provider popup; the alternatives keep their menu order.
using ProviderMenuItem =
    std::variant<mi::Heading, mi::PlanMode, mi::Models, mi::Providers, mi::AgentBackends, mi::Backend,
                 mi::SwitchBackend, mi::Settings, mi::Roadmaps, mi::Runners, mi::Spinners, mi::WebSearch,
                 mi::VoiceModel, mi::Shell, mi::ContextWindow, mi::SearchIndex, mi::DynamicContext,
                 mi::FoldMessages, mi::Themes, mi::PluginMarketplaces, mi::BrowsePlugins, mi::ResumeThread,
                 mi::DefaultMode, mi::Spinner, mi::WebSearchMode, mi::WebSearchProvider, mi::VoiceModelChoice,
                 mi::ShellChoice, mi::Provider, mi::Model, mi::Reasoning, mi::Runner, mi::Thread, mi::ThemeChoice,
                 mi::MarketplaceInfo, mi::InstallMarketplace, mi::Back>;
static_assert(std::variant_size_v<ProviderMenuItem> == 37);

// The menu the popup shows.
enum class ProviderMenu : std::uint8_t {
  Main, Providers, AgentBackend, ApiKey, Models, Reasoning, Settings, ContextWindow, Runners, Spinners,
  WebSearch, VoiceModels, Shell, ResumeThread, Themes, Marketplaces
};

inline bool is_heading(const ProviderMenuItem& item) { return std::holds_alternative<mi::Heading>(item); }

std::string label(const ProviderMenuItem& item);
std::string label(const ProviderChoice& choice);
// Headings as "─ text ─", every other row its label.
std::string provider_menu_item_render_label(const ProviderMenuItem& item);
std::string_view policy_mode_label(PolicyMode mode);   // "Approve", "Accept All", …
std::string_view policy_mode_wire(PolicyMode mode);    // "default", "accept_all", …
std::string_view spinner_label(WorkingSpinner style);  // "Dots", …
std::string_view web_search_mode_label(HostedWebSearchMode mode);

std::string setting_label(std::optional<std::uint32_t> tokens);
std::string tokens(std::uint32_t n);
std::string web_search_provider_label(const kelvo_protocol::WebSearchProviderStatus& status);
std::optional<std::size_t> first_selectable_provider_menu_index(const std::vector<ProviderMenuItem>& items);

struct MatchScore {
  bool matched = false;
  std::int32_t score = 0;
  friend bool operator==(const MatchScore&, const MatchScore&) = default;
};
// Full Unicode lower-casing (the palette folds ASCII only).
std::string unicode_lower(std::string_view text);
// `query` must already be trimmed and lower-cased.
MatchScore text_match_score(std::string_view text, std::string_view query);
MatchScore provider_menu_match_score(const ProviderMenuItem& item, std::string_view query);

// The sign-in table: OAuth providers the UI can sign in and out.
struct SignInRow {
  std::string_view provider_id;
  std::string_view display_name;
  std::string_view sign_in_method;
  std::string_view sign_out_method;
};
const SignInRow* find_sign_in_row(std::string_view provider_id);
// Where a provider's API keys are made.
std::string_view api_key_page(std::string_view provider_id);

kelvo_term::Line provider_search_line(std::string_view query, const Theme& theme);
kelvo_term::Line provider_api_key_input_line(std::string_view input, const Theme& theme);
std::vector<kelvo_term::Line> provider_api_key_items(const std::optional<ProviderChoice>& choice,
                                                      std::string_view input, const Theme& theme);
std::string provider_auth_message(std::string_view label, std::string_view sign_out_method,
                                  std::string_view called_method, const ProviderAuthResult& result);

}  // namespace kelvo_tui::app::pickers
