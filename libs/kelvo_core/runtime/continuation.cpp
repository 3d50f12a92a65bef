/*
 * Reduces tool results and round counters to the few facts that steer whether and how a turn goes
 * on. A checklist report becomes a bounded text of open lines plus a mark of the most items ever
 * completed, and the prompt text is built around those open lines. Separately, the flags and
 * counters of the speed state select a phase, the phase selects a configured reasoning effort, and
 * the catalog says whether the model can take it.
 */
#include "kelvo_core/runtime/continuation.hpp"

#include <algorithm>
#include <limits>

#include "kelvo_api/catalog.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_core::runtime {

namespace {

using kelvo_api::inference_request::SpeedPolicyPhase;

constexpr std::size_t kPendingBudget = 1500;

}  // namespace

// Failed results, nameless ones and those of other tools leave the last checklist standing. An
// accepted report replaces it whole: one without open lines clears pending_items.
void TodoContinuation::record_tool_result(const kelvo_api::transcript::ToolResultRecord& result) {
  static constexpr std::string_view kPlan = "update_plan";
  static constexpr std::string_view kLedger = "task_ledger.update";
  if (result.is_error || !result.name) return;
  std::string_view tool;
  if (*result.name == kPlan) {
    tool = kPlan;
  } else if (*result.name == kLedger) {
    tool = kLedger;
  } else {
    return;
  }
  std::uint64_t count = 0;
  std::string pending;
  std::size_t budget = kPendingBudget;
  for (std::string_view line : kelvo_base::split_lines(result.result)) {
    line = kelvo_base::trim_start(line);
    if (line.starts_with("- completed: ")) {
      ++count;
      continue;
    }
    // The zero test has to come first, since `budget - 1` below is unsigned and would wrap. With
    // 10 characters left, a line of 20 is cut to 9 and its newline uses up the rest. Later open
    // lines are then dropped, while completed ones are still counted above.
    if (budget == 0 || !(line.starts_with("- pending: ") || line.starts_with("- in_progress: "))) continue;
    const std::string_view taken = kelvo_base::truncate_chars(line, budget - 1);
    pending.append(taken);
    pending.push_back('\n');
    budget -= kelvo_base::char_count(taken) + 1;
  }
  // A high-water mark: going from 2 to 3 completed items resets the prompt count, but falling to 1
  // and climbing back to 3 does not.
  if (count > completed_count) {
    completed_count = count;
    prompts_without_progress = 0;
  }
  // The view points at one of the static names, not into `result`, so it stays valid after the
  // record is gone.
  source_tool = tool;
  if (pending.empty()) {
    pending_items.reset();
  } else {
    pending_items = std::move(pending);
  }
}

std::string checklist_prompt(std::string_view source_tool, std::string_view pending_items) {
  std::string text =
      "Unfinished todos: the latest checklist still has pending or in-progress work. Continue with the next "
      "authorized, in-scope action instead of just reporting it as a next step. Use `";
  text += source_tool;
  text +=
      "` to keep the checklist accurate and only mark work complete once verified. If no meaningful progress is "
      "possible without user input or an external change, explain the blocker rather than claiming "
      "completion.\n\nRemaining todos:\n";
  text += pending_items;
  return text;
}

SpeedPolicyPhase SpeedPolicyState::phase() const noexcept {
  // Order is precedence: recovery outranks verification, and both outrank whatever the round
  // counters say.
  if (recovering) return SpeedPolicyPhase::Recovery;
  if (verifying) return SpeedPolicyPhase::Verification;
  if (answer_rounds == 0 && tool_rounds == 0) return SpeedPolicyPhase::Orientation;
  return SpeedPolicyPhase::Execution;
}

std::optional<kelvo_api::inference_request::SpeedPolicyDecision> SpeedPolicyState::decision(
    kelvo_api::inference_request::RuntimeProfile profile, const kelvo_api::model_ref::ModelRef& model,
    const RuntimeSpeedPolicyConfig& config) const {
  if (!config.enabled || profile != kelvo_api::inference_request::RuntimeProfile::Eval) return std::nullopt;
  kelvo_api::inference_request::SpeedPolicyDecision out;
  out.phase = phase();
  switch (out.phase) {
    case SpeedPolicyPhase::Orientation: out.desired_reasoning = config.orientation_reasoning; break;
    case SpeedPolicyPhase::Execution: out.desired_reasoning = config.execution_reasoning; break;
    case SpeedPolicyPhase::Verification: out.desired_reasoning = config.verification_reasoning; break;
    case SpeedPolicyPhase::Recovery: out.desired_reasoning = config.recovery_reasoning; break;
  }
  out.supported = kelvo_api::catalog::model_supports_reasoning_effort(model, out.desired_reasoning);
  // The desired effort is reported even when the model does not support it; only the applied one
  // is then left unset.
  if (out.supported) out.applied_reasoning = out.desired_reasoning;
  return out;
}

std::uint8_t speed_phase_code(SpeedPolicyPhase phase) noexcept {
  switch (phase) {
    case SpeedPolicyPhase::Orientation: return 0;
    case SpeedPolicyPhase::Execution: return 1;
    case SpeedPolicyPhase::Verification: return 2;
    case SpeedPolicyPhase::Recovery: return 3;
  }
  // Reached only by a value outside the enumerators, which is treated as orientation.
  return 0;
}

std::string_view speed_phase_name(SpeedPolicyPhase phase) noexcept {
  switch (phase) {
    case SpeedPolicyPhase::Orientation: return "orientation";
    case SpeedPolicyPhase::Execution: return "execution";
    case SpeedPolicyPhase::Verification: return "verification";
    case SpeedPolicyPhase::Recovery: return "recovery";
  }
  return "orientation";
}

}  // namespace kelvo_core::runtime
