// The thread's policy mode as the UI switches it, and the answer to a
// plan-mode exit request.
#include "kelvo_tui/app/pickers/types.hpp"
#include "kelvo_tui/app/requests.hpp"
#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui::app {

namespace {

using kelvo_api::policy_mode::PolicyMode;

PolicyMode next_mode(PolicyMode mode) {
  switch (mode) {
    case PolicyMode::Default: return PolicyMode::AcceptAll;
    case PolicyMode::AcceptAll: return PolicyMode::Plan;
    case PolicyMode::Plan: return PolicyMode::Bypass;
    case PolicyMode::Bypass: return PolicyMode::Default;
  }
  return PolicyMode::Default;
}

}  // namespace

kelvo_base::Task<void> TuiApp::set_policy_mode(PolicyMode mode, std::string reason) {
  kelvo_protocol::ThreadSetModeParams params{thread_id, mode, std::move(reason)};
  try {
    auto sending = client->send_request(make_request("thread/set_mode", kelvo_base::to_json(params)));
    kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
    policy_mode = decode_response<kelvo_protocol::ThreadSetModeResult>(std::move(response)).mode;
  } catch (const std::exception& error) {
    record_error(std::string("thread/set_mode failed: ") + error.what());
    co_return;
  }
  timeline.push_system("Permissions set to " + std::string(pickers::policy_mode_label(policy_mode)) + ".");
  push_event("policy mode selected: " + std::string(kelvo_base::enum_name(policy_mode)));
}

kelvo_base::Task<void> TuiApp::cycle_policy_mode() {
  auto setting = set_policy_mode(next_mode(policy_mode), "tui mode switcher");
  co_await std::move(setting);
  refresh_plan_mode_row();
}

kelvo_base::Task<void> TuiApp::resolve_pending_plan_exit(bool approved) {
  if (!plan_exit) co_return;
  const std::string request_id = plan_exit->request_id;
  kelvo_protocol::ThreadExitPlanParams params{request_id, approved};
  try {
    auto sending = client->send_request(make_request("thread/exit_plan", kelvo_base::to_json(params)));
    kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
    policy_mode = decode_response<kelvo_protocol::ThreadExitPlanResult>(std::move(response)).mode;
  } catch (const std::exception& error) {
    record_error(std::string("thread/exit_plan failed: ") + error.what());
    co_return;
  }
  plan_exit.reset();
  sync_active_turn_wait(clock->now());
  timeline.push_system(std::string(approved ? "approved" : "rejected") + " plan exit request " + short_id(request_id) +
                       ".");
}

}  // namespace kelvo_tui::app
