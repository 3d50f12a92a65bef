// The `verification_review` tool: the model's own review of a coding turn
// before it declares it finished. Its one-line text feeds the runtime's
// verification gate, which reads the "Verification completed",
// "Verification failed:" and "Verification skipped:" prefixes; its
// `verification` result key becomes a verification event.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/extension.hpp"
#include "kelvo_api/tools.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_ext_verification {

// The enumerators' order has no weight on the wire: the value travels as one of the names given by
// json_enum below.
enum class VerificationStatus : std::uint8_t { Completed, Failed, Skipped };
// Only these lowercase spellings decode, so "Completed" is refused as malformed input. spec()
// writes the same three names out by hand in its schema; a new status has to be added in both
// places and in the switch in execute().
constexpr auto json_enum(kelvo_base::JsonTag<VerificationStatus>) {
  using S = VerificationStatus;
  return kelvo_base::enum_names<S>("VerificationStatus",
                                   {{S::Completed, "completed"}, {S::Failed, "failed"}, {S::Skipped, "skipped"}});
}

// The decoded arguments of one call. Decoding checks shape only; the rules that tie the lists and
// the reason to the status are applied in execute(), so a decoded value can still be refused.
struct VerificationReviewArgs {
  std::string original_task;
  std::vector<std::string> changed_files;
  std::vector<std::string> tool_evidence;
  std::vector<std::string> tests_run;
  std::vector<std::string> open_gaps;
  VerificationStatus status = VerificationStatus::Completed;
  // Absent and blank are refused alike for a skipped review. With another status the reason is not
  // checked, merely echoed in the result data.
  std::optional<std::string> skip_reason;
};
// A list left out decodes as empty and a missing skipReason as no value, but a missing
// originalTask fails. The keys must match the property names in spec().
constexpr auto json_record(kelvo_base::JsonTag<VerificationReviewArgs>) {
  using kelvo_base::field;
  using A = VerificationReviewArgs;
  return kelvo_base::record<A>("VerificationReviewArgs", field("originalTask", &A::original_task),
                               field("changedFiles", &A::changed_files).with_default(),
                               field("toolEvidence", &A::tool_evidence).with_default(),
                               field("testsRun", &A::tests_run).with_default(),
                               field("openGaps", &A::open_gaps).with_default(), field("status", &A::status),
                               field("skipReason", &A::skip_reason));
}

// Answers a call whose arguments decoded but broke a review rule.
kelvo_api::tools::ToolResult error_result(const kelvo_api::tools::ToolCall& call, std::string message);

class VerificationReviewTool final : public kelvo_api::tools::ToolExecutor {
 public:
  kelvo_api::tools::ToolSpec spec() const override;
  kelvo_api::tools::ToolExecutionMode execution_mode() const override {
    return kelvo_api::tools::ToolExecutionMode::Serial;
  }
  kelvo_base::Task<kelvo_api::tools::ToolResult> execute(kelvo_api::tools::ToolCall call,
                                                         kelvo_api::tools::ToolExecutionContext context) const override;
};

class VerificationToolContributor final : public kelvo_api::tools::ToolContributor {
 public:
  std::string id() const override { return "verification"; }
  void contribute(kelvo_api::tools::ToolRegistry& registry) const override;
};

class VerificationExtension final : public kelvo_api::extension::KelvoExtension {
 public:
  kelvo_api::extension::ExtensionManifest manifest() const override;
  void install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const override;
};

}  // namespace kelvo_ext_verification
