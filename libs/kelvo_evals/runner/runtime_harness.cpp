/*
 * Runs a fixture against an offline runtime and turns what happened into a verdict. A runtime is
 * assembled with a fake inference engine and the real built-in tools, bound to the given
 * workspace. The collector then reads the event stream until the wanted turn ends, the limit
 * passes or the stream closes, filling the caller's CollectedTurn on the way. The verdict function
 * maps that ending to an outcome, a failure class and a message. Two helpers derive the time
 * limits from the fixture's timeout.
 */
#include "kelvo_evals/runner/runtime_harness.hpp"

#include <limits>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/inference_events.hpp"
#include "kelvo_api/command_shell.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_context/entrypoint.hpp"
#include "kelvo_context/retrieval_router.hpp"
#include "kelvo_core/fake_provider.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_ext_task_ledger/kelvo_ext_task_ledger.hpp"
#include "kelvo_ext_verification/kelvo_ext_verification.hpp"
#include "kelvo_tools/tool_set.hpp"

namespace kelvo_evals::runner::runtime_harness {

namespace fs = std::filesystem;
using kelvo_api::events::EventKind;
using kelvo_api::events::get_if;
using trace::EvalFailureClass;
using trace::EvalOutcome;

std::shared_ptr<kelvo_core::runtime::Runtime> build_fake_runtime(const fixture::EvalFixture& fixture,
                                                                 const fs::path& workspace,
                                                                 const FakeRuntimeSettings& settings) {
  kelvo_api::extension::ExtensionRegistryBuilder builder;
  builder.inference_engine(std::make_shared<kelvo_core::fake_provider::FakeInferenceEngine>());
  auto tools = kelvo_tools::BuiltinCodingToolsContributor::new_with_path_scope_and_shell(
      workspace, kelvo_tools::ToolPathScope::Workspace, kelvo_api::command_shell::default_command_shell());
  builder.tool_contributor(std::move(tools));
  builder.tool_contributor(std::make_shared<kelvo_ext_task_ledger::TaskLedgerToolContributor>());
  builder.tool_contributor(std::make_shared<kelvo_ext_verification::VerificationToolContributor>());
  // The tag "router:off" drops the retrieval router only; the entrypoint planner is registered
  // either way.
  if (!fixture.has_tag("router:off")) builder.context_planner(std::make_shared<kelvo_context::RetrievalRouterPlanner>());
  builder.context_planner(std::make_shared<kelvo_context::EntrypointContextPlanner>(workspace));
  // Building consumes the builder, so every contributor has to be registered before this point.
  std::shared_ptr<const kelvo_api::extension::ExtensionRegistry> registry = std::move(builder).build();

  kelvo_core::runtime::RuntimeConfig config;
  config.provider = settings.provider;
  config.model = settings.model;
  config.workspace = workspace;
  config.runtime_profile = settings.runtime_profile;
  // Starts from the default speed policy and changes only the switch, so its other settings keep
  // their defaults.
  config.speed_policy = kelvo_core::runtime::RuntimeSpeedPolicyConfig{};
  config.speed_policy.enabled = settings.speed_policy_enabled;
  config.eval_deadline_seconds = settings.deadline_seconds;
  // Nobody is there to approve a tool call, and a scripted run must not
  // reach the network.
  config.policy_mode = kelvo_api::policy_mode::PolicyMode::Bypass;
  config.hosted_web_search = kelvo_api::inference_request::HostedWebSearchMode::Disabled;
  return kelvo_core::runtime::Runtime::create(std::move(registry), std::move(config));
}

std::optional<std::uint64_t> turn_deadline_seconds(const fixture::EvalFixture& fixture) {
  if (!fixture.timeout_ms) return std::nullopt;
  const std::uint64_t ms = *fixture.timeout_ms;
  // Rounds up, so the deadline is never shorter than the timeout: 1500 ms gives 2 s and 2000 ms
  // gives 2 s. Adding the remainder separately avoids the overflow that ms + 999 could cause near
  // the top of the range.
  const std::uint64_t seconds = ms / 1000 + (ms % 1000 != 0 ? 1 : 0);
  // A timeout of 0 ms would give 0 seconds; the result is at least 1.
  return seconds == 0 ? 1 : seconds;
}

// Without a timeout the limit is 30000 ms, although turn_deadline_seconds then sets no deadline at
// all.
std::uint64_t collection_limit_ms(const fixture::EvalFixture& fixture) { return fixture.timeout_ms.value_or(30000); }

// This is a coroutine: events and into are held by reference and must outlive the task, while the
// ids are taken by value and live in its frame. Whatever was collected stays in into however the
// turn ends, including on a timeout.
kelvo_base::Task<CollectResult> collect_turn_events(kelvo_api::events::EventReceiver& events, std::string thread_id,
                                                    std::string turn_id, CollectedTurn& into,
                                                    std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  // A limit too far away to add to the clock is no limit.
  const bool bounded = limit < std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  // The deadline is fixed once for the whole turn, so a steady flow of events cannot push it back.
  const Clock::time_point deadline = bounded ? now + limit : Clock::time_point::max();
  // The final answer is the turn's last agent message: each model request
  // (after a tool call, or a verification gate's second try) starts a new
  // one. The whole text stays in the collected events.
  bool new_message = true;
  for (;;) {
    std::optional<kelvo_api::events::EventRecvResult> got;
    if (bounded) {
      auto next = events.recv_until(deadline);
      got = co_await std::move(next);
      if (!got) co_return CollectResult{CollectEnd::TimedOut, {}};
    } else {
      auto next = events.recv();
      got = co_await std::move(next);
    }
    if (got->is_closed()) co_return CollectResult{CollectEnd::Closed, "event stream closed before the turn ended"};
    if (!got->has_value()) continue;  // lagged: the skipped envelopes are lost
    kelvo_api::events::EventEnvelope envelope = std::move(*got).value();
    // The stream may carry other threads and turns; their events neither enter the result nor end
    // the loop.
    if (envelope.thread_id != thread_id || envelope.turn_id != turn_id) continue;
    if (get_if<EventKind::InferenceStarted>(envelope.event) != nullptr) new_message = true;
    if (const auto* received = get_if<EventKind::InferenceEventReceived>(envelope.event)) {
      if (const auto* delta = std::get_if<kelvo_api::inference_events::MessageDelta>(&received->event)) {
        // The old text is cleared at the first delta and not when the request starts, so a request
        // that sends no text keeps the previous answer. The deltas "Wait", then a new request with
        // "Do" and "ne", leave "Done".
        if (new_message) into.final_answer.clear();
        new_message = false;
        into.final_answer += delta->text;
      }
    }
    // The kind and the error text are read before the event is moved into the list; afterwards the
    // envelope no longer holds them reliably.
    const EventKind kind = envelope.event.variant();
    std::string failure;
    if (const auto* failed = get_if<EventKind::TurnFailed>(envelope.event)) failure = failed->error;
    into.events.push_back(std::move(envelope.event));
    // The closing event has already been stored, so the metrics and counts taken from the list see
    // it too.
    if (kind == EventKind::TurnCompleted) co_return CollectResult{CollectEnd::Completed, {}};
    if (kind == EventKind::TurnFailed) co_return CollectResult{CollectEnd::Failed, std::move(failure)};
  }
}

RunVerdict verdict_for(const CollectResult& result, std::uint64_t limit_ms) {
  switch (result.end) {
    case CollectEnd::Completed:
      return {};
    case CollectEnd::Failed: {
      // A failed turn is put down to the verifier only if its error contains this phrase, so the
      // wording must stay in step with the error text the runtime reports.
      const bool gaps = result.message.find("verification gaps remain") != std::string::npos;
      return {EvalOutcome::Fail, gaps ? EvalFailureClass::Verifier : EvalFailureClass::Runtime, result.message};
    }
    // The message is built from limit_ms, which should be the limit the collector was given; 30000
    // reads "fixture timed out after 30000ms".
    case CollectEnd::TimedOut:
      return {EvalOutcome::Timeout, EvalFailureClass::Runtime,
              "fixture timed out after " + std::to_string(limit_ms) + "ms"};
    case CollectEnd::Closed:
      return {EvalOutcome::HarnessError, EvalFailureClass::Runtime, result.message};
  }
  return {};
}

}  // namespace kelvo_evals::runner::runtime_harness
