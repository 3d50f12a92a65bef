// The verification gate: keeps a turn from ending with unverified code
// changes. The turn engine feeds it every tool result of the turn; when the
// model tries to answer, a turn that changed code without a passing
// verification since gets a prompt asking for the verification review tool
// first. One state per turn, owned by the turn engine (not thread-safe).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/tool_spec.hpp"
#include "kelvo_api/transcript.hpp"

namespace kelvo_core::tool_calls {

// Trimmed, line feeds as blanks, at most 240 characters then "...".
std::string trim_evidence(std::string_view text);
// The texts joined with "; ", or "none".
std::string join_or_none(const std::vector<std::string>& texts);

class VerificationGateState {
 public:
  // What the tool of a result's name declares (ToolRegistry::effect).
  using EffectOf = std::function<kelvo_api::tools::ToolEffect(std::string_view tool_name)>;

  // The task is shared, not copied: it is the turn's prompt, perhaps tens
  // of megabytes, and the gate keeps it for the whole turn. A result counts
  // as a code change when its tool declares that it changes files.
  VerificationGateState(std::shared_ptr<const std::string> task, bool enabled, EffectOf effect_of)
      : task_(task ? std::move(task) : std::make_shared<const std::string>()),
        effect_of_(std::move(effect_of)),
        enabled_(enabled) {}
  VerificationGateState(std::string task, bool enabled, EffectOf effect_of)
      : VerificationGateState(std::make_shared<const std::string>(std::move(task)), enabled, std::move(effect_of)) {}

  void record_tool_result(const kelvo_api::transcript::ToolResultRecord& record);
  // Nothing unless enabled, code changed and not verified since.
  std::optional<std::string> blocking_prompt() const;
  // "verification_gaps_remaining" or "code_changes_without_verification".
  std::string_view reason() const noexcept;
  std::vector<std::string> changed_files() const { return {changed_files_.begin(), changed_files_.end()}; }
  const std::vector<std::string>& tool_evidence() const noexcept { return tool_evidence_; }
  const std::vector<std::string>& tests_run() const noexcept { return tests_run_; }
  const std::vector<std::string>& open_gaps() const noexcept { return open_gaps_; }
  bool code_changed() const noexcept { return code_changed_; }
  bool verified() const noexcept { return verified_; }

  // A model that never calls the review would be prompted again without end:
  // after two prompts with no review result between them the gate lets the
  // turn finish. Any review result restores the allowance.
  bool may_prompt_again() const noexcept { return prompts_since_review_ < kPromptsWithoutReview; }
  void note_prompted() noexcept { ++prompts_since_review_; }

  static constexpr int kPromptsWithoutReview = 2;

 private:
  std::shared_ptr<const std::string> task_;  // never null
  EffectOf effect_of_;
  std::vector<std::string> tool_evidence_;
  std::vector<std::string> tests_run_;
  std::vector<std::string> open_gaps_;
  std::set<std::string> changed_files_;  // byte order
  bool enabled_ = false;
  bool code_changed_ = false;
  bool verified_ = false;
  int prompts_since_review_ = 0;
};

}  // namespace kelvo_core::tool_calls
