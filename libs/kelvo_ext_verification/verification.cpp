/*
 * Turns a model's account of its own work into a verdict line and a structured record. The
 * extension's install() adds a contributor, the contributor registers the tool, and each call then
 * passes through execute(): decode, check the task, check the rule for the given status, build the
 * result. Broken rules end in error_result(), while undecodable arguments leave as an exception.
 * Nothing is stored between calls, so a verdict rests on its own arguments alone.
 */
#include <memory>
#include <utility>

#include "kelvo_api/registry.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_verification/kelvo_ext_verification.hpp"

namespace kelvo_ext_verification {

namespace {

using kelvo_base::Json;

// Starts from an explicit array so that an empty list is written as [] in the result data.
Json string_list(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const std::string& item : items) out.get_array().push_back(item);
  return out;
}

}  // namespace

// Carries the call's id and name like a successful result does, so both kinds can be matched to
// their call.
kelvo_api::tools::ToolResult error_result(const kelvo_api::tools::ToolCall& call, std::string message) {
  kelvo_api::tools::ToolResult result;
  result.call_id = call.id;
  result.name = call.name;
  // The message is copied here and moved on the next line; swapping the two would leave the data
  // with a moved-from string.
  result.data = Json{{"error", Json{{"kind", "verification_validation"}, {"message", message}}}};
  result.output = std::move(message);
  result.is_error = true;
  return result;
}

// The schema covers names and types alone. That a failed review needs a gap, or a skipped one a
// reason, is not expressed here and comes back to the model as an error message from execute().
kelvo_api::tools::ToolSpec VerificationReviewTool::spec() const {
  Json text{{"type", "string"}};
  Json list{{"type", "array"}, {"items", Json{{"type", "string"}}}};
  // Keys in the order models are offered them, so that the spec needs no
  // reordering.
  Json parameters{{"type", "object"},
                  {"required", Json::array({"originalTask", "status"})},
                  {"properties", Json{{"changedFiles", list},
                                      {"openGaps", list},
                                      {"originalTask", text},
                                      {"skipReason", text},
                                      {"status", Json{{"type", "string"},
                                                      {"enum", Json::array({"completed", "failed", "skipped"})}}},
                                      {"testsRun", list},
                                      {"toolEvidence", list}}},
                  {"additionalProperties", false}};
  return {"verification_review", "Review a coding turn before final completion.", std::move(parameters)};
}

// The call is taken by value, so the coroutine frame owns it and its id and name stay readable to
// the end.
kelvo_base::Task<kelvo_api::tools::ToolResult> VerificationReviewTool::execute(
    kelvo_api::tools::ToolCall call, kelvo_api::tools::ToolExecutionContext) const {
  VerificationReviewArgs args;
  try {
    args = kelvo_base::from_json<VerificationReviewArgs>(call.arguments);
  } catch (const kelvo_base::JsonError& error) {
    // Callers see the library's general error type with the decoder's text, not the JSON-specific
    // one.
    throw kelvo_base::Error(error.what());
  }
  // Spaces alone count as no task. The trimmed text is used just for this test.
  if (kelvo_base::trim(args.original_task).empty()) {
    co_return error_result(call, "verification originalTask must not be empty");
  }
  std::string summary;
  switch (args.status) {
    case VerificationStatus::Completed:
      // Even a blank entry counts as an open gap. A skipReason sent along with this status is
      // ignored by the check.
      if (!args.open_gaps.empty()) co_return error_result(call, "completed verification cannot include open gaps");
      summary = "Verification completed: " + std::to_string(args.changed_files.size()) + " changed files, " +
                std::to_string(args.tests_run.size()) + " tests recorded";
      break;
    case VerificationStatus::Failed:
      if (args.open_gaps.empty()) co_return error_result(call, "failed verification requires at least one open gap");
      // Gaps "a" and "b" give "Verification failed: a; b".
      summary = "Verification failed: " + kelvo_base::join(args.open_gaps, "; ");
      break;
    case VerificationStatus::Skipped:
      // The presence test must come first, because the right-hand side dereferences the optional.
      if (!args.skip_reason || kelvo_base::trim(*args.skip_reason).empty()) {
        co_return error_result(call, "skipped verification requires skipReason");
      }
      summary = "Verification skipped: " + *args.skip_reason;
      break;
  }
  kelvo_api::tools::ToolResult result;
  result.call_id = call.id;
  result.name = call.name;
  // The summary shows counts, gaps or the reason; the tool evidence appears in the data alone.
  result.output = std::move(summary);
  // All seven fields are present whatever the status, with null for a missing reason, so a reader
  // need not test for keys.
  result.data = Json{{"verification", Json{{"status", kelvo_base::to_json(args.status)},
                                           {"originalTask", args.original_task},
                                           {"changedFiles", string_list(args.changed_files)},
                                           {"toolEvidence", string_list(args.tool_evidence)},
                                           {"testsRun", string_list(args.tests_run)},
                                           {"openGaps", string_list(args.open_gaps)},
                                           {"skipReason", args.skip_reason ? Json(*args.skip_reason) : Json(nullptr)}}}};
  co_return result;
}

void VerificationToolContributor::contribute(kelvo_api::tools::ToolRegistry& registry) const {
  registry.register_tool(std::make_shared<VerificationReviewTool>());
}

kelvo_api::extension::ExtensionManifest VerificationExtension::manifest() const {
  using kelvo_api::extension::ProvidedService;
  using kelvo_api::extension::ServiceKind;
  // The service name "verification" is also the contributor's id(); keep the two equal when
  // renaming.
  return kelvo_api::extension::ExtensionManifest::builder("kelvo-ext-verification", "Verification", "0.1.0")
      .description("Model-visible verification review tool")
      .provides(ProvidedService{ServiceKind::ToolProvider, "verification"})
      .build();
}

void VerificationExtension::install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const {
  builder.tool_contributor(std::make_shared<VerificationToolContributor>());
}

}  // namespace kelvo_ext_verification
