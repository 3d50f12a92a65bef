// The instruction texts of an inference round: the built-in default bundle
// and the overlays that add mode-specific developer sections. Pure
// functions; each takes a bundle and returns the changed bundle.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/inference_request.hpp"

namespace kelvo_core::instructions {

using kelvo_api::inference_request::InstructionBundle;

// The default system text and no developer texts.
InstructionBundle default_instructions();

// The thread's own developer instructions go first: trimmed, in front of
// any developer text (blank instructions change nothing).
InstructionBundle apply_thread_developer_instructions(InstructionBundle bundle, std::string_view text);
InstructionBundle apply_runtime_profile(InstructionBundle bundle, kelvo_api::inference_request::RuntimeProfile profile);
InstructionBundle apply_model_instruction_overlay(InstructionBundle bundle,
                                                  const kelvo_api::inference_request::ModelHarnessProfile& profile);
InstructionBundle apply_task_ledger_required(InstructionBundle bundle);
InstructionBundle apply_plan_mode(InstructionBundle bundle);
InstructionBundle apply_agent_swarm_mode(InstructionBundle bundle);
InstructionBundle apply_codex_multi_agent_mode(InstructionBundle bundle, bool on);
// Adds the web-access section once, when a web tool is offered.
InstructionBundle apply_parallel_web_tools(InstructionBundle bundle, const std::vector<std::string>& tool_names);

}  // namespace kelvo_core::instructions
