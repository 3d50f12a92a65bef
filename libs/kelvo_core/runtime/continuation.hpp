// The two small trackers the continuation guards read: the latest checklist
// a plan or ledger tool reported, and the speed-policy phase of the turn.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_api/inference_request.hpp"
#include "kelvo_api/model_ref.hpp"
#include "kelvo_api/transcript.hpp"
#include "kelvo_core/runtime/types.hpp"

namespace kelvo_core::runtime {

// Follows the latest checklist reported by "update_plan" or
// "task_ledger.update".
struct TodoContinuation {
  std::optional<std::string_view> source_tool;  // one of the two tool names (static text)
  std::optional<std::string> pending_items;     // pending and in-progress lines, at most 1500 characters
  std::uint64_t completed_count = 0;            // most completed items seen in one report
  std::uint8_t prompts_without_progress = 0;

  void record_tool_result(const kelvo_api::transcript::ToolResultRecord& result);
};

// "Unfinished todos: ..." with the source tool and the pending lines.
std::string checklist_prompt(std::string_view source_tool, std::string_view pending_items);

struct SpeedPolicyState {
  std::uint32_t answer_rounds = 0;
  std::uint32_t tool_rounds = 0;
  bool verifying = false;
  bool recovering = false;

  kelvo_api::inference_request::SpeedPolicyPhase phase() const noexcept;
  // None unless the policy is enabled and the profile is "eval".
  std::optional<kelvo_api::inference_request::SpeedPolicyDecision> decision(
      kelvo_api::inference_request::RuntimeProfile profile, const kelvo_api::model_ref::ModelRef& model,
      const RuntimeSpeedPolicyConfig& config) const;
};

// Routing codes: orientation 0, execution 1, verification 2, recovery 3.
std::uint8_t speed_phase_code(kelvo_api::inference_request::SpeedPolicyPhase phase) noexcept;
std::string_view speed_phase_name(kelvo_api::inference_request::SpeedPolicyPhase phase) noexcept;

}  // namespace kelvo_core::runtime
