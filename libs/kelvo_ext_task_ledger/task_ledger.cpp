#include <string>
#include <utility>

#include "kelvo_api/registry.hpp"
#include "kelvo_api/task_ledger.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_task_ledger/kelvo_ext_task_ledger.hpp"

namespace kelvo_ext_task_ledger {

namespace {

using kelvo_api::task_ledger::TaskLedgerItem;
using kelvo_api::task_ledger::TaskLedgerSnapshot;
using kelvo_base::Json;

struct TaskLedgerUpdateArgs {
  std::vector<TaskLedgerItem> tasks;
  std::optional<bool> require_completion_evidence;
};
constexpr auto json_record(kelvo_base::JsonTag<TaskLedgerUpdateArgs>) {
  using kelvo_base::field;
  using A = TaskLedgerUpdateArgs;
  return kelvo_base::record<A>("TaskLedgerUpdateArgs", field("tasks", &A::tasks),
                               field("requireCompletionEvidence", &A::require_completion_evidence));
}

// One summary line per item; line breaks inside the content would start a
// line the runtime reads as another item, so they are flattened to blanks.
std::string flatten(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

}  // namespace

kelvo_api::tools::ToolSpec TaskLedgerUpdateTool::spec() const {
  Json string_type{{"type", "string"}};
  // Keys in the order models are offered them, so that the spec needs no
  // reordering.
  Json item{{"type", "object"},
            {"required", Json::array({"id", "content", "status"})},
            {"properties", Json{{"content", string_type},
                                {"evidence", string_type},
                                {"id", string_type},
                                {"status",
                                 Json{{"type", "string"},
                                      {"enum", Json::array({"pending", "in_progress", "completed", "blocked"})}}}}},
            {"additionalProperties", false}};
  Json parameters{{"type", "object"},
                  {"required", Json::array({"tasks"})},
                  {"properties", Json{{"requireCompletionEvidence", Json{{"type", "boolean"}}},
                                      {"tasks", Json{{"type", "array"}, {"items", std::move(item)}}}}},
                  {"additionalProperties", false}};
  return {"task_ledger.update", "Update the durable task ledger for decomposed work.", std::move(parameters)};
}

kelvo_base::Task<kelvo_api::tools::ToolResult> TaskLedgerUpdateTool::execute(
    kelvo_api::tools::ToolCall call, kelvo_api::tools::ToolExecutionContext) const {
  TaskLedgerUpdateArgs args;
  try {
    args = kelvo_base::from_json<TaskLedgerUpdateArgs>(call.arguments);
  } catch (const kelvo_base::JsonError& error) {
    throw kelvo_base::Error(error.what());
  }
  TaskLedgerSnapshot snapshot{std::move(args.tasks)};
  kelvo_api::tools::ToolResult result;
  result.call_id = call.id;
  result.name = call.name;
  try {
    snapshot.validate(args.require_completion_evidence.value_or(false));
  } catch (const kelvo_api::task_ledger::TaskLedgerError& error) {
    result.output = error.what();
    result.data = Json{{"error", Json{{"kind", "task_ledger_validation"}, {"message", error.what()}}}};
    result.is_error = true;
    co_return result;
  }
  std::string text = "Task ledger: " + std::to_string(snapshot.completed_count()) + "/" +
                     std::to_string(snapshot.tasks.size()) + " completed";
  for (const TaskLedgerItem& item : snapshot.tasks) {
    text += "\n- " + kelvo_base::to_json(item.status).get_string() + ": " + flatten(item.content) + " [" +
            flatten(item.id) + "]";
    if (item.evidence && !kelvo_base::trim(*item.evidence).empty()) text += " evidence: " + flatten(*item.evidence);
  }
  result.output = std::move(text);
  result.data = Json{{"taskLedger", kelvo_base::to_json(snapshot)}};
  co_return result;
}

void TaskLedgerToolContributor::contribute(kelvo_api::tools::ToolRegistry& registry) const {
  registry.register_tool(std::make_shared<TaskLedgerUpdateTool>());
}

kelvo_api::extension::ExtensionManifest TaskLedgerExtension::manifest() const {
  using kelvo_api::extension::ProvidedService;
  using kelvo_api::extension::ServiceKind;
  return kelvo_api::extension::ExtensionManifest::builder("kelvo-ext-task-ledger", "Task Ledger", "0.1.0")
      .description("Model-visible task ledger tool")
      .provides(ProvidedService{ServiceKind::ToolProvider, "task-ledger"})
      .build();
}

void TaskLedgerExtension::install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const {
  builder.tool_contributor(std::make_shared<TaskLedgerToolContributor>());
}

}  // namespace kelvo_ext_task_ledger
