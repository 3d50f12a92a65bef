#include "kelvo_tui/app/pickers/menu_items.hpp"

#include <algorithm>
#include <set>

#include "kelvo_api/catalog.hpp"
#include "kelvo_api/model_ref.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_tui::app::pickers {

namespace {

// A catalogue window of 0 counts as unknown, so callers get an empty value and not a limit of
// zero.
std::optional<std::uint32_t> catalog_window(std::string_view provider, std::string_view model) {
  const kelvo_api::catalog::ModelCatalogEntry* entry = kelvo_api::catalog::lookup_provider_model(provider, model);
  if (entry == nullptr || entry->context_window == 0) return std::nullopt;
  return entry->context_window;
}

// The first `limit` characters of `text`, and whether anything was cut.
std::pair<std::string, bool> first_chars(std::string_view text, std::size_t limit) {
  std::size_t pos = 0;
  std::size_t count = 0;
  // Advances by decoded characters, so the cut never splits a UTF-8 sequence. "héllo" with limit 2
  // moves `pos` from 0 to 1 to 3 and gives "hé" and true. A text of exactly `limit` characters
  // counts as uncut.
  while (pos < text.size() && count < limit) {
    pos += kelvo_base::decode_utf8(text, pos).length;
    ++count;
  }
  return {std::string(text.substr(0, pos)), pos < text.size()};
}

std::string capabilities_text(const kelvo_api::remote_runner::RunnerCapabilities& caps) {
  std::vector<std::string_view> parts;
  if (caps.command_exec) parts.push_back("commands");
  // Reading and writing share one word, so a runner with either or both shows "files" once.
  if (caps.file_read || caps.file_write) parts.push_back("files");
  if (caps.port_preview) parts.push_back("ports");
  if (caps.snapshots) parts.push_back("snapshots");
  if (caps.cancellation) parts.push_back("cancel");
  if (parts.empty()) return "no capabilities";
  std::string out;
  for (std::string_view part : parts) {
    if (!out.empty()) out += ", ";
    out += part;
  }
  return out;
}

// A kept row by its index: rows are large records, copied once, into the
// result, and never while sorting.
struct Scored {
  std::int32_t score;
  // Index into the filter's `items`; it also breaks ties between equal scores.
  std::size_t number;
};

// Best score first, and menu order among equals.
void sort_scored(std::vector<Scored>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const Scored& a, const Scored& b) {
    return a.score != b.score ? a.score > b.score : a.number < b.number;
  });
}

}  // namespace

std::vector<ProviderMenuItem> main_provider_menu_items(bool plan_mode) {
  return {mi::Models{},   mi::PlanMode{plan_mode}, mi::AgentBackends{}, mi::Providers{},
          mi::Settings{}, mi::Roadmaps{},          mi::Runners{},       mi::ResumeThread{},
          mi::WebSearch{}, mi::Spinners{},         mi::Themes{},        mi::PluginMarketplaces{}};
}

std::vector<ProviderMenuItem> providers_menu_items(const std::vector<ProviderChoice>& choices) {
  std::vector<ProviderMenuItem> rows;
  rows.reserve(choices.size() + 1);
  for (const ProviderChoice& choice : choices) rows.emplace_back(mi::Provider{choice});
  rows.emplace_back(mi::Back{});
  return rows;
}

std::vector<ProviderMenuItem> settings_menu_items(bool fold_messages, bool search_index, std::string_view shell,
                                                  bool dynamic_context) {
  return {mi::DefaultMode{PolicyMode::Default},
          mi::DefaultMode{PolicyMode::AcceptAll},
          mi::DefaultMode{PolicyMode::Plan},
          mi::DefaultMode{PolicyMode::Bypass},
          mi::SearchIndex{search_index},
          mi::Shell{std::string(shell)},
          mi::VoiceModel{},
          mi::DynamicContext{dynamic_context},
          mi::FoldMessages{fold_messages},
          mi::Back{}};
}

std::vector<ProviderMenuItem> voice_model_menu_items(const kelvo_protocol::SpeechProvidersListResult& list) {
  std::vector<ProviderMenuItem> rows;
  for (const auto& provider : list.providers) {
    // Skipped before the heading is added, so a provider without models leaves no empty heading
    // behind.
    if (provider.models.empty()) continue;
    rows.emplace_back(mi::Heading{provider.name});
    for (const auto& model : provider.models) {
      rows.emplace_back(mi::VoiceModelChoice{provider.id, model.id, provider.name + " / " + model.name});
    }
  }
  rows.emplace_back(mi::Back{});
  return rows;
}

std::vector<ProviderMenuItem> runner_menu_items(const kelvo_protocol::RunnersListResult& list) {
  std::vector<ProviderMenuItem> rows;
  for (const auto& provider : list.providers) {
    std::string text = provider.provider_id;
    // Both ids must equal this provider's id. An active runner whose destination has another id
    // marks no row as active.
    if (list.active && list.active->provider_id == provider.provider_id &&
        list.active->destination_id == provider.provider_id) {
      text += " (active)";
    }
    // A hint of nothing but whitespace counts as none, and the capabilities are shown instead. A
    // real hint replaces them, cut to 72 characters.
    if (provider.setup_hint && !kelvo_base::trim(*provider.setup_hint).empty()) {
      auto [hint, cut] = first_chars(*provider.setup_hint, 72);
      text += " - needs setup: " + hint + (cut ? "..." : "");
    } else {
      text += " - " + capabilities_text(provider.capabilities);
    }
    rows.emplace_back(mi::Runner{provider.provider_id, provider.provider_id, std::move(text)});
  }
  rows.emplace_back(mi::Back{});
  return rows;
}

std::vector<ProviderMenuItem> marketplace_menu_items() {
  return {mi::BrowsePlugins{},
          mi::InstallMarketplace{"all", "Install all default marketplaces"},
          mi::InstallMarketplace{"anthropic", "Install Claude default marketplace"},
          mi::InstallMarketplace{"cursor", "Install Cursor default marketplace"},
          mi::InstallMarketplace{"codex", "Install Codex default marketplace"},
          mi::Heading{"Default marketplace metadata"},
          mi::MarketplaceInfo{"claude-plugins-official", "Claude", "Anthropic Claude Plugins Official"},
          mi::MarketplaceInfo{"cursor-plugins", "Cursor", "Cursor Marketplace"},
          mi::MarketplaceInfo{"codex-plugins", "Codex", "Codex Plugins"},
          mi::Back{}};
}

// Builds the label from trimmed parts. With backend "kelvo", "p" and "m" give "kelvo/p/m", a blank
// model gives "kelvo/p", and a blank provider gives "kelvo/m". With both blank the slash stays:
// "kelvo/".
std::string model_ref_label(std::string_view backend, std::string_view provider, std::string_view model) {
  std::string out = kelvo_api::model_ref::normalize_backend_id(backend);
  if (out.empty()) out = "kelvo";
  const std::string_view p = kelvo_base::trim(provider);
  const std::string_view m = kelvo_base::trim(model);
  out += '/';
  if (!p.empty()) {
    out += p;
    if (!m.empty()) out += "/" + std::string(m);
  } else {
    out += m;
  }
  return out;
}

std::vector<ProviderChoice> provider_choices_from_list(const kelvo_protocol::ProvidersListResult& list) {
  std::vector<ProviderChoice> choices;
  choices.reserve(list.providers.size());
  for (const auto& p : list.providers) {
    ProviderChoice c;
    c.id = p.id;
    c.name = p.name;
    c.description = p.description;
    c.auth_detail = p.auth_detail;
    // The first listed model serves as the default; with no models the field keeps its initial
    // value.
    if (!p.models.empty()) c.default_model = p.models.front().id;
    c.authenticated = p.authenticated;
    c.recommended = p.recommended;
    c.auth_type = p.auth_type;
    choices.push_back(std::move(c));
  }
  return choices;
}

// Routes come first, then the models of each provider in server order. The order carries through
// to the model menu, where a provider's routes stand above its plain models.
std::vector<ProviderOption> provider_options_from_list(const kelvo_protocol::ProvidersListResult& list) {
  std::vector<ProviderOption> options;
  for (const auto& route : list.routing_options) {
    // A route may name a provider that isn't listed. Its id then serves as the name, and it counts
    // as authenticated with no auth type.
    const auto listed = std::find_if(list.providers.begin(), list.providers.end(),
                                     [&](const auto& p) { return p.id == route.baseline.provider; });
    ProviderOption o;
    o.provider_id = route.baseline.provider;
    o.provider_name = listed != list.providers.end() ? listed->name : route.baseline.provider;
    o.model_id = route.baseline.model;
    o.label = route.label;
    o.route_id = route.id;
    // The route's own reasoning wins; the session's active one only fills the gap.
    o.reasoning = route.reasoning ? route.reasoning : std::optional<std::string>(list.active_reasoning);
    o.context_window = catalog_window(route.baseline.provider, route.baseline.model);
    o.authenticated = listed != list.providers.end() ? listed->authenticated : true;
    o.auth_type = listed != list.providers.end() ? listed->auth_type : ProviderAuthType::None;
    options.push_back(std::move(o));
  }
  for (const auto& p : list.providers) {
    if (p.models.empty()) {
      ProviderOption o;
      o.provider_id = p.id;
      o.provider_name = p.name;
      // Only the active provider runs the active model; any other provider
      // without a list is offered as itself, its own default deciding.
      if (p.id == list.active_provider) {
        o.model_id = list.active_model;
        o.label = model_ref_label(list.active_backend, p.id, list.active_model);
        o.reasoning = list.active_reasoning;
        o.context_window = catalog_window(p.id, list.active_model);
      } else {
        // A blank model ends the label at the provider, so the slash is added here: "kelvo/p/"
        // marks a provider with its model left open.
        o.label = model_ref_label(list.active_backend, p.id, "") + "/";
      }
      o.authenticated = p.authenticated;
      o.auth_type = p.auth_type;
      options.push_back(std::move(o));
      continue;
    }
    for (const auto& m : p.models) {
      ProviderOption o;
      o.provider_id = p.id;
      o.provider_name = p.name;
      o.model_id = m.id;
      o.model_name = m.name;
      // The name is added only when there is one: id "m1" named "Model One" is labelled "m1 (Model
      // One)", otherwise just "m1".
      o.label = model_ref_label(list.active_backend, p.id, m.name.empty() ? m.id : m.id + " (" + m.name + ")");
      o.reasoning_efforts = m.supported_reasoning;
      o.reasoning = m.default_reasoning;
      // The window the server lists comes first; the catalogue is asked only when there is none.
      o.context_window = m.context_window ? m.context_window : catalog_window(p.id, m.id);
      o.authenticated = p.authenticated;
      o.auth_type = p.auth_type;
      options.push_back(std::move(o));
    }
  }
  return options;
}

// Keeps routes, options that need no auth, authenticated ones, and those of the current provider
// even when it isn't authenticated. If only routes survive, the full list is returned: two routes
// and one unauthenticated model give all three back.
std::vector<ProviderOption> configured_picker_models(const std::vector<ProviderOption>& options,
                                                     std::optional<std::string_view> current_provider) {
  std::vector<ProviderOption> kept;
  bool concrete = false;
  for (const ProviderOption& o : options) {
    if (o.route_id || o.auth_type == ProviderAuthType::None || o.authenticated ||
        (current_provider && o.provider_id == *current_provider)) {
      // Set once an option that isn't a route has been kept; this decides between the narrowed and
      // the full list.
      concrete = concrete || !o.route_id;
      kept.push_back(o);
    }
  }
  // Never a picker of routing options alone.
  return concrete ? kept : options;
}

bool model_picker_hides_unconfigured(const std::vector<ProviderOption>& options,
                                     std::optional<std::string_view> current_provider) {
  // The sizes are equal when the fallback to the full list applies, so nothing is then reported as
  // hidden.
  return configured_picker_models(options, current_provider).size() < options.size();
}

std::vector<ProviderMenuItem> models_menu_items(const std::vector<ProviderOption>& options,
                                                const std::vector<ProviderChoice>& choices,
                                                std::string_view current_provider, AgentBackendChoice current,
                                                const std::vector<AgentBackendChoice>& switchable) {
  const std::vector<ProviderOption> offered = configured_picker_models(options, current_provider);
  std::vector<ProviderMenuItem> rows;
  std::set<std::string, std::less<>> shown;
  // First pass: headings follow the order of `choices` and use their display names. `shown` keeps
  // a repeated id from being listed twice.
  for (const ProviderChoice& choice : choices) {
    if (shown.contains(choice.id)) continue;
    bool any = false;
    for (const ProviderOption& o : offered) {
      if (o.provider_id != choice.id) continue;
      if (!any) rows.emplace_back(mi::Heading{choice.name});
      any = true;
      rows.emplace_back(mi::Model{o});
    }
    // Marked only if it had rows; a choice with no offered option gets neither heading nor rows.
    if (any) shown.insert(choice.id);
  }
  // Second pass: options whose provider is missing from `choices`, grouped under the bare provider
  // id in order of first appearance. Without it they would vanish from the menu.
  for (const ProviderOption& first : offered) {
    if (shown.contains(first.provider_id)) continue;
    shown.insert(first.provider_id);
    rows.emplace_back(mi::Heading{first.provider_id});
    for (const ProviderOption& o : offered) {
      if (o.provider_id == first.provider_id) rows.emplace_back(mi::Model{o});
    }
  }
  // This heading has no rows of its own, so it shows only in the unfiltered menu; the filter drops
  // sections without a match.
  if (offered.size() < options.size()) rows.emplace_back(mi::Heading{"Set up more in Providers"});
  bool heading = false;
  for (AgentBackendChoice backend : switchable) {
    if (backend == current) continue;
    // Added just before the first backend that differs from the current one, so no heading appears
    // when there is nothing to switch to.
    if (!heading) rows.emplace_back(mi::Heading{"Switch backend"});
    heading = true;
    rows.emplace_back(mi::SwitchBackend{backend});
  }
  rows.emplace_back(mi::Back{});
  return rows;
}

std::vector<ProviderMenuItem> filter_provider_menu_items(const std::vector<ProviderMenuItem>& items,
                                                         std::string_view query) {
  const std::string q = unicode_lower(kelvo_base::trim(query));
  // A blank query returns the menu as it is, with its order and its empty headings.
  if (q.empty()) return items;
  struct Section {
    std::size_t heading;
    std::vector<Scored> rows;
  };
  std::vector<Scored> loose;
  std::vector<Section> sections;
  std::optional<std::size_t> heading;
  std::vector<Scored> current;
  // Ends the section being collected and drops it if no row matched. `heading` is set whenever
  // `current` has rows, because matches before the first heading go to `loose`. The clear() after
  // the move makes `current` empty for the next section.
  const auto close = [&] {
    if (current.empty()) return;
    sort_scored(current);
    sections.push_back(Section{*heading, std::move(current)});
    current.clear();
  };
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (is_heading(items[i])) {
      close();
      // Stays set until the next heading, so a closing Back row belongs to the last section and,
      // if it matches, appears under that heading.
      heading = i;
      continue;
    }
    const MatchScore m = provider_menu_match_score(items[i], q);
    if (!m.matched) continue;
    (heading ? current : loose).push_back(Scored{m.score, i});
  }
  // No heading follows the last section, so it must be closed here or its matches would be lost.
  close();
  sort_scored(loose);
  // Sections rank by their best row, which is at the front because close() sorted them and stored
  // no empty ones. If heading 0 has row 1 with score 5 and heading 2 has row 3 with score 9, the
  // output order is 2, 3, 0, 1.
  std::stable_sort(sections.begin(), sections.end(), [](const Section& a, const Section& b) {
    const Scored& x = a.rows.front();
    const Scored& y = b.rows.front();
    return x.score != y.score ? x.score > y.score : x.number < y.number;
  });
  std::size_t kept = loose.size() + sections.size();
  for (const Section& section : sections) kept += section.rows.size();
  std::vector<ProviderMenuItem> out;
  out.reserve(kept);
  // Rows without a heading come first whatever their score; placed after a section, they would
  // read as part of it.
  for (const Scored& s : loose) out.push_back(items[s.number]);
  for (const Section& section : sections) {
    out.push_back(items[section.heading]);
    for (const Scored& s : section.rows) out.push_back(items[s.number]);
  }
  return out;
}

}  // namespace kelvo_tui::app::pickers
