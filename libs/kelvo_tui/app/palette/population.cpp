#include "kelvo_tui/app/palette/population.hpp"

#include "kelvo_protocol/skills_commands.hpp"
#include "kelvo_tui/app/palette/sources.hpp"
#include "kelvo_tui/app/requests.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/theme/discovery.hpp"

namespace kelvo_tui::app::palette {

namespace {

kelvo_base::Json thread_params(const std::string& thread_id) {
  kelvo_base::JsonObject params;
  params.insert_or_assign("threadId", kelvo_base::Json(thread_id));
  return kelvo_base::Json(std::move(params));
}

// The slash-command catalogue; a failure keeps the previous one, silently.
kelvo_base::Task<void> refresh_command_catalog(TuiApp& app, PopulationData& data) {
  (void)data;
  auto listing = request_or_none<kelvo_protocol::CommandsListResult>(
      *app.client, make_request("commands/list", thread_params(app.thread_id)));
  if (auto listed = co_await std::move(listing)) app.command_catalog = std::move(listed->commands);
}

kelvo_base::Task<void> fetch_skills(TuiApp& app, PopulationData& data) {
  try {
    auto sending = app.client->send_request(make_request("skills/list", std::nullopt));
    kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
    data.skills = decode_response<kelvo_protocol::SkillsListResult>(std::move(response)).skills;
  } catch (const std::exception& error) {
    app.push_event(std::string("skills/list unavailable: ") + error.what());
  }
}

std::optional<StaticPaletteSource> build_commands(const TuiApp& app, const PopulationData&) {
  return command_source(app.command_catalog);
}

std::optional<StaticPaletteSource> build_modes(const TuiApp& app, const PopulationData&) {
  return mode_source(app.policy_mode);
}

std::optional<StaticPaletteSource> build_themes(const TuiApp& app, const PopulationData&) {
  const std::vector<theme::ThemeEntry> themes =
      theme::discover_themes(theme::directories_for(app.project_root.local_dir(), {}, app.theme_env));
  std::optional<std::string> active = app.active_theme_id;
  if (!active) {
    // Nothing applied in this run yet: the theme chosen at start-up.
    if (const theme::ThemeEntry* entry =
            theme::active_theme(themes, theme::configured_active_theme(app.theme_env), app.theme_env)) {
      active = entry->id;
    }
  }
  return theme_source(themes, active);
}

std::optional<StaticPaletteSource> build_skills(const TuiApp&, const PopulationData& data) {
  if (!data.skills) return std::nullopt;
  return skill_source(*data.skills);
}

}  // namespace

const std::vector<PaletteFetchStep>& palette_fetch_steps() {
  static const std::vector<PaletteFetchStep> steps = {
      {"commands/list", &refresh_command_catalog},
      {"skills/list", &fetch_skills},
  };
  return steps;
}

const std::vector<PaletteSourceSlot>& palette_source_slots() {
  static const std::vector<PaletteSourceSlot> slots = {
      {"commands", &build_commands},
      {"threads"},
      {"agents"},
      {"files"},
      {"modes", &build_modes},
      {"settings"},
      {"runners"},
      {"models"},
      {"themes", &build_themes},
      {"workflow-imports"},
      {"marketplaces"},
      {"packages"},
      {"skills", &build_skills},
      {"media"},
      {"memories"},
      {"knowledge"},
      {"processes"},
      {"remote"},
      {"chrome"},
      {"roadmaps"},
  };
  return slots;
}

bool is_palette_source_enabled(const std::set<std::string>& enabled, std::string_view id) {
  return enabled.empty() || enabled.find(std::string(id)) != enabled.end();
}

}  // namespace kelvo_tui::app::palette

namespace kelvo_tui::app {

kelvo_base::Task<void> TuiApp::populate_palette() {
  native_picker.reset();
  palette::PopulationData data;
  for (const palette::PaletteFetchStep& step : palette::palette_fetch_steps()) {
    auto fetching = step.run(*this, data);
    co_await std::move(fetching);
  }
  std::vector<palette::StaticPaletteSource> sources;
  for (const palette::PaletteSourceSlot& slot : palette::palette_source_slots()) {
    if (slot.build == nullptr || !palette::is_palette_source_enabled(enabled_palette_sources, slot.id)) continue;
    if (std::optional<palette::StaticPaletteSource> source = slot.build(*this, data)) {
      sources.push_back(std::move(*source));
    }
  }
  // Entries change only here, so a reader never sees a half-built list.
  palette_entries = palette::collect_entries(sources);
  if (palette_entries.empty()) {
    palette_list_state.select(std::nullopt);
  } else {
    palette_list_state.selected = 0;
  }
  palette_open = true;
}

}  // namespace kelvo_tui::app
