// Carrying out an accepted palette entry, the theme a palette entry applies
// (and the preview while one is highlighted), and the requests the palette
// sends itself: skill state and the automation summary.
#include "kelvo_protocol/automations.hpp"
#include "kelvo_protocol/skills_commands.hpp"
#include "kelvo_tui/app/composer.hpp"
#include "kelvo_tui/app/requests.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/theme/discovery.hpp"

namespace kelvo_tui::app {

namespace {

namespace pa = palette::palette_action;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The name a user sees for an action whose feature this build lacks.
std::string_view unavailable_name(const palette::PaletteAction& action) {
  static constexpr std::string_view kNames[] = {
      "slash commands",      "opening threads",     "branching threads",  "model routing",
      "model selection",     "policy modes",        "web search",         "web search providers",
      "the search index",    "the command shell",   "voice models",       "skills",
      "skills",              "remote runners",      "inserting text",     "the plugin browser",
      "the browser extension panel", "browser extension pairing", "skills", "roadmap mode",
      "automations",         "the process monitor", "the process monitor", "stopping processes",
      "themes"};
  return kNames[action.index()];
}

}  // namespace

// ---- accepting -------------------------------------------------------------

kelvo_base::Task<void> TuiApp::accept_palette_action(palette::PaletteAction action, NativeSurface* native) {
  // The desktop's effort page and its switching-model notice come with the
  // desktop model picker; until then a model entry is carried out as is.
  (void)native;
  close_palette();
  auto executing = execute_palette_action(std::move(action));
  co_await std::move(executing);
}

kelvo_base::Task<void> TuiApp::execute_palette_action(palette::PaletteAction action) {
  if (auto* run = std::get_if<pa::RunCommand>(&action)) {
    // Slash commands are not run from here yet: the command is left in a
    // fresh composer for the user to finish and send.
    composer = composer::composer_textarea(theme);
    composer.insert_text("/" + run->name + " ");
  } else if (auto* insert = std::get_if<pa::InsertText>(&action)) {
    composer = composer::composer_textarea(theme);
    composer.insert_text(insert->text);
  } else if (auto* mode = std::get_if<pa::SetPolicyMode>(&action)) {
    auto setting = set_policy_mode(mode->mode, "palette mode switcher");
    co_await std::move(setting);
  } else if (auto* enabled = std::get_if<pa::SetSkillEnabled>(&action)) {
    kelvo_protocol::SkillsSetEnabledParams params{enabled->selector, enabled->enabled};
    try {
      auto sending = client->send_request(make_request("skills/setEnabled", kelvo_base::to_json(params)));
      kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
      const auto result = decode_response<kelvo_protocol::SkillsUpdateResult>(std::move(response));
      push_event("skills: updated enabled state (" + std::to_string(result.skills.size()) + " skills)");
    } catch (const std::exception& error) {
      push_event(std::string("skills/setEnabled failed: ") + error.what());
    }
  } else if (auto* exposure = std::get_if<pa::SetSkillExposure>(&action)) {
    kelvo_protocol::SkillsSetExposureParams params{exposure->selector, exposure->exposure};
    try {
      auto sending = client->send_request(make_request("skills/setExposure", kelvo_base::to_json(params)));
      kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
      const auto result = decode_response<kelvo_protocol::SkillsUpdateResult>(std::move(response));
      push_event("skills: updated exposure state (" + std::to_string(result.skills.size()) + " skills)");
    } catch (const std::exception& error) {
      push_event(std::string("skills/setExposure failed: ") + error.what());
    }
  } else if (std::holds_alternative<pa::ShowSkills>(action)) {
    palette_query.clear();
    palette_source_filter = "skills";
    auto populating = populate_palette();
    co_await std::move(populating);
  } else if (std::holds_alternative<pa::EnterRoadmapMode>(action)) {
    enter_roadmap_mode(std::nullopt);
  } else if (std::holds_alternative<pa::ShowAutomationsStatus>(action)) {
    auto showing = show_automations_status();
    co_await std::move(showing);
  } else if (auto* apply = std::get_if<pa::ApplyTheme>(&action)) {
    apply_theme_by_id(apply->theme_id);
  } else {
    // No source of this build offers these entries; one that arrives anyway
    // (a desktop naming a stale entry) says so instead of doing nothing.
    push_event(std::string(unavailable_name(action)) + ": not available in this build");
  }
}

// ---- themes ----------------------------------------------------------------

bool TuiApp::load_session_theme(std::string_view id) {
  const std::vector<std::filesystem::path> folders =
      theme::directories_for(project_root.local_dir(), {}, theme_env);
  const std::optional<theme::ThemeOverrides> overrides = theme::load_theme_by_id(folders, id);
  if (!overrides) return false;
  // Always from the built-in colours, so nothing of an earlier theme stays.
  if (!terminal_base_theme) terminal_base_theme = Theme::for_terminal(theme_env);
  theme = theme::apply_overrides(*terminal_base_theme, *overrides);
  active_theme_id = std::string(id);
  return true;
}

void TuiApp::apply_theme_by_id(std::string_view id) {
  if (!load_session_theme(id)) {
    push_event("theme: cannot load " + std::string(id) + " (not found or bad CSS)");
    return;
  }
  try {
    theme::write_active_theme(id, theme_env);
  } catch (const std::exception& error) {
    push_event(std::string("theme: persist failed: ") + error.what());
  }
  push_event("theme: switched to " + std::string(id));
}

void TuiApp::sync_palette_theme_preview() {
  const pa::ApplyTheme* wanted = nullptr;
  if (palette_open && palette_list_state.selected) {
    const std::vector<palette::PaletteMatch> matches = palette_matches();
    if (*palette_list_state.selected < matches.size()) {
      wanted = std::get_if<pa::ApplyTheme>(&matches[*palette_list_state.selected].entry->action);
    }
  }
  if (wanted == nullptr) {
    end_palette_theme_preview();
    return;
  }
  if (palette_theme_preview && palette_theme_preview->previewing == wanted->theme_id) return;
  // The backup is what was in force before the first preview, however many
  // themes were highlighted since.
  PaletteThemePreview before =
      palette_theme_preview ? std::move(*palette_theme_preview) : PaletteThemePreview{theme, active_theme_id, {}};
  palette_theme_preview.reset();
  theme = before.theme;
  active_theme_id = before.active_theme_id;
  if (load_session_theme(wanted->theme_id)) {
    before.previewing = wanted->theme_id;
    palette_theme_preview = std::move(before);
  }
}

void TuiApp::end_palette_theme_preview() {
  if (!palette_theme_preview) return;
  theme = palette_theme_preview->theme;
  active_theme_id = palette_theme_preview->active_theme_id;
  palette_theme_preview.reset();
}

// ---- automations -----------------------------------------------------------

kelvo_base::Task<void> TuiApp::show_automations_status() {
  kelvo_protocol::AutomationsStatusResult status;
  try {
    auto sending = client->send_request(make_request("automations/status", std::nullopt));
    kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
    status = decode_response<kelvo_protocol::AutomationsStatusResult>(std::move(response));
  } catch (const std::exception& error) {
    push_event(std::string("automations/status failed: ") + error.what());
    co_return;
  }
  std::size_t definitions = 0;
  try {
    auto sending = client->send_request(make_request("automations/list", std::nullopt));
    kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
    definitions = decode_response<kelvo_protocol::AutomationsListResult>(std::move(response)).automations.size();
  } catch (const std::exception& error) {
    push_event(std::string("automations/list failed: ") + error.what());
    co_return;
  }
  push_event(std::string("automations: scheduler ") + (status.scheduler_enabled ? "enabled" : "disabled") + "; " +
             std::to_string(definitions) + " definitions; active=" + std::to_string(status.active_runs) +
             ", due=" + std::to_string(status.due_count) + ", leased=" + std::to_string(status.leased_count));
}

}  // namespace kelvo_tui::app
