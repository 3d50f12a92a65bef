// Carrying out an accepted palette entry, the theme a palette entry applies
// (and the preview while one is highlighted), and the requests the palette
// sends itself: skill state and the automation summary.
#include "kelvo_base/text.hpp"
#include "kelvo_protocol/automations.hpp"
#include "kelvo_protocol/skills_commands.hpp"
#include "kelvo_tui/app/composer.hpp"
#include "kelvo_tui/app/event_loop.hpp"
#include "kelvo_tui/app/requests.hpp"
#include "kelvo_tui/app/slash/commands.hpp"
#include "kelvo_tui/app/slash/pi.hpp"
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
  // The position is the variant index of PaletteAction, so this order has to follow the order of
  // its alternatives. An alternative added, removed or moved there needs the same change here;
  // otherwise a notice names the wrong feature or the read runs past the end.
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

kelvo_base::Task<void> Session::accept_palette_action(palette::PaletteAction action) {
  // Where the palette lists each model once, a model with several efforts is
  // chosen in two steps: its efforts get a page of their own; a model with
  // one takes it at once.
  if (auto* model = std::get_if<pa::SelectModel>(&action);
      model != nullptr && features.palette_groups_models && !model->effort) {
    // Finds the chosen model's own row, passing over rows that carry a route id. With two efforts
    // the page opens and nothing is carried out yet; with one, that effort is filled in; with
    // none, or with no matching row, the action goes on with its effort unset. An action that
    // arrives with an effort skips this search altogether.
    for (const pickers::ProviderOption& row : provider_options) {
      if (row.route_id || row.provider_id != model->provider_id || row.model_id != model->model_id) continue;
      if (row.reasoning_efforts.size() >= 2) {
        show_native_efforts(row);
        co_return;
      }
      if (row.reasoning_efforts.size() == 1) model->effort = row.reasoning_efforts.front().effort;
      break;
    }
  }
  auto carrying_out = carry_out_palette_action(std::move(action), true);
  co_await std::move(carrying_out);
}

// The palette is closed before the action runs, not after, so what an action does to the palette
// itself, as the skills entry does with its query, filter and rows, comes after the close and is
// kept.
kelvo_base::Task<void> Session::carry_out_palette_action(palette::PaletteAction action, bool show_model_switch) {
  // Read before close_palette(), because the answer depends on the palette being open and on the
  // picker it shows.
  const bool model_page = palette_open && native_picker && (*native_picker == "models" || *native_picker == "effort");
  native_effort_option.reset();
  close_palette();
  // A surface may show the switch while the selection is applied.
  if (show_model_switch && model_page && on_model_switch) on_model_switch();
  auto executing = execute_palette_action(std::move(action));
  co_await std::move(executing);
}

// The pointers taken with get_if point into `action`. It is a by-value parameter and so lives in
// the coroutine's frame, which keeps them valid across a co_await; a reference parameter would not
// promise that. Fields may be moved out, since each action is carried out once.
kelvo_base::Task<void> Session::execute_palette_action(palette::PaletteAction action) {
  if (auto* run = std::get_if<pa::RunCommand>(&action)) {
    // A command that does not parse as a call is left in a fresh composer
    // for the user to finish and send.
    auto running = run_slash_command("/" + run->name);
    // `run->name` is still needed here, which is why it is not moved into the call above. For a
    // name of "ps", "/ps" is tried first; if that returns false the composer holds "/ps " with a
    // trailing space, ready for arguments.
    if (!co_await std::move(running)) replace_composer_from_palette("/" + run->name + " ");
  } else if (auto* branch = std::get_if<pa::BranchPiThread>(&action)) {
    // The Pi picker's entry: `entry_id` is the thread it was made for,
    // `mode` the saved prompt to branch before (none: a clone).
    auto branching = slash::branch_pi_thread(*this, std::move(branch->entry_id), std::move(branch->mode));
    co_await std::move(branching);
  } else if (auto* insert = std::get_if<pa::InsertText>(&action)) {
    replace_composer_from_palette(std::move(insert->text));
  } else if (auto* mode = std::get_if<pa::SetPolicyMode>(&action)) {
    auto setting = set_policy_mode(mode->mode, "palette mode switcher");
    co_await std::move(setting);
  } else if (auto* enabled = std::get_if<pa::SetSkillEnabled>(&action)) {
    kelvo_protocol::SkillsSetEnabledParams params{enabled->selector, enabled->enabled};
    // Sending, waiting and decoding share one try, so a failure in any of them ends as a notice
    // and does not leave the task as an exception. The count in the success notice is the number
    // of skills in the answer.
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
    // Handled as in the branch above; the method name in the notice tells the two failures apart.
    try {
      auto sending = client->send_request(make_request("skills/setExposure", kelvo_base::to_json(params)));
      kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
      const auto result = decode_response<kelvo_protocol::SkillsUpdateResult>(std::move(response));
      push_event("skills: updated exposure state (" + std::to_string(result.skills.size()) + " skills)");
    } catch (const std::exception& error) {
      push_event(std::string("skills/setExposure failed: ") + error.what());
    }
  } else if (std::holds_alternative<pa::ShowSkills>(action)) {
    // Query and source filter are set before populating, so a search typed earlier is not carried
    // over to the list of skills.
    palette_query.clear();
    palette_source_filter = "skills";
    auto populating = populate_palette();
    co_await std::move(populating);
  } else if (std::holds_alternative<pa::EnterRoadmapMode>(action)) {
    enter_roadmap_mode(std::nullopt);
  } else if (std::holds_alternative<pa::ShowAutomationsStatus>(action)) {
    auto showing = show_automations_status();
    co_await std::move(showing);
  } else if (auto* model = std::get_if<pa::SelectModel>(&action)) {
    kelvo_protocol::ProviderSelectParams params;
    params.provider = std::move(model->provider_id);
    params.model = std::move(model->model_id);
    params.reasoning = std::move(model->effort);
    // The focused thread is read before the request goes out, so a change of focus while the
    // answer is on its way does not redirect the selection to another thread.
    params.thread_id = focused_thread_id();
    auto selecting = select_provider_model_params(std::move(params));
    co_await std::move(selecting);
  } else if (auto* route = std::get_if<pa::SelectRoutingOption>(&action)) {
    // A routing option goes out as the Auto choice holding the option's id, while a SelectModel
    // entry names the provider, model and effort itself.
    kelvo_protocol::ModelSelectParams params{kelvo_protocol::model_select_choice::Auto{std::move(route->option_id)},
                                             focused_thread_id()};
    auto selecting = select_model_params(std::move(params), true);
    co_await std::move(selecting);
  } else if (auto* runner = std::get_if<pa::SelectRunner>(&action)) {
    auto selecting = select_runner(std::move(runner->destination_id), std::move(runner->provider_id));
    co_await std::move(selecting);
  } else if (auto* index = std::get_if<pa::SetSearchIndex>(&action)) {
    auto setting = set_search_index_enabled(index->enabled);
    co_await std::move(setting);
  } else if (auto* web = std::get_if<pa::SetWebSearchMode>(&action)) {
    auto setting = set_web_search_mode(web->mode);
    co_await std::move(setting);
  } else if (auto* external = std::get_if<pa::SetWebSearchProvider>(&action)) {
    auto setting = set_web_search_external_provider(std::move(external->provider_id));
    co_await std::move(setting);
  } else if (auto* chosen_shell = std::get_if<pa::SetCommandShell>(&action)) {
    auto setting = set_command_shell(std::move(chosen_shell->shell));
    co_await std::move(setting);
  } else if (std::holds_alternative<pa::ShowProcesses>(action)) {
    // The process rows do what /ps does with the same words.
    auto showing = slash::run_ps(*this, "");
    (void)co_await std::move(showing);
  } else if (auto* process = std::get_if<pa::ShowProcess>(&action)) {
    // A process id of 42 gives the argument "42" here and "stop 42" in the branch below. What
    // run_ps returns is not used in these branches.
    auto showing = slash::run_ps(*this, process->process_id);
    (void)co_await std::move(showing);
  } else if (auto* stop = std::get_if<pa::StopProcess>(&action)) {
    auto stopping = slash::run_ps(*this, "stop " + stop->process_id);
    (void)co_await std::move(stopping);
  } else if (std::holds_alternative<pa::OpenPluginBrowser>(action)) {
    auto opening = plugins::open_plugin_browser(*this);
    co_await std::move(opening);
  } else if (std::holds_alternative<pa::OpenChromePanel>(action)) {
    auto opening = chrome::open_chrome_panel(*this);
    co_await std::move(opening);
  } else if (std::holds_alternative<pa::PairChrome>(action)) {
    auto pairing = chrome::chrome_pair_oneclick(*this);
    co_await std::move(pairing);
  } else if (auto* apply = std::get_if<pa::ApplyTheme>(&action)) {
    apply_theme_by_id(apply->theme_id);
  } else if (auto* open = std::get_if<pa::OpenThread>(&action)) {
    auto loading = load_thread(std::move(open->thread_id));
    co_await std::move(loading);
  } else if (auto* voice_model = std::get_if<pa::SetVoiceModel>(&action)) {
    set_voice_model(std::move(voice_model->provider_id), std::move(voice_model->model_id));
  } else {
    // No source of this build offers these entries; one that arrives anyway
    // (a desktop naming a stale entry) says so instead of doing nothing.
    push_event(std::string(unavailable_name(action)) + ": not available in this build");
  }
}

// ---- the composer a row replaces -------------------------------------------

void Session::replace_composer_from_palette(std::string text) {
  // A draft the user typed is never lost to a palette row: it waits in one
  // slot (the newest replaces an older one) until Up brings it back.
  const std::string draft = composer.text();
  // Blank text does not count as a draft: it is neither kept nor announced, and a draft already
  // waiting stays in the slot. Only the test trims; the kept text retains its leading and trailing
  // whitespace.
  if (!kelvo_base::trim(draft).empty()) {
    kept_draft = draft;
    push_event("draft kept: press Up to restore");
  }
  // The draft has to be copied before this assignment, which discards the old text area together
  // with its text and cursor.
  composer = composer::composer_textarea(theme);
  composer.insert_text(text);
}

// Returns true only when the draft was put back. With no draft waiting, or with the first cursor
// coordinate other than 0, the composer is left untouched. The slot is emptied on success, so a
// draft comes back once.
bool Session::restore_kept_draft() {
  if (!kept_draft || composer.cursor().first != 0) return false;
  composer = composer::composer_textarea(theme);
  composer.insert_text(*kept_draft);
  kept_draft.reset();
  return true;
}

// ---- themes ----------------------------------------------------------------

bool Session::load_session_theme(std::string_view id) {
  // Nothing of the session's theme changes until the overrides have loaded: on false, the colours
  // and the active id are as they were. Both callers build on this, one reporting the failure and
  // the other staying on the theme it has just put back.
  const std::vector<std::filesystem::path> folders =
      theme::theme_folders(project_root.local_dir(), theme_env);
  const std::optional<theme::ThemeOverrides> overrides = theme::load_theme_by_id(folders, id);
  if (!overrides) return false;
  // Always from the built-in colours, so nothing of an earlier theme stays.
  if (!terminal_base_theme) terminal_base_theme = Theme::for_terminal(theme_env);
  // The base is made once and kept, and the overrides are laid on it, not on `theme`. If one theme
  // sets two colours and the next sets only the first, the second colour is back at its base
  // value.
  theme = theme::apply_overrides(*terminal_base_theme, *overrides);
  active_theme_id = std::string(id);
  return true;
}

// Call this with no preview held: a backup left in palette_theme_preview would put the older theme
// back when the preview ends.
void Session::apply_theme_by_id(std::string_view id) {
  if (!load_session_theme(id)) {
    push_event("theme: cannot load " + std::string(id) + " (not found or bad CSS)");
    return;
  }
  // The new colours are already in force here. If storing the choice fails, the session keeps
  // them, and the notice of the failure is followed by the one about the switch.
  try {
    theme::write_active_theme(id, theme_env);
  } catch (const std::exception& error) {
    push_event(std::string("theme: persist failed: ") + error.what());
  }
  push_event("theme: switched to " + std::string(id));
}

// Brings the theme on screen into line with the highlighted row, and can be called again after any
// change to the palette or its selection.
void Session::sync_palette_theme_preview() {
  const pa::ApplyTheme* wanted = nullptr;
  if (palette_open && palette_list_state.selected) {
    const std::vector<palette::PaletteMatch> matches = palette_matches();
    // The selected index may lie beyond the current matches, for example index 5 when a longer
    // query leaves three rows. That counts as no theme highlighted.
    if (*palette_list_state.selected < matches.size()) {
      wanted = std::get_if<pa::ApplyTheme>(&matches[*palette_list_state.selected].entry->action);
    }
  }
  // A closed palette, no selection, an index past the end and a row that is not a theme all arrive
  // here and bring back the theme from before the preview.
  if (wanted == nullptr) {
    end_palette_theme_preview();
    return;
  }
  // A repeated call for the row already previewed stops here, before the theme is loaded again.
  if (palette_theme_preview && palette_theme_preview->previewing == wanted->theme_id) return;
  // The backup is what was in force before the first preview, however many
  // themes were highlighted since.
  PaletteThemePreview before =
      palette_theme_preview ? std::move(*palette_theme_preview) : PaletteThemePreview{theme, active_theme_id, {}};
  // Moving from an optional leaves it engaged, so it is emptied explicitly; otherwise a failed
  // load below would leave a moved-from backup behind as if a preview were running.
  palette_theme_preview.reset();
  // The backup is put back before the new theme loads. With A in force, B previewed and C
  // highlighted, A returns first and C then replaces it; if C cannot be loaded, A stays and no
  // preview is recorded. The values are copied because `before` is stored again as the backup.
  theme = before.theme;
  active_theme_id = before.active_theme_id;
  if (load_session_theme(wanted->theme_id)) {
    before.previewing = wanted->theme_id;
    palette_theme_preview = std::move(before);
  }
}

// Colours and id go back together from the copy in memory, so no theme file is read. Without a
// preview the call does nothing.
void Session::end_palette_theme_preview() {
  if (!palette_theme_preview) return;
  theme = palette_theme_preview->theme;
  active_theme_id = palette_theme_preview->active_theme_id;
  palette_theme_preview.reset();
}

// ---- automations -----------------------------------------------------------

kelvo_base::Task<void> Session::show_automations_status() {
  // Declared outside the try because the summary after the second request still needs it.
  kelvo_protocol::AutomationsStatusResult status;
  try {
    auto sending = client->send_request(make_request("automations/status", kelvo_base::Json::object()));
    kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
    status = decode_response<kelvo_protocol::AutomationsStatusResult>(std::move(response));
  } catch (const std::exception& error) {
    push_event(std::string("automations/status failed: ") + error.what());
    co_return;
  }
  // The definitions are counted from a second request, sent only once the first has succeeded. A
  // failure of either gives its own notice and ends the task, so no summary with missing numbers
  // is shown.
  std::size_t definitions = 0;
  try {
    auto sending = client->send_request(make_request("automations/list", kelvo_base::Json::object()));
    kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
    definitions = decode_response<kelvo_protocol::AutomationsListResult>(std::move(response)).automations.size();
  } catch (const std::exception& error) {
    push_event(std::string("automations/list failed: ") + error.what());
    co_return;
  }
  // With the scheduler on, three definitions, one active run and two due, this reads "automations:
  // scheduler enabled; 3 definitions; active=1, due=2, leased=0".
  push_event(std::string("automations: scheduler ") + (status.scheduler_enabled ? "enabled" : "disabled") + "; " +
             std::to_string(definitions) + " definitions; active=" + std::to_string(status.active_runs) +
             ", due=" + std::to_string(status.due_count) + ", leased=" + std::to_string(status.leased_count));
}

}  // namespace kelvo_tui::app
