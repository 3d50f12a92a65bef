// The agent-swarm and ultra modes of the open thread, the plan row of the
// provider popup's main menu, and the desktop panels of the popup and of a
// pending plan exit. Modes change only to what the server answers.
#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/palette/sources.hpp"
#include "kelvo_tui/app/pickers/menu_items.hpp"
#include "kelvo_tui/app/requests.hpp"
#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui::app {

namespace {

std::string_view on_off(bool on) { return on ? "on" : "off"; }

// {"enabled", "trigger": "manual", "threadId"} to `method`; the answer's
// "enabled". Throws kelvo_base::Error with the decode_response text.
kelvo_base::Task<bool> send_mode(kelvo_app_client::AppClient& client, std::string method, bool enabled,
                                 std::string thread) {
  // The coroutine owns method and thread by value, so both outlive any suspension; client is held
  // by reference across the await and must stay alive until the task ends.
  kelvo_base::JsonObject params;
  params.insert_or_assign("enabled", kelvo_base::Json(enabled));
  params.insert_or_assign("trigger", kelvo_base::Json("manual"));
  params.insert_or_assign("threadId", kelvo_base::Json(std::move(thread)));
  auto sending = client.send_request(make_request(std::move(method), kelvo_base::Json(std::move(params))));
  kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
  const kelvo_base::Json answer = take_result(std::move(response));
  const kelvo_base::Json* value = answer.find("enabled");
  // A missing field and a value that is not a boolean both end as nullopt here, so both throw the
  // same error below.
  const std::optional<bool> on = value != nullptr ? value->as_bool() : std::nullopt;
  if (!on) throw kelvo_base::Error("missing field `enabled`");
  co_return *on;
}

}  // namespace

// Asks the server only when the wanted state differs from the local flag, then stores the answer
// rather than the request. If on is requested and the server answers false, the flag stays false,
// the timeline says the mode is off and the event reads "/agent-swarm off".
kelvo_base::Task<void> Session::set_swarm_mode(bool enabled) {
  if (enabled == agent_swarm_mode) {
    timeline.push_system("Agent-swarm mode is already " + std::string(on_off(enabled)) + ".");
    co_return;
  }
  try {
    auto sending = send_mode(*client, "thread/set_agent_swarm_mode", enabled, thread_id);
    // The flag is assigned only once the answer has been read. Any throw from send_mode skips the
    // assignment, so a failed request leaves the old state in place.
    agent_swarm_mode = co_await std::move(sending);
  } catch (const std::exception& error) {
    record_error(std::string("thread/set_agent_swarm_mode failed: ") + error.what());
    co_return;
  }
  if (agent_swarm_mode) {
    timeline.push_system(
        "Agent-swarm mode on. Turns now nudge the model to use the agent_swarm tool; use /agent-swarm off to "
        "disable.");
    // Under a mode that asks for every approval each child of the swarm
    // would wait for the user: offer to switch first.
    using kelvo_api::policy_mode::PolicyMode;
    // A dialog already open is never replaced, so in that case the offer is simply not made.
    if (!confirm_dialog && (policy_mode == PolicyMode::Default || policy_mode == PolicyMode::Plan)) {
      ConfirmDialogState dialog = ConfirmDialogState::confirmation(ConfirmDialogState::Kind::AgentSwarmPolicy);
      dialog.current_mode = policy_mode;
      dialog.target_mode = PolicyMode::AcceptAll;
      // This only offers the switch: policy_mode itself is not touched here, whatever the user
      // answers later.
      confirm_dialog = std::move(dialog);
    }
  } else {
    timeline.push_system("Agent-swarm mode off.");
  }
  push_event("slash command: /agent-swarm " + std::string(on_off(agent_swarm_mode)));
}

// The same path as set_swarm_mode: no request when nothing would change, the server's answer as
// the new state, and an unchanged flag on failure. It makes no offer to switch the policy mode.
kelvo_base::Task<void> Session::set_ultra_mode(bool enabled) {
  if (enabled == ultra_mode) {
    timeline.push_system("Ultra mode is already " + std::string(on_off(enabled)) + ".");
    co_return;
  }
  try {
    auto sending = send_mode(*client, "thread/set_ultra_mode", enabled, thread_id);
    ultra_mode = co_await std::move(sending);
  } catch (const std::exception& error) {
    record_error(std::string("thread/set_ultra_mode failed: ") + error.what());
    co_return;
  }
  timeline.push_system(ultra_mode ? "Ultra mode on. Turns now use proactive multi-agent delegation for the active "
                                    "model; use /ultra off to disable."
                                  : "Ultra mode off.");
  push_event("slash command: /ultra " + std::string(on_off(ultra_mode)));
}

// The row holds its own copy of the on/off state, so it goes stale when policy_mode changes while
// the main menu is up. The first plan row found is updated in place; other menu pages are left
// alone.
void Session::refresh_plan_mode_row() {
  if (provider_menu != pickers::ProviderMenu::Main) return;
  for (auto& row : provider_menu_items) {
    if (auto* plan = std::get_if<pickers::menu_item::PlanMode>(&row)) {
      plan->on = policy_mode == kelvo_api::policy_mode::PolicyMode::Plan;
      return;
    }
  }
}

std::optional<NativePanel> Session::plan_exit_native_panel() const {
  if (!plan_exit) return std::nullopt;
  NativePanel panel;
  panel.title = "Exit plan mode";
  // A plan exit without a summary still gets a panel, with an empty body.
  panel.body = plan_exit->plan_summary.value_or("");
  panel.request_id = plan_exit->request_id;
  panel.keys = {{"y", "Approve"}, {"n", "Decline"}};
  return panel;
}

std::optional<NativePanel> Session::provider_popup_native_panel() const {
  if (!provider_menu_open) return std::nullopt;
  NativePanel panel;
  panel.title = std::string(kelvo_base::trim(provider_popup_title()));
  for (const auto& row : filtered_provider_menu_items()) {
    // Headings stay in the list but are marked as not selectable, so positions in options match
    // those of the filtered rows.
    panel.options.push_back({palette::display_text(pickers::label(row)), !pickers::is_heading(row)});
  }
  // With no selection the panel reports row 0, even when the filter leaves no rows.
  panel.selected = provider_list_state.selected.value_or(0);
  if (provider_menu == pickers::ProviderMenu::ApiKey) {
    // The key itself never leaves the UI.
    std::string dots;
    // Steps by code point, not by byte, so the dots match the characters typed: "aé" is three
    // bytes, read at positions 0 and 1, and gives two dots.
    for (std::size_t pos = 0; pos < provider_query.size(); pos += kelvo_base::decode_utf8(provider_query, pos).length) {
      dots += "\u2022";
    }
    panel.input = std::make_pair(std::string("API key"), std::move(dots));
  } else if (provider_menu == pickers::ProviderMenu::ContextWindow) {
    // This page keeps its typed text in context_settings; the remaining pages use provider_query
    // as their filter.
    panel.input = std::make_pair(std::string("Context window"), context_settings.input);
  } else {
    panel.input = std::make_pair(std::string("Filter settings"), provider_query);
  }
  return panel;
}

ContextWindowCounter Session::context_counter() const {
  // An unknown context window is passed on as 0, the value handle_mouse excludes before it does a
  // hit test.
  return ContextWindowCounter{context_tokens, model_context_window.value_or(0), context_hovered};
}

}  // namespace kelvo_tui::app
