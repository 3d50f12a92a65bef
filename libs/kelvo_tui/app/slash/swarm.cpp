// /agent-swarm (and its alias /swarm) and /ultra: a mode word switches the
// thread's delegation mode through the server; any other text is one task
// sent with the mode's delegation instructions in front, the mode unchanged.
#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/slash/commands.hpp"
#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui::app::slash {

namespace {

// "{{item}}" is literal: the model is shown the placeholder agent_swarm takes.
constexpr std::string_view kAgentSwarmTaskInstructions =
    "Agent-swarm mode is active. The user requests proactive delegation for this task. Identify independent work "
    "early. When parallelism will materially help, dispatch bounded assignments with spawn_agent before doing that "
    "work yourself. Give each worker an outcome, non-overlapping scope, and verification criteria. Keep the critical "
    "path moving locally; share discoveries that change another worker's task via send_message, and reuse an idle "
    "worker via followup_task. Wait only when blocked on results. Inspect the evidence, resolve conflicting findings, "
    "and verify the integrated result before reporting completion. Do simple or tightly coupled work directly; do not "
    "spawn just to fill slots. When the task splits into several similarly-shaped subtasks over different inputs, "
    "call the agent_swarm tool exactly once with a prompt_template containing {{item}} and an items array (or "
    "resume_agent_ids), and make it the only tool call in that response. agent_swarm dispatches configured roles "
    "only: its subagent_type must exactly match a role advertised in the tool schema, and lane names such as scout "
    "are not role IDs. Do not rely on a lane to add missing tools; for generic repository work use spawn_agent when "
    "available.";

constexpr std::string_view kUltraTaskInstructions =
    "Ultra mode is active for this task. Prefer proactive, bounded multi-agent delegation via spawn_agent (and "
    "agent_swarm when many similar items apply) whenever parallel work would materially improve speed or quality. "
    "Keep the lead focused on orchestration, synthesis, and decisions the workers cannot make alone.";

}  // namespace

// Only the exact command "ultra" picks the ultra mode; any other name is handled as agent-swarm.
// The strings are taken by value so that they live in the coroutine frame across the await; app is
// a reference and must outlive the task.
kelvo_base::Task<Outcome> run_swarm(Session& app, std::string command, std::string args) {
  const bool ultra = command == "ultra";
  // /swarm is /agent-swarm in every message.
  const std::string shown = ultra ? "/ultra" : "/agent-swarm";
  // The task keeps its case for the model, while the lowered copy serves the comparison with the
  // mode words. The whole text must match: "ON" switches the mode, "on the parser side" is a task.
  const std::string task(kelvo_base::trim(args));
  const std::string word = kelvo_base::to_ascii_lower(task);
  const bool on = ultra ? app.ultra_mode : app.agent_swarm_mode;

  if (word.empty() || word == "on" || word == "off") {
    // Without a word the command toggles: with the mode on, a bare "/ultra" asks for off. "on" and
    // "off" ask for that state whatever the present one is.
    const bool wanted = word.empty() ? !on : word == "on";
    auto setting = ultra ? app.set_ultra_mode(wanted) : app.set_swarm_mode(wanted);
    co_await std::move(setting);
    co_return Outcome::Done;
  }
  // Answered from the session's own flag, without a request to the server.
  if (word == "status") {
    app.timeline.push_system(std::string(ultra ? "Ultra mode is " : "Agent-swarm mode is ") + (on ? "on" : "off") +
                             ".");
    app.push_event("slash command: " + shown + " status");
    co_return Outcome::Done;
  }

  // One task, three texts: "/swarm fix tests" is displayed as "/agent-swarm fix tests", sent as
  // the instructions, a blank line and "fix tests", and kept in typed as "/swarm fix tests", under
  // the name the user entered.
  PendingPrompt prompt;
  prompt.display = shown + " " + task;
  prompt.text = std::string(ultra ? kUltraTaskInstructions : kAgentSwarmTaskInstructions) + "\n\n" + task;
  prompt.typed = "/" + command + " " + task;
  prompt.id = next_prompt_id();
  // While a turn is active the task steers it; otherwise it starts as a prompt of its own.
  if (app.active_turn_id) {
    app.steer_prepared_prompt(std::move(prompt));
  } else {
    app.start_prepared_prompt(std::move(prompt));
  }
  app.push_event("slash command: " + shown + " (task)");
  co_return Outcome::Done;
}

}  // namespace kelvo_tui::app::slash
