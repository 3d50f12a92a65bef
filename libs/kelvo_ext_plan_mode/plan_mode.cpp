/*
 * Turns the model's call to leave plan mode into either a refusal or a description of a pending
 * exit. `execute` passes the arguments through `read_arguments` and `deserialize_target_mode`,
 * which throw on bad input, and converts the exception into an error result. One list of target
 * modes feeds both the offered schema and the reader, so the two agree on the spellings. The
 * extension class registers the tool's contributor next to a policy contributor; none of these
 * classes holds state between calls.
 */
#include <algorithm>
#include <iterator>
#include <memory>
#include <string_view>
#include <utility>

#include "kelvo_api/registry.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/uuid.hpp"
#include "kelvo_ext_plan_mode/kelvo_ext_plan_mode.hpp"

namespace kelvo_ext_plan_mode {

namespace exit_plan_tool {

namespace {

using kelvo_api::policy_mode::PolicyMode;
using kelvo_base::Json;

// The modes a plan may lead into, as the tool offers them; each is one of the
// mode's own spellings, read by its one table.
constexpr std::string_view kTargetModes[] = {"default", "accept_all", "accept_edits"};

// Throws at the first problem, in the order summary, next_steps, target_mode:
// `{"target_mode":"plan"}` reports the missing summary, not the mode.
ExitPlanArguments read_arguments(const Json& arguments) {
  const kelvo_base::JsonObject* object = arguments.if_object();
  if (object == nullptr) {
    throw kelvo_base::Error("invalid type: " + arguments.describe() + ", expected struct ExitPlanArguments");
  }
  ExitPlanArguments args;
  const Json* summary = object->find("summary");
  if (summary == nullptr) throw kelvo_base::Error("missing field `summary`");
  args.summary = kelvo_base::from_json<std::string>(*summary);
  // Null counts as absent, so a model may send null for an optional list; both leave `next_steps`
  // empty.
  if (const Json* steps = object->find("next_steps"); steps != nullptr && !steps->is_null()) {
    args.next_steps = kelvo_base::from_json<std::vector<std::string>>(*steps);
  }
  args.target_mode = deserialize_target_mode(object->find("target_mode"));
  return args;
}

}  // namespace

std::optional<PolicyMode> deserialize_target_mode(const Json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  const std::string text = kelvo_base::from_json<std::string>(*value);
  // The list is asked first because the mode's table also knows spellings the tool does not offer,
  // such as `accept-edits`. `accept_edits` passes both and yields the same mode as `accept_all`.
  if (std::find(std::begin(kTargetModes), std::end(kTargetModes), text) != std::end(kTargetModes)) {
    if (auto mode = kelvo_base::enum_from_name<PolicyMode>(text)) return *mode;
  }
  throw kelvo_base::Error("unsupported target_mode " + kelvo_base::debug_quote(text));
}

kelvo_api::tools::ToolResult error_result(std::string call_id, std::string tool_name, std::string_view kind,
                                          std::string message) {
  kelvo_api::tools::ToolResult result;
  result.call_id = std::move(call_id);
  result.name = std::move(tool_name);
  // `data` takes a copy of the message before `output` takes the string itself; the other order
  // would store a moved-from text in `data`.
  result.data = Json{{"error", Json{{"kind", kind}, {"message", message}}}};
  result.output = std::move(message);
  result.is_error = true;
  return result;
}

namespace {

Json target_modes() {
  Json modes = Json::array();
  for (std::string_view mode : kTargetModes) modes.push_back(Json(std::string(mode)));
  return modes;
}

}  // namespace

// Requires summary alone, which matches `read_arguments`: there the other two fields may be
// missing.
kelvo_api::tools::ToolSpec ExitPlanModeTool::spec() const {
  // Keys in the order models are offered them, so that the spec needs no
  // reordering.
  Json parameters{
      {"type", "object"},
      {"required", Json::array({"summary"})},
      {"properties",
       Json{{"next_steps", Json{{"type", "array"},
                                {"description", "Optional concrete implementation steps."},
                                {"items", Json{{"type", "string"}}}}},
            {"summary", Json{{"type", "string"}, {"description", "Concise plan summary for user approval."}}},
            {"target_mode", Json{{"type", "string"},
                                 {"description", "Mode to enter after approval."},
                                 {"enum", target_modes()}}}}},
      {"additionalProperties", false}};
  return {"exit_plan_mode", "Request user approval to leave plan mode.", std::move(parameters)};
}

kelvo_base::Task<kelvo_api::tools::ToolResult> ExitPlanModeTool::execute(kelvo_api::tools::ToolCall call,
                                                                        kelvo_api::tools::ToolExecutionContext context) const {
  ExitPlanArguments args;
  try {
    args = read_arguments(call.arguments);
  } catch (const std::exception& error) {
    co_return error_result(call.id, call.name, "invalid_arguments", error.what());
  }
  // Trimming serves the test alone: a summary of `"  Do it  "` passes and keeps its spaces in both
  // output and data.
  if (kelvo_base::trim(args.summary).empty()) {
    co_return error_result(call.id, call.name, "invalid_arguments", "summary must not be empty");
  }
  if (context.policy_mode != PolicyMode::Plan) {
    co_return error_result(call.id, call.name, "not_in_plan_mode",
                           "exit_plan_mode can only be used while policy mode is plan");
  }
  // Starts as an array, so a plan without steps carries `[]` and not null.
  Json steps = Json::array();
  for (const std::string& step : args.next_steps) steps.get_array().push_back(step);
  kelvo_api::tools::ToolResult result;
  result.call_id = call.id;
  result.name = call.name;
  result.output = "Plan exit requested: " + args.summary;
  // A new id per call keeps two requests with the same plan apart. The mode is written under its
  // main name: `accept_edits` comes out as `accept_all`, no mode as `default`.
  result.data = Json{{"policy_exit_plan_request",
                      Json{{"request_id", kelvo_base::new_uuid_v4()},
                           {"target_mode", kelvo_base::to_json(args.target_mode.value_or(PolicyMode::Default))},
                           {"summary", args.summary},
                           {"next_steps", std::move(steps)},
                           {"pending", true}}}};
  co_return result;
}

void ExitPlanModeToolContributor::contribute(kelvo_api::tools::ToolRegistry& registry) const {
  registry.register_tool(std::make_shared<ExitPlanModeTool>());
}

}  // namespace exit_plan_tool

// The review is left unnamed and unread, so the vote is the same for every tool and mode.
kelvo_base::Task<kelvo_api::context::PolicyVote> PlanModePolicyContributor::review_tool(
    kelvo_api::context::PolicyReview) const {
  co_return kelvo_api::context::PolicyVote{};
}

// The two service ids repeat the `id()` texts of the contributors that `install` registers; a
// rename has to change both places.
kelvo_api::extension::ExtensionManifest PlanModeExtension::manifest() const {
  using kelvo_api::extension::ProvidedService;
  using kelvo_api::extension::ServiceKind;
  return kelvo_api::extension::ExtensionManifest::builder("kelvo-ext-plan-mode", "Plan mode policy", "0.1.0")
      .description("Policy contributor for plan mode")
      .provides(ProvidedService{ServiceKind::PolicyContributor, "plan-mode"})
      .provides(ProvidedService{ServiceKind::ToolProvider, "plan-mode-tools"})
      .build();
}

void PlanModeExtension::install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const {
  builder.policy_contributor(std::make_shared<PlanModePolicyContributor>());
  builder.tool_contributor(std::make_shared<exit_plan_tool::ExitPlanModeToolContributor>());
}

}  // namespace kelvo_ext_plan_mode
