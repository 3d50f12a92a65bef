// The agent backend the UI runs against, the ones it offers, and the switch
// request: the UI never changes backend in place, it records the restart and
// ends its loop for the program around it to start again.
#include <algorithm>

#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui::app {

std::string agent_backend_menu_label(AgentBackendChoice choice, bool active) {
  std::string label;
  switch (choice) {
    case AgentBackendChoice::BuiltIn: label = "Kelvo - native runtime with your configured providers"; break;
    case AgentBackendChoice::Codex: label = "Codex - ChatGPT subscription via the Codex CLI"; break;
    case AgentBackendChoice::Antigravity: label = "Antigravity - Google subscription via the agy CLI"; break;
    case AgentBackendChoice::ClaudeCode: label = "Claude Code - interactive Claude Code CLI"; break;
    case AgentBackendChoice::Pi: label = "Pi - coding agent using the Pi CLI (Bypass mode)"; break;
  }
  if (active) label += " (active)";
  return label;
}

Session& Session::with_agent_backend(AgentBackendChoice choice) {
  agent_backend = choice;
  return with_available_agent_backends(agent_backend_choices);
}

Session& Session::with_available_agent_backends(std::vector<AgentBackendChoice> choices) {
  if (std::find(choices.begin(), choices.end(), agent_backend) == choices.end()) choices.push_back(agent_backend);
  std::stable_sort(choices.begin(), choices.end());
  choices.erase(std::unique(choices.begin(), choices.end()), choices.end());
  agent_backend_choices = std::move(choices);
  return *this;
}

void Session::request_agent_backend_switch_with_model(AgentBackendChoice choice,
                                                     std::optional<kelvo_api::model_ref::ModelRef> model) {
  const std::string id(agent_backend_id(choice));
  if (choice == agent_backend && !model) {
    provider_menu_open = false;
    push_event("already using the " + id + " backend");
    return;
  }
  // A tab restarting the whole program would take every other tab with it.
  if (features.backend_picker_of_its_own) {
    record_error("switch backends from the desktop's backend picker");
    return;
  }
  // The member runs on the team's backend; its view restarts nothing.
  if (team_member_view) {
    record_error("a team member's view cannot switch backends");
    return;
  }
  if (std::find(agent_backend_choices.begin(), agent_backend_choices.end(), choice) == agent_backend_choices.end()) {
    record_error("the " + id + " backend is not built into this Kelvo distribution");
    return;
  }
  if (active_turn_id) {
    record_error("finish or interrupt the running turn before switching agent backends");
    return;
  }
  provider_menu_open = false;
  std::string line = "restarting with the " + id + " backend";
  if (model) line += " (" + model->to_string() + ")";
  requested_backend_switch = RequestedBackendSwitch{choice, std::move(model)};
  push_event(std::move(line));
}

}  // namespace kelvo_tui::app
