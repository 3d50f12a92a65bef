// The thread's policy mode as the UI switches it, and the answer to a
// plan-mode exit request.
#include "kelvo_tui/app/pickers/types.hpp"
#include "kelvo_tui/app/requests.hpp"
#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui::app {

namespace {

using kelvo_api::policy_mode::PolicyMode;

// The order in which the mode switcher steps, back at Default after four steps. The return after
// the switch serves a value that is none of the enumerators.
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

// Finishes once the request is on its way, without waiting for the answer: policy_mode still holds
// the old mode when the caller goes on.
kelvo_base::Task<void> Session::set_policy_mode(PolicyMode mode, std::string reason) {
  kelvo_protocol::ThreadSetModeParams params{thread_id, mode, std::move(reason)};
  // Shown as changed once the server took it; a later cycle goes on from
  // the mode asked for meanwhile.
  policy_mode_requested = mode;
  send_in_background("thread/set_mode", make_request("thread/set_mode", kelvo_base::to_json(params)),
                     [](Session& app, Answer answer) -> kelvo_base::Task<void> {
                       // Runs before the answer is decoded, so a failed change also forgets the
                       // requested mode. While another change is pending the requested mode stays,
                       // since it belongs to that later one.
                       if (!app.background_request_pending("thread/set_mode")) app.policy_mode_requested.reset();
                       try {
                         // The mode is taken from the answer, not from what was asked for. If
                         // decoding throws, policy_mode keeps its value.
                         app.policy_mode =
                             decode_response<kelvo_protocol::ThreadSetModeResult>(answer.take()).mode;
                       } catch (const std::exception& error) {
                         app.record_error(std::string("thread/set_mode failed: ") + error.what());
                         co_return;
                       }
                       app.timeline.push_system("Permissions set to " +
                                                std::string(pickers::policy_mode_label(app.policy_mode)) + ".");
                       app.push_event("policy mode selected: " + std::string(kelvo_base::enum_name(app.policy_mode)));
                       app.refresh_plan_mode_row();
                     });
  co_return;
}

kelvo_base::Task<void> Session::cycle_policy_mode() {
  // Steps on from the requested mode if there is one. With Default in force and AcceptAll asked
  // for but unanswered, the next step asks for Plan instead of AcceptAll again.
  auto setting = set_policy_mode(next_mode(policy_mode_requested.value_or(policy_mode)), "tui mode switcher");
  co_await std::move(setting);
}

kelvo_base::Task<void> Session::resolve_pending_plan_exit(bool approved) {
  if (!plan_exit) co_return;
  // Copied, because plan_exit may hold another request by the time the answer arrives.
  const std::string request_id = plan_exit->request_id;
  // Answered already: the request stays shown until that answer is in.
  const std::string key = "thread/exit_plan " + request_id;
  // The key holds the request id, so an unanswered reply to one request does not block the reply
  // to another.
  if (background_request_pending(key)) co_return;
  kelvo_protocol::ThreadExitPlanParams params{request_id, approved};
  send_in_background(
      key, make_request("thread/exit_plan", kelvo_base::to_json(params)),
      [request_id, approved](Session& app, Answer answer) -> kelvo_base::Task<void> {
        try {
          // On failure the handler returns before plan_exit is cleared, so the request stays open
          // for another answer.
          app.policy_mode = decode_response<kelvo_protocol::ThreadExitPlanResult>(answer.take()).mode;
        } catch (const std::exception& error) {
          app.record_error(std::string("thread/exit_plan failed: ") + error.what());
          co_return;
        }
        // Another request may be shown by now; this one alone goes.
        if (app.plan_exit && app.plan_exit->request_id == request_id) app.plan_exit.reset();
        app.sync_active_turn_wait(app.clock->now());
        app.timeline.push_system(std::string(approved ? "approved" : "rejected") + " plan exit request " +
                                 short_id(request_id) + ".");
      });
}

}  // namespace kelvo_tui::app
