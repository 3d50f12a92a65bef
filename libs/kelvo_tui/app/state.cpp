/*
 * Builds a session around an opened thread and keeps the state that depends on which thread has
 * the focus. Both factories run fill_from_thread_parts(), which queries the server and the
 * configuration step by step and puts a default or a local source in place of an answer that
 * fails. Afterwards the timeline member holds the focused team member's history while the others
 * wait in team_timelines; the save and load methods swap them around a focus change. Changes of
 * the dialogs reach the turn timer through sync_active_turn_wait().
 */
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/app/palette/config.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>

#include "kelvo_base/text.hpp"
#include "kelvo_protocol/thread_work.hpp"
#include "kelvo_tui/app/completion/navigation.hpp"
#include "kelvo_tui/app/requests.hpp"
#include "kelvo_tui/app/slash/catalog.hpp"
#include "kelvo_tui/app/slash/pi.hpp"
#include "kelvo_tui/app/tui_config.hpp"

namespace kelvo_tui::app {

namespace {

constexpr std::size_t kRecentEvents = 12;

// Trims from the front, so the oldest lines go first.
void keep_newest(std::deque<std::string>& lines) {
  while (lines.size() > kRecentEvents) lines.pop_front();
}

kelvo_base::Json thread_id_params(const std::string& thread_id) {
  kelvo_base::JsonObject params;
  params.insert_or_assign("threadId", kelvo_base::Json(thread_id));
  return kelvo_base::Json(std::move(params));
}

}  // namespace

// These ids are also what agent_backend_from_id() compares with, so each must equal its own
// normalized form to be found again.
std::string_view agent_backend_id(AgentBackendChoice choice) {
  switch (choice) {
    case AgentBackendChoice::BuiltIn: return "kelvo";
    case AgentBackendChoice::Codex: return "codex";
    case AgentBackendChoice::Antigravity: return "antigravity";
    case AgentBackendChoice::ClaudeCode: return "claude-code";
    case AgentBackendChoice::Pi: return "pi";
  }
  // Reached only by a value outside the enumerators.
  return "kelvo";
}

// Searches kAgentBackendChoices, so a backend missing from that list is not recognised even if it
// has an id above. Unknown ids give none, and the caller picks the fallback.
std::optional<AgentBackendChoice> agent_backend_from_id(std::string_view id) {
  const std::string normalized = kelvo_api::model_ref::normalize_backend_id(id);
  for (AgentBackendChoice choice : kAgentBackendChoices) {
    if (agent_backend_id(choice) == normalized) return choice;
  }
  return std::nullopt;
}

std::string short_id(std::string_view id) {
  // Ids of up to eight bytes return here, which also keeps the read of id[8] below in range.
  // "0123456789ab" becomes "01234567".
  if (id.size() <= 8) return std::string(id);
  // Byte 8 inside a multi-byte character (a continuation byte): the whole id.
  if ((static_cast<unsigned char>(id[8]) & 0xC0) == 0x80) return std::string(id);
  return std::string(id.substr(0, 8));
}

std::optional<std::filesystem::path> ProjectRoot::local_dir() const {
  if (std::holds_alternative<project_root::CurrentDir>(value_)) {
    // The error_code overload reports an unreadable directory, for instance a deleted one, without
    // throwing.
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
    return cwd;
  }
  if (const auto* local = std::get_if<project_root::Local>(&value_)) return local->path;
  // A remote path ends here: it names no folder this process could open.
  return std::nullopt;
}

kelvo_base::Task<std::unique_ptr<Session>> Session::from_thread_parts(Client client, ProjectRoot root,
                                                                      std::shared_ptr<RemoteHost> remote_host,
                                                                      ThreadParts parts) {
  // The object is on the heap and owned by this frame, because the filling task works through its
  // address across every await.
  std::unique_ptr<Session> app(new Session());
  auto filling =
      app->fill_from_thread_parts(std::move(client), std::move(root), std::move(remote_host), std::move(parts));
  // The terminal keymap is the terminal's; a session alone keeps only the
  // keys it publishes.
  co_await std::move(filling);
  co_return app;
}

kelvo_base::Task<std::unique_ptr<TuiApp>> TuiApp::from_thread_parts(Client client, ProjectRoot root,
                                                                    std::shared_ptr<RemoteHost> remote_host,
                                                                    ThreadParts parts) {
  std::unique_ptr<TuiApp> app(new TuiApp());
  auto filling =
      app->fill_from_thread_parts(std::move(client), std::move(root), std::move(remote_host), std::move(parts));
  // Unlike the plain session, the terminal application keeps the keymap the filling returns.
  app->keymap = co_await std::move(filling);
  co_return app;
}

// Fills a new session and hands back the user's keymap. Later steps read what earlier ones set:
// the settings choose the backend, which chooses the model name and the extra commands, and the
// configuration shapes the timeline. The parts are taken apart only at the end, since the requests
// need the thread id.
kelvo_base::Task<keymap::Keymap> Session::fill_from_thread_parts(Client client, ProjectRoot root,
                                                                 std::shared_ptr<RemoteHost> remote_host,
                                                                 ThreadParts parts) {
  Session* app = this;
  // Copied rather than moved, because the requests below still go through the local client.
  app->client = client;
  app->remote_host = std::move(remote_host);
  // Reads the member, as the parameter has just been moved from.
  app->remote_panel.host = app->remote_host;
  app->project_root = std::move(root);

  // Project label for the remote panel.
  const std::optional<std::filesystem::path> local = app->project_root.local_dir();
  // A local or remote project is labelled with its path as given. For the current directory the
  // label is the path just looked up, and it is left unset if that could not be read.
  if (const auto* l = std::get_if<project_root::Local>(&app->project_root.value())) {
    app->remote_panel.project_label = l->path.string();
  } else if (const auto* r = std::get_if<project_root::Remote>(&app->project_root.value())) {
    app->remote_panel.project_label = r->path;
  } else if (local) {
    app->remote_panel.project_label = kelvo_base::from_utf8_lossy(local->string());
  }

  // Each request below is awaited before the next; a failure gives its default.
  auto state_request = request_or_none<kelvo_protocol::ThreadStateResult>(
      *client, make_request("thread/state", thread_id_params(parts.thread_id)));
  // Asked for first but applied only near the end, once the new timeline is in place.
  std::optional<kelvo_protocol::ThreadStateResult> state = co_await std::move(state_request);
  auto settings_request =
      request_or_none<kelvo_protocol::SettingsGetResult>(*client,
                                                         make_request("settings/get", kelvo_base::Json::object()));
  app->settings = co_await std::move(settings_request);

  if (app->settings) {
    app->shell = app->settings->shell.shell;
    app->shell_options = app->settings->shell.options;
    // A backend id this program does not know falls back to the built-in one.
    app->agent_backend = agent_backend_from_id(app->settings->default_backend).value_or(AgentBackendChoice::BuiltIn);
    app->context_window = app->settings->model_context_window;
    app->context_settings.configured_window = app->context_window;
    app->file_backed_dynamic_context = app->settings->file_backed_dynamic_context;
  } else {
    // Without settings from the server, commands still get a usable POSIX shell.
    app->shell = "/bin/sh";
    app->shell_options = {"-c"};
  }
  // Only the current backend until the program says which ones it carries.
  app->agent_backend_choices = {app->agent_backend};

  // The [tui] section; a file that cannot be loaded gives the defaults.
  TuiUserConfig tui;
  // Loading can throw; a broken configuration file must not stop the UI from opening.
  try {
    tui = load_tui_config();
  } catch (const std::exception&) {
    tui = TuiUserConfig();
    // The defaults are used silently: no keymap warnings reach the startup notices on this path.
    tui.keymap_warnings.clear();
  }
  const TuiUserConfig::ScrollSettings scroll = tui.scroll_settings();
  app->timeline_settings = TimelineSettings{scroll.acceleration, tui.message_folding.value_or(false), scroll.speed};
  // Taken before the keymap is moved out at the end of this function.
  app->command_keys = tui.keymap.command_keys();
  app->startup_notices = std::move(tui.keymap_warnings);
  app->spinner_name = std::move(tui.spinner);
  app->voice = voice::VoiceState::from_config(tui);
  // [tui.palette] disabled_sources leaves those sources out of every populate.
  app->enabled_palette_sources = palette::enabled_palette_source_ids(palette::load_disabled_palette_sources());

  // Either sign is enough: the configured backend or the thread's own provider. Such a thread
  // shows its model label even when a model was requested; for others the label stands in only
  // when the requested name is blank.
  const bool pi_thread = app->agent_backend == AgentBackendChoice::Pi || parts.model_provider == "pi";
  // A blank requested model (only white space) names no model either.
  app->model_id = (!pi_thread && !kelvo_base::trim(parts.requested_model).empty()) ? parts.requested_model
                                                                                    : parts.model_label;

  auto commands_request = request_or_none<kelvo_protocol::CommandsListResult>(
      *client, make_request("commands/list", thread_id_params(parts.thread_id)));
  // Without an answer the built-in rows stand alone, in table order.
  if (auto commands = co_await std::move(commands_request)) {
    // Collects in slash.shadowed the commands that lost their name to another; the server's
    // diagnostics join the same list, so both kinds are announced together below.
    app->command_catalog = commands::with_local_commands(std::move(commands->commands), &app->slash.shadowed);
    // The server's own: command files that gave way to its built-ins.
    for (std::string& line : commands->diagnostics) app->slash.shadowed.push_back(std::move(line));
  } else {
    app->command_catalog = commands::built_in_command_catalog();
  }
  // Backend commands are added after the branch above, so they are present with the server's
  // catalogue as well as with the built-in one.
  if (app->agent_backend == AgentBackendChoice::ClaudeCode) claude_menu::add_commands(app->command_catalog);
  if (app->agent_backend == AgentBackendChoice::Pi) {
    commands::add_pi_commands(app->command_catalog, &app->slash.shadowed);
  }
  // Each dropped command is said once, with the first status lines; a later
  // refresh of the catalogue says only what is new.
  app->startup_notices.insert(app->startup_notices.end(), app->slash.shadowed.begin(), app->slash.shadowed.end());

  // Without params, as every client asks for the server's own list; a
  // server that wants them refuses, and the skills on disk stand in.
  auto skills_request = request_or_none<kelvo_protocol::SkillsListResult>(
      *client, make_request("skills/list", kelvo_base::Json::object()));
  // An empty list counts like a failed request, which leaves skills untouched for the completion
  // loader to fill.
  if (auto listed = co_await std::move(skills_request); listed && !listed->skills.empty()) {
    app->skills = std::move(listed->skills);
    // Sorted by name; the stable sort keeps the server's order among skills with equal names.
    std::stable_sort(app->skills.begin(), app->skills.end(),
                     [](const auto& a, const auto& b) { return a.name < b.name; });
  }
  // "@" files and, when the server listed no skill, the skills on disk.
  load_composer_completions(*app);

  auto goal_request = request_or_none<kelvo_protocol::ThreadGoalResult>(
      *client, make_request("thread/goal/get", thread_id_params(parts.thread_id)));
  if (auto goal = co_await std::move(goal_request)) app->goal = std::move(goal->goal);

  // Made only now because it needs the scroll and folding settings read above.
  app->timeline = make_timeline(app->timeline_settings, *app->clock);

  // Brings back what the thread was waiting for when it was opened: approvals, a question, a plan
  // exit and the policy mode. Without a state answer none of these are touched.
  if (state) {
    for (auto& pending : state->pending_approvals) {
      ConfirmDialogState approval{pending.turn_id, pending.approval_id, pending.tool_name, pending.reason, 2};
      approval.subject = pending.subject;
      approval.thread_id = pending.thread_id;
      app->open_tool_approval(std::move(approval));
    }
    // The dialog holds a single request, so the one at the front is opened.
    if (!state->pending_user_inputs.empty()) {
      auto& first = state->pending_user_inputs.front();
      app->user_input_dialog = UserInputDialogState::from_event(first.request_id, first.turn_id, first.questions);
    }
    app->plan_exit = state->pending_plan_exit;
    app->policy_mode = state->mode;
    // A question or approval waiting from before starts its key guard now.
    app->sync_active_turn_wait(app->clock->now());
  }

  // No request below needs the parts any more, so their strings can be moved out.
  app->thread_id = std::move(parts.thread_id);
  app->thread_title = std::move(parts.title);
  app->prompt_count = parts.message_count;
  app->provider_id = std::move(parts.model_provider);
  app->reasoning_effort = std::move(parts.reasoning);
  app->last_server_event_at = app->clock->now();
  co_return std::move(tui.keymap);
}

// True only while the session's own thread is untouched: no roadmap, no prompt sent, running,
// waiting or queued, no voice input, no attachment and an empty composer.
bool Session::show_welcome() const {
  if (roadmap) return false;
  if (focused_thread_id() != thread_id) return false;
  if (prompt_count != 0) return false;
  const auto& items = timeline.items();
  // Startup notices do not count as content; without this exception a single keymap warning would
  // hide the welcome screen.
  if (std::any_of(items.begin(), items.end(), [](const timeline::TimelineItem& item) {
        const timeline::Notice* notice = item.get<timeline::Notice>();
        return notice == nullptr || !notice->startup;
      })) {
    return false;
  }
  if (active_turn_id) return false;
  if (!pending_turn_requests.empty()) return false;
  if (!visible_queued_prompts().empty()) return false;
  if (voice.recording || voice.transcribing) return false;
  if (!attachments.empty()) return false;
  return composer.is_empty();
}

// The roadmap's focus wins over a focused team member, and the session's own thread comes last.
// The result refers to a string inside the session, so copy it before changing the focus.
const std::string& Session::focused_thread_id() const {
  if (roadmap && roadmap->focused_thread_id) return *roadmap->focused_thread_id;
  if (const auto* member = team.focused_member()) return member->thread_id;
  return thread_id;
}

// Aimed at the focused thread, so an interrupt reaches the team member on screen rather than the
// main thread.
kelvo_protocol::TurnInterruptParams Session::interrupt_params(std::string turn_id) const {
  return kelvo_protocol::TurnInterruptParams{focused_thread_id(), std::move(turn_id)};
}

// Gathers the turn ids of the open question, plan exit and approval, and passes them to the timer
// together with the active turn.
void Session::sync_active_turn_wait(Instant now) {
  ActiveTurnWait wait;
  if (active_turn_id) wait.active_turn_id = *active_turn_id;
  if (user_input_dialog) {
    // opened_at is set once per dialog: this method runs again for other changes, and those must
    // not restart the guard.
    wait.question_turn_id = user_input_dialog->turn_id;
    // Every opener calls this right after opening: the dialog's key guard
    // starts here.
    if (!user_input_dialog->opened_at) user_input_dialog->opened_at = now;
  }
  if (plan_exit) wait.plan_exit_turn_id = plan_exit->turn_id;
  if (confirm_dialog) wait.tool_approval_turn_id = confirm_dialog->turn_id;
  // The qualifier selects the free function of the same name; without it, lookup would stop at
  // this member.
  app::sync_active_turn_wait(turn_timer, progress.current, wait, now);
}

void Session::push_event(std::string line) {
  recent_events.push_back(std::move(line));
  keep_newest(recent_events);
}

void Session::record_error(std::string text) {
  // Builds its own string first, because the next line moves text away.
  push_event("error: " + text);
  timeline.push_error(std::move(text));
}

// Finds the timeline for events of a member's thread, or null when no member owns it. The focused
// member's is the live timeline, so that pointer means another member's history after a focus
// change; use it at once.
TimelineState* Session::team_timeline_for_thread_mut(std::string_view thread) {
  std::optional<std::string> owner = team.member_id_for_thread(thread);
  if (!owner) return nullptr;
  if (const auto* focused = team.focused_member(); focused && focused->id == *owner) return &timeline;
  auto found = team_timelines.find(*owner);
  // A member's first event creates its timeline, so history gathers before anyone focuses that
  // member.
  if (found == team_timelines.end()) found = team_timelines.emplace(*owner, make_timeline(timeline_settings, *clock)).first;
  return &found->second;
}

// Files the live timeline under the focused member's id and leaves a fresh one in its place. It
// must run before the focus moves, or the history would land under the wrong member.
void Session::save_focused_team_timeline() {
  const auto* focused = team.focused_member();
  if (focused == nullptr) return;
  TimelineState taken = std::exchange(timeline, make_timeline(timeline_settings, *clock));
  team_timelines.insert_or_assign(focused->id, std::move(taken));
}

void Session::load_focused_team_timeline() {
  const auto* focused = team.focused_member();
  if (focused == nullptr) return;
  auto found = team_timelines.find(focused->id);
  if (found != team_timelines.end()) {
    timeline = std::move(found->second);
    // The entry leaves the map while its member is focused, so that no stale second copy remains
    // beside the live one.
    team_timelines.erase(found);
  } else {
    timeline = make_timeline(timeline_settings, *clock);
  }
  // A stored timeline may predate a change of the folding setting, so the current value is applied
  // again.
  timeline.set_settings(timeline_settings.message_folding);
}

// Save, move the focus, load: going from A to B stores the live timeline under A and takes out
// B's. With fewer than two members there is nowhere to go.
void Session::cycle_team_focus(bool forward) {
  if (team.member_count() < 2) return;
  save_focused_team_timeline();
  if (forward) {
    team.focus_next();
  } else {
    team.focus_previous();
  }
  load_focused_team_timeline();
  // Logged after the load; the view is reset last, so that it applies to the timeline now shown.
  if (auto label = team.focused_label()) push_event("focused " + *label);
  timeline.reset_view();
}

void Session::enter_roadmap_mode(std::optional<std::string> name) {
  // Copied before name is moved into the new state; the last line still needs it.
  const std::string shown = name.value_or("roadmap");
  // A remote project has no folder to read plans from; the mode still opens,
  // empty, so the user can work on it.
  roadmap::RoadmapModeState loaded = roadmap::RoadmapModeState::empty(name);
  if (const std::optional<std::filesystem::path> folder = project_root.local_dir()) {
    try {
      // If load throws, the assignment never happens and loaded keeps the empty state made above,
      // so the mode opens either way.
      loaded = roadmap::RoadmapModeState::load(*folder, name);
    } catch (const std::exception& e) {
      // So an empty workspace is not mistaken for a project without plans.
      push_event("roadmap load failed: " + std::string(e.what()));
    }
  }
  // Replaces any earlier roadmap state. No thread is focused in it yet, so focused_thread_id()
  // goes on to the team member or the session's thread.
  roadmap = RoadmapModeState{std::move(name), std::nullopt, std::move(loaded)};
  push_event("Roadmapping mode: " + shown);
}

}  // namespace kelvo_tui::app
