// The slash-command dispatcher: the catalogue refresh, Enter's slash road,
// the name match that hands each command to its operation, the inline
// commands, and the default path through "commands/expand".
#include <algorithm>

#include "kelvo_base/text.hpp"
#include "kelvo_protocol/skills_commands.hpp"
#include "kelvo_tui/app/composer.hpp"
#include "kelvo_tui/app/slash/catalog.hpp"
#include "kelvo_tui/app/slash/commands.hpp"
#include "kelvo_tui/app/slash/pi.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/app/workflows/actions.hpp"

namespace kelvo_tui::app {

namespace {

using slash::Outcome;

// Keeps the command catalogue current and turns typed slash text into an action. Catalogue
// answers, awaited or fetched in the background, pass through one merge step that also adds the
// rows of the active backend. Typed text is matched against that catalogue, and the invocation
// runs through a chain of name tests in which the first match wins; a name that matches none is
// sent as a prompt, usually after the server has expanded it. The session's slash state holds the
// typed text and a restore flag, so that a refused command can return to the composer.
bool is_pi_source(std::string_view source) {
  return source == "pi:skill" || source == "pi:prompt" || source == "pi:extension";
}

}  // namespace

kelvo_protocol::JsonRpcRequest Session::command_catalog_request() const {
  kelvo_base::JsonObject params;
  params.insert_or_assign("threadId", kelvo_base::Json(focused_thread_id()));
  return make_request("commands/list", kelvo_base::Json(std::move(params)));
}

// The awaited form of the refresh: the caller resumes only after the answer has been applied. A
// request that yields nothing reaches apply_command_catalog as an empty optional.
kelvo_base::Task<void> Session::refresh_command_catalog() {
  auto asking = request_or_none<kelvo_protocol::CommandsListResult>(*client, command_catalog_request());
  std::optional<kelvo_protocol::CommandsListResult> listed = co_await std::move(asking);
  apply_command_catalog(std::move(listed));
}

void Session::request_command_catalog() {
  // One refresh at a time: a backend that holds its thread answers late.
  if (background_request_pending("commands/list")) return;
  send_in_background("commands/list", command_catalog_request(), [](Session& app, Answer answer) -> kelvo_base::Task<void> {
    std::optional<kelvo_protocol::CommandsListResult> listed;
    try {
      listed = decode_response<kelvo_protocol::CommandsListResult>(answer.take());
    } catch (const std::exception&) {
      // kept as it was, see apply_command_catalog
    }
    // After a decoding or request error `listed` is still empty, so both outcomes take the same
    // call.
    app.apply_command_catalog(std::move(listed));
    co_return;
  });
}

void Session::apply_command_catalog(std::optional<kelvo_protocol::CommandsListResult> listed) {
  // A failed refresh keeps the catalogue it had, unreported.
  if (!listed) return;
  std::vector<std::string> shadowed;
  // Only the `commands` member is moved out here; `listed->diagnostics` is still whole for the
  // next line.
  command_catalog = commands::with_local_commands(std::move(listed->commands), &shadowed);
  for (std::string& line : listed->diagnostics) shadowed.push_back(std::move(line));
  // Backend rows are added after the merge, so they join a list that already holds the built-in
  // and server commands. For Pi, the same `shadowed` list is handed on, and whatever is added to
  // it is reported below with the rest.
  if (agent_backend == AgentBackendChoice::ClaudeCode) claude_menu::add_commands(command_catalog);
  if (agent_backend == AgentBackendChoice::Pi) commands::add_pi_commands(command_catalog, &shadowed);
  // Said once per change, not on every "/" typed.
  if (shadowed != slash.shadowed) {
    for (const std::string& line : shadowed) {
      // Only lines absent from the previous list are pushed. Going from {A} to {A, B} reports B
      // alone. Going from {A} to {} reports nothing but still replaces the list, so A is reported
      // again if it comes back.
      if (std::find(slash.shadowed.begin(), slash.shadowed.end(), line) == slash.shadowed.end()) push_event(line);
    }
    slash.shadowed = std::move(shadowed);
  }
}

// False means nothing was run and the composer is untouched, so the caller can treat the text as
// something else. Any attachment gives that result at once.
kelvo_base::Task<bool> Session::submit_slash_command() {
  if (!attachments.empty()) co_return false;
  const std::string text = composer::composer_text(composer);
  // A full match of the typed text comes before the menu's highlighted row, so a complete command
  // runs even if the selection stands elsewhere.
  std::optional<commands::SlashCommandInvocation> invocation = commands::command_invocation(text, command_catalog);
  // A list closed with Escape offers no entry to pick.
  if (!invocation && commands::should_show_menu(text) && completion_menu_closed_for != text) {
    invocation = commands::selected_invocation(text, command_catalog, slash_selection);
  }
  if (!invocation) co_return false;
  // Set just before the run, which takes the text and clears the field. For a menu pick this is
  // what the user typed, not the name of the picked row.
  slash.typed = text;
  auto running = run_slash_command_invocation(std::move(*invocation));
  co_await std::move(running);
  co_return true;
}

// Runs text handed in by a caller instead of the composer's. It does not look at attachments or
// fall back to the menu selection, so text that matches no command gives false.
kelvo_base::Task<bool> Session::run_slash_command(std::string text) {
  std::optional<commands::SlashCommandInvocation> invocation = commands::command_invocation(text, command_catalog);
  if (!invocation) co_return false;
  slash.typed = std::move(text);
  auto running = run_slash_command_invocation(std::move(*invocation));
  co_await std::move(running);
  co_return true;
}

kelvo_base::Task<void> Session::run_slash_command_invocation(commands::SlashCommandInvocation invocation) {
  // A caller that recorded no typed text gets it rebuilt from the name and arguments. The field is
  // cleared right after, so a later invocation cannot restore this one's text.
  const std::string typed =
      slash.typed.value_or("/" + invocation.name + commands::slash_command_suffix(invocation.args));
  slash.typed.reset();
  slash.restore_typed = false;
  // The composer is emptied before the command runs, not after. A command may fill it, as /goal
  // edit does, and the user may type while a request is awaited; clearing it later would wipe
  // either one.
  composer = composer::composer_textarea(theme);
  slash_selection = 0;

  const std::string& name = invocation.name;
  // The arguments are copied, so the branches can move them away while `invocation` stays whole
  // for the custom path at the end of the chain.
  std::string args = invocation.args;
  Outcome outcome = Outcome::Done;
  if (agent_backend == AgentBackendChoice::ClaudeCode) {
    // Claude Code's own menus take these names before any other handling.
    if (std::optional<claude_menu::BackendTerminalCommand> command = claude_menu::native_command(name)) {
      // This path returns early and so skips the restore step at the end of the function.
      claude_menu::open(*this, *command, std::move(args));
      co_return;
    }
  }
  const bool pi = agent_backend == AgentBackendChoice::Pi;

  if (name == "help") {
    timeline.push_system(commands::help_text(command_catalog, agent_backend == AgentBackendChoice::ClaudeCode));
    push_event("slash command: /help");
  } else if (name == "clear") {
    // The timeline is replaced only in the UI; no request is sent, so the thread itself keeps its
    // history.
    timeline = make_timeline(timeline_settings, *clock);
    timeline.set_settings(timeline_settings.message_folding);
    timeline.push_system("Conversation display cleared.");
    push_event("slash command: /clear");
  } else if (name == "copy") {
    begin_source_copy();
  } else if (name == "roadmap") {
    run_roadmap_slash_command(args);
  } else if (name == "compact") {
    auto running = slash::run_compact(*this, std::move(args));
    outcome = co_await std::move(running);
  } else if (name == "retry") {
    auto running = slash::run_retry(*this, std::move(args));
    outcome = co_await std::move(running);
  } else if (name == "fork") {
    auto running = slash::run_fork(*this, std::move(args));
    outcome = co_await std::move(running);
  } else if (name == "goal") {
    auto running = slash::run_goal(*this, std::move(args));
    outcome = co_await std::move(running);
  } else if (name == "review") {
    auto running = slash::run_review(*this, std::move(args));
    outcome = co_await std::move(running);
  } else if (name == "model") {
    auto running = slash::run_model(*this, std::move(args));
    outcome = co_await std::move(running);
  } else if (name == "backend") {
    auto running = slash::run_backend(*this, std::move(args));
    outcome = co_await std::move(running);
  } else if (name == "agents") {
    auto running = slash::run_agents(*this, std::move(args));
    outcome = co_await std::move(running);
  } else if (name == "tasks") {
    auto running = slash::run_tasks(*this, std::move(args));
    outcome = co_await std::move(running);
  } else if (name == "knowledge") {
    auto running = slash::run_knowledge(*this, std::move(args));
    outcome = co_await std::move(running);
  } else if (name == "voice") {
    run_voice_command(args);
  } else if (name == "ps") {
    auto running = slash::run_ps(*this, std::move(args));
    outcome = co_await std::move(running);
  } else if (name == "chrome") {
    auto running = slash::run_chrome(*this, std::move(args));
    co_await std::move(running);
  } else if (name == "remote") {
    auto running = slash::run_remote(*this, std::move(args));
    co_await std::move(running);
  } else if (name == "pagewick") {
    auto running = slash::run_pagewick(*this, std::move(args));
    co_await std::move(running);
  } else if (name == "workflows") {
    auto running = workflows::run_workflows_slash_command(*this, std::move(args));
    co_await std::move(running);
  } else if (name == "agent-swarm" || name == "swarm" || name == "ultra") {
    auto running = slash::run_swarm(*this, name, std::move(args));
    // Tested after the built-in names, so a Pi command that shares one of them does not get here.
    outcome = co_await std::move(running);
  } else if (pi && commands::is_pi_command_name(name)) {
    auto running = slash::run_pi_command(*this, name, std::move(args));
    outcome = co_await std::move(running);
  } else {
    // `name` refers into the invocation moved here, so it must not be read after this call.
    auto running = run_custom_slash_command(std::move(invocation));
    co_await std::move(running);
  }

  // Text goes back for refused arguments or when a command raised the flag itself, as a failed
  // expansion does. It goes only into an empty composer, so anything typed or filled in meanwhile
  // is kept.
  if ((outcome == Outcome::Usage || slash.restore_typed) && composer::composer_text(composer).empty()) {
    // Nothing is lost: the user edits the refused text instead of retyping it.
    composer.insert_text(typed);
  }
  slash.restore_typed = false;
}

kelvo_base::Task<void> Session::run_custom_slash_command(commands::SlashCommandInvocation invocation) {
  const std::string suffix = commands::slash_command_suffix(invocation.args);
  const std::string display = "/" + invocation.name + suffix;
  if (agent_backend == AgentBackendChoice::Pi) {
    // Name and source must both match: under Pi, the catalogue can also hold commands from other
    // sources, and those still go through the server's expansion.
    const bool pi_command = std::any_of(command_catalog.begin(), command_catalog.end(), [&](const auto& command) {
      return command.name == invocation.name && is_pi_source(command.source);
    });
    if (pi_command) {
      PendingPrompt prompt;
      prompt.display = display;
      // The command line itself is the prompt text here, so no "commands/expand" request is made
      // for it.
      prompt.text = display;
      prompt.typed = display;
      prompt.id = next_prompt_id();
      start_prepared_prompt(std::move(prompt));
      co_return;
    }
  }
  kelvo_protocol::CommandsExpandParams params{invocation.name, invocation.args, std::nullopt};
  kelvo_protocol::CommandsExpandResult expanded;
  try {
    auto expanding = slash::call<kelvo_protocol::CommandsExpandResult>(client, "commands/expand",
                                                                      kelvo_base::to_json(params));
    expanded = co_await std::move(expanding);
  } catch (const std::exception& error) {
    record_error("commands/expand failed for /" + invocation.name + ": " + error.what());
    // The flag is read by run_slash_command_invocation once this coroutine ends; the typed text is
    // held there, not here.
    slash.restore_typed = true;
    co_return;
  }
  PendingPrompt prompt;
  prompt.display = display;
  // The model gets the expanded message, while `display` and `typed` keep the short command line
  // the user entered.
  prompt.text = std::move(expanded.message);
  prompt.typed = display;
  prompt.id = next_prompt_id();
  // Looked up after the await, so it reflects the moment the expansion arrived. A turn that began
  // meanwhile is steered, and one that ended meanwhile leads to a new start.
  if (active_turn_id) {
    steer_prepared_prompt(std::move(prompt));
  } else {
    start_prepared_prompt(std::move(prompt));
  }
  push_event("slash command: /" + invocation.name + suffix);
}

}  // namespace kelvo_tui::app
