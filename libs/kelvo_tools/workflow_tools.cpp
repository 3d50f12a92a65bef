// update_plan, the goal tools and request_user_input: the tools through which
// the model keeps a plan, pursues a thread's goal and asks the user.
#include "kelvo_api/goals.hpp"
#include "kelvo_base/async/mutex.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_tools/files.hpp"
#include "kelvo_tools/tool_set.hpp"

namespace kelvo_tools {

namespace tools = kelvo_api::tools;
namespace goals_api = kelvo_api::goals;
using kelvo_base::Json;
using kelvo_base::Task;

namespace goals {

// A refusal returned as a result, with the message both as output and under `error` in the
// metadata. The metadata is built first because the message is moved away afterwards.
tools::ToolResult error_result(const tools::ToolCall& call, std::string message) {
  Json metadata{{"error", Json{{"kind", "invalid_request"}, {"message", message}}}};
  return files::result(call, std::move(message), std::move(metadata), true);
}

}  // namespace goals

namespace {

// ---------------------------------------------------------------------------
// update_plan

enum class PlanStatus { Pending, InProgress, Completed };
// These words are what the model sends, what the plan output prints and what the schema in
// `update_plan_spec` lists; a new status has to be added in both places.
constexpr auto json_enum(kelvo_base::JsonTag<PlanStatus>) {
  return kelvo_base::enum_names<PlanStatus>("PlanStatus", {{PlanStatus::Pending, "pending"},
                                                           {PlanStatus::InProgress, "in_progress"},
                                                           {PlanStatus::Completed, "completed"}});
}

struct PlanItem {
  std::string step;
  PlanStatus status = PlanStatus::Pending;
};
constexpr auto json_record(kelvo_base::JsonTag<PlanItem>) {
  using kelvo_base::field;
  return kelvo_base::record<PlanItem>("PlanItem", field("step", &PlanItem::step), field("status", &PlanItem::status));
}

struct UpdatePlanArgs {
  std::optional<std::string> explanation;
  std::vector<PlanItem> plan;
};
constexpr auto json_record(kelvo_base::JsonTag<UpdatePlanArgs>) {
  using kelvo_base::field;
  return kelvo_base::record<UpdatePlanArgs>("UpdatePlanArgs", field("explanation", &UpdatePlanArgs::explanation),
                                            field("plan", &UpdatePlanArgs::plan));
}

// The plan behind one registration of `update_plan`. The mutex is awaited rather than blocked on,
// so a waiting call does not hold up its thread.
struct PlanState {
  kelvo_base::AsyncMutex mutex;
  std::optional<std::string> explanation;
  std::vector<PlanItem> items;
};

// Replaces the whole plan; nothing is merged with the previous one. All checks run before the
// state is touched, so a refused call leaves the old plan as it was.
Task<tools::ToolResult> update_plan(std::shared_ptr<PlanState> state, tools::ToolCall call) {
  auto args = files::parse<UpdatePlanArgs>(call);
  // An empty plan is accepted and clears the stored items.
  if (!args.plan.empty()) {
    auto in_progress = std::count_if(args.plan.begin(), args.plan.end(),
                                     [](const PlanItem& i) { return i.status == PlanStatus::InProgress; });
    // Zero or one item may be in progress. Two or more give an error result, whereas a blank step
    // throws.
    if (in_progress >= 2) co_return goals::error_result(call, "update_plan accepts at most one in_progress item");
    for (const auto& item : args.plan) {
      if (kelvo_base::trim(item.step).empty()) throw_required("step");
    }
  }
  // Held until the function returns, because the output below is built from the stored state and
  // must describe this call's plan, not that of a later one.
  auto guard = co_await state->mutex.lock();
  state->explanation = std::move(args.explanation);
  state->items = std::move(args.plan);
  std::string output;
  // A blank explanation adds no line to the text but is still stored and shown in the metadata as
  // given.
  if (state->explanation && !kelvo_base::trim(*state->explanation).empty()) {
    output += std::string(kelvo_base::trim(*state->explanation)) + "\n";
  }
  Json plan = Json::array();
  for (const auto& item : state->items) {
    std::string word = kelvo_base::to_json(item.status).get_string();
    // The text uses the trimmed step and the metadata the original. An explanation " Go " with a
    // completed step "a" and a pending step "b" reads "Go", "- completed: a", "- pending: b", one
    // per line.
    output += "- " + word + ": " + std::string(kelvo_base::trim(item.step)) + "\n";
    plan.push_back(Json{{"step", item.step}, {"status", word}});
  }
  // Removes the newline after the last item. With no items and no explanation the output is empty.
  output = std::string(kelvo_base::trim_end(output));
  // A missing explanation becomes an explicit null, so the key is present either way.
  Json metadata{{"explanation", state->explanation ? Json(*state->explanation) : Json()}, {"plan", std::move(plan)}};
  co_return files::result(call, std::move(output), std::move(metadata), false);
}

// Only `plan` is required at the top level, in line with the optional `explanation` in
// `UpdatePlanArgs`. The limit of one in_progress item is not in the schema; `update_plan` enforces
// it.
tools::ToolSpec update_plan_spec() {
  Json item = object_schema(
      Json{{"status", Json{{"type", "string"}, {"enum", Json::array({"pending", "in_progress", "completed"})}}},
           {"step", Json{{"type", "string"}}}},
      {"step", "status"});
  Json properties{{"explanation", Json{{"type", "string"}, {"description", "Optional explanation for the plan update."}}},
                  {"plan", Json{{"type", "array"}, {"items", std::move(item)}}}};
  return make_spec("update_plan", "Updates the task plan.", object_schema(std::move(properties), {"plan"}));
}

// ---------------------------------------------------------------------------
// request_user_input

struct UserInputOption {
  std::string label;
  std::string description;
};
constexpr auto json_record(kelvo_base::JsonTag<UserInputOption>) {
  using kelvo_base::field;
  return kelvo_base::record<UserInputOption>("UserInputOption", field("label", &UserInputOption::label),
                                             field("description", &UserInputOption::description));
}

struct UserQuestion {
  std::string header;
  std::string id;
  std::string question;
  std::vector<UserInputOption> options;
};
constexpr auto json_record(kelvo_base::JsonTag<UserQuestion>) {
  using kelvo_base::field;
  return kelvo_base::record<UserQuestion>("UserQuestion", field("header", &UserQuestion::header),
                                          field("id", &UserQuestion::id), field("question", &UserQuestion::question),
                                          field("options", &UserQuestion::options));
}

struct RequestUserInputArgs {
  std::vector<UserQuestion> questions;
};
constexpr auto json_record(kelvo_base::JsonTag<RequestUserInputArgs>) {
  return kelvo_base::record<RequestUserInputArgs>("RequestUserInputArgs",
                                                  kelvo_base::field("questions", &RequestUserInputArgs::questions));
}

// Checks the questions and returns them as a request in the metadata. It does not wait itself: the
// call ends at once, and the answer has to arrive by another way.
Task<tools::ToolResult> request_user_input(tools::ToolCall call) {
  auto args = files::parse<RequestUserInputArgs>(call);
  // Repeats the bounds given in the schema, so they hold even when a caller ignores it.
  if (args.questions.empty() || args.questions.size() > 3) {
    co_return goals::error_result(call, "request_user_input requires one to three questions");
  }
  auto blank = [](const std::string& s) { return kelvo_base::trim(s).empty(); };
  // Checked in order, so the first bad field decides the error. Wrong counts give an error result,
  // blank fields throw.
  for (const auto& q : args.questions) {
    if (blank(q.header)) throw_required("header");
    if (blank(q.id)) throw_required("id");
    if (blank(q.question)) throw_required("question");
    // The schema does not state this bound on options, so a model learns of it from this message.
    if (q.options.size() < 2 || q.options.size() > 3) {
      co_return goals::error_result(call, "each request_user_input question requires two or three options");
    }
    for (const auto& o : q.options) {
      if (blank(o.label)) throw_required("label");
      if (blank(o.description)) throw_required("description");
    }
  }
  // Built only after every question has passed, with the texts as they were sent, not trimmed.
  Json questions = Json::array();
  for (const auto& q : args.questions) questions.push_back(kelvo_base::to_json(q));
  // The call's own id serves as the request id, which ties an answer to this call.
  Json request{{"request_id", call.id}, {"questions", std::move(questions)}};
  co_return files::result(call, "waiting for user input", Json{{"user_input_request", std::move(request)}}, false);
}

// The `maxItems` and `minItems` here must agree with the count test in `request_user_input`.
tools::ToolSpec request_user_input_spec() {
  Json option = object_schema(Json{{"description", Json{{"type", "string"}}}, {"label", Json{{"type", "string"}}}},
                              {"label", "description"});
  Json question = object_schema(Json{{"header", Json{{"type", "string"}}},
                                     {"id", Json{{"type", "string"}}},
                                     {"options", Json{{"type", "array"}, {"items", std::move(option)}}},
                                     {"question", Json{{"type", "string"}}}},
                                {"header", "id", "question", "options"});
  Json properties{
      {"questions", Json{{"type", "array"}, {"items", std::move(question)}, {"maxItems", 3}, {"minItems", 1}}}};
  return make_spec("request_user_input",
                   "Request user input for one to three short questions and wait for the response.",
                   object_schema(std::move(properties), {"questions"}));
}

// ---------------------------------------------------------------------------
// Goals

struct CreateGoalArgs {
  std::string objective;
  // Left empty when the model names no budget; the goal then has no limit to report against.
  std::optional<std::int64_t> token_budget;
};
constexpr auto json_record(kelvo_base::JsonTag<CreateGoalArgs>) {
  using kelvo_base::field;
  return kelvo_base::record<CreateGoalArgs>("CreateGoalArgs", field("objective", &CreateGoalArgs::objective),
                                            field("token_budget", &CreateGoalArgs::token_budget));
}

// The statuses a model may ask for. `Active` is absent, so a model cannot resume a goal through
// `update_goal`.
enum class ModelGoalStatus { Complete, Blocked, Paused };
constexpr auto json_enum(kelvo_base::JsonTag<ModelGoalStatus>) {
  return kelvo_base::enum_names<ModelGoalStatus>("ModelGoalStatus", {{ModelGoalStatus::Complete, "complete"},
                                                                     {ModelGoalStatus::Blocked, "blocked"},
                                                                     {ModelGoalStatus::Paused, "paused"}});
}

struct UpdateGoalArgs {
  ModelGoalStatus status = ModelGoalStatus::Complete;
};
constexpr auto json_record(kelvo_base::JsonTag<UpdateGoalArgs>) {
  return kelvo_base::record<UpdateGoalArgs>("UpdateGoalArgs", kelvo_base::field("status", &UpdateGoalArgs::status));
}

}  // namespace

namespace goals {

// The structured view of a goal, used both as metadata and inside the output text. All four keys
// are present in each case; what does not apply is null.
Json goal_data(const std::optional<goals_api::ThreadGoal>& goal, bool completion) {
  using S = goals_api::ThreadGoalStatus;
  Json remaining;
  if (goal && goal->token_budget) {
    // Null without a goal or a budget, otherwise never below zero: a budget of 1000 with 1200 used
    // gives -200, reported as 0. The saturating subtraction keeps extreme values from overflowing.
    remaining = std::max<std::int64_t>(kelvo_base::saturating_sub(*goal->token_budget, goal->tokens_used), 0);
  }
  Json report;
  // The reminder appears only when the caller signals a completion, the goal really is complete
  // and there is usage worth telling. A goal without a budget that took 0 seconds gets null.
  if (completion && goal && goal->status == S::Complete && (goal->token_budget || goal->time_used_seconds >= 1)) {
    report =
        "Goal achieved. Report final usage from this tool result's structured goal fields. If goal.tokenBudget is "
        "present, include goal.tokensUsed and goal.tokenBudget. If goal.timeUsedSeconds is greater than zero, "
        "summarize elapsed time in a concise human-friendly form.";
  }
  // `hasActiveGoal` is false for a paused, blocked or complete goal even though `goal` itself is
  // filled in.
  return Json{{"goal", goal ? kelvo_base::to_json(*goal) : Json()},
              {"hasActiveGoal", goal.has_value() && goal->status == S::Active},
              {"remainingTokens", std::move(remaining)},
              {"completionBudgetReport", std::move(report)}};
}

// A readable summary followed by the same data as JSON on the last line, so a reader of the text
// alone misses nothing.
std::string goal_output_text(const std::optional<goals_api::ThreadGoal>& goal, bool completion) {
  std::string summary;
  if (goal) {
    std::string usage = std::to_string(goal->tokens_used);
    // With 1200 tokens used, a budget of 1000 gives "1200/1000 tokens" and no budget gives "1200
    // tokens". Overuse is visible here, though `remainingTokens` stops at 0.
    if (goal->token_budget) usage += "/" + std::to_string(*goal->token_budget);
    usage += " tokens";
    summary = "Goal " + kelvo_base::to_json(goal->status).get_string() + ": " + goal->objective + "\nUsage: " + usage +
              ", " + std::to_string(goal->time_used_seconds) + "s elapsed.";
  } else {
    // Used only when the thread has no goal at all; a paused goal still gets its own summary.
    summary = "No active goal.";
  }
  return summary + "\n" + kelvo_base::to_json_string(goal_data(goal, completion));
}

}  // namespace goals

namespace {

// The success result shared by the three goal tools. `completion` must be the same for text and
// metadata, or the two would disagree about the report.
tools::ToolResult goal_result(const tools::ToolCall& call, const std::optional<goals_api::ThreadGoal>& goal,
                              bool completion) {
  return files::result(call, goals::goal_output_text(goal, completion), goals::goal_data(goal, completion), false);
}

Task<tools::ToolResult> get_goal(tools::ToolCall call, tools::ToolExecutionContext context) {
  auto controller = context.require_goal_controller();
  auto goal = co_await controller->get_thread_goal(context.thread_id);
  // Reading a goal is not completing it, so no completion report is given even for a complete
  // goal.
  co_return goal_result(call, goal, false);
}

// Starts a goal for the calling thread. The objective is validated before the controller is asked
// for anything, so a bad one causes no lookup.
Task<tools::ToolResult> create_goal(tools::ToolCall call, tools::ToolExecutionContext context) {
  auto args = files::parse<CreateGoalArgs>(call);
  goals_api::validate_thread_goal_objective(args.objective);
  auto controller = context.require_goal_controller();
  auto existing = co_await controller->get_thread_goal(context.thread_id);
  // Paused and blocked goals count as unfinished too; only a complete goal may be replaced.
  if (existing && existing->status != goals_api::ThreadGoalStatus::Complete) {
    co_return goals::error_result(
        call, "cannot create a new goal because this thread has an unfinished goal; complete the existing goal first");
  }
  // Stays empty if the controller refuses, and so doubles as the sign of failure after the try
  // block.
  std::optional<goals_api::ThreadGoal> created;
  std::string refusal;
  try {
    // The controller has the last word, as the thread's goal may have changed since the lookup
    // above. Its `Error` becomes an error result the model can read; other exceptions pass on.
    created = co_await controller->create_thread_goal(context.thread_id, args.objective, args.token_budget);
  } catch (const kelvo_base::Error& e) {
    refusal = e.what();
  }
  if (!created) co_return goals::error_result(call, refusal);
  co_return goal_result(call, created, false);
}

Task<tools::ToolResult> update_goal(tools::ToolCall call, tools::ToolExecutionContext context) {
  auto args = files::parse<UpdateGoalArgs>(call);
  using S = goals_api::ThreadGoalStatus;
  // `Paused` is the fall-through case, so a status added to `ModelGoalStatus` would be taken as a
  // pause unless it gets a branch here.
  S status = args.status == ModelGoalStatus::Complete  ? S::Complete
             : args.status == ModelGoalStatus::Blocked ? S::Blocked
                                                       : S::Paused;
  auto controller = context.require_goal_controller();
  // Only the status is filled in; the other fields of the request keep their defaults.
  goals_api::ThreadGoalSetRequest change;
  change.status = status;
  auto goal = co_await controller->set_thread_goal(context.thread_id, std::move(change));
  // An empty answer means there was no goal to change.
  if (!goal) co_return goals::error_result(call, "no active goal exists");
  // The flag follows the requested status, while `goal_data` also looks at the status the
  // controller returned. If that is not complete, no report is added.
  co_return goal_result(call, goal, status == S::Complete);
}

// Takes a plain function because the goal tools keep no state of their own: what they need comes
// from the controller and thread id in each call's context.
void add_context_tool(tools::ToolRegistry& registry, tools::ToolSpec spec,
                      Task<tools::ToolResult> (*run)(tools::ToolCall, tools::ToolExecutionContext)) {
  registry.register_tool(std::make_shared<FunctionTool>(std::move(spec), kExclusiveMode, run));
}

void register_goal_tools(tools::ToolRegistry& registry) {
  add_context_tool(registry,
                   make_spec("get_goal",
                             "Get the current goal for this thread, including status, usage, and remaining budget.",
                             object_schema(Json::object(), {}, true)),
                   get_goal);
  // The schema asks for a budget of at least 1; `create_goal` passes the number on to the
  // controller as it is.
  Json create_properties{
      {"objective",
       Json{{"type", "string"},
            {"description",
             "The concrete objective to start pursuing. Starts a new active goal when no goal exists or replaces the "
             "current goal when it is complete."}}},
      {"token_budget",
       Json{{"type", "integer"},
            {"description", "Positive token budget for the new goal. Omit unless explicitly requested."},
            {"minimum", 1}}}};
  add_context_tool(
      registry,
      make_spec("create_goal",
                "Create a goal only when explicitly requested by the user or system/developer instructions; do not "
                "infer goals from ordinary tasks. Set token_budget only when an explicit token budget is requested. "
                "Fails if an unfinished goal exists; use update_goal only for status.",
                object_schema(std::move(create_properties), {"objective"})),
      create_goal);
  // These words must match the names `ModelGoalStatus` is read from.
  Json update_properties{
      {"status", Json{{"type", "string"}, {"enum", Json::array({"complete", "blocked", "paused"})}}}};
  add_context_tool(
      registry,
      make_spec(
          "update_goal",
          "Update the existing goal. Set paused only at the user's explicit request, report the returned status, and "
          "stop goal work; a later resume revokes that request. Budget limits take precedence over pausing. Set "
          "complete only when the full objective has actually been achieved and no required work remains. Set "
          "blocked only when the same blocking condition has repeated for at least three consecutive goal turns and "
          "meaningful progress is impossible without user input or an external state change. Resuming a blocked "
          "goal starts a fresh blocked audit. Once that threshold is satisfied, set blocked instead of leaving the "
          "goal active. Do not use blocked merely because the work is hard, slow, uncertain, incomplete, or would "
          "benefit from clarification. Do not mark complete merely because the budget is nearly exhausted or because "
          "you are stopping work. Resume and limit changes are controlled by the user or system. When marking a "
          "budgeted goal complete, report final token usage from this tool result.",
          object_schema(std::move(update_properties), {"status"})),
      update_goal);
}

}  // namespace

namespace workflow {

void register_tools(tools::ToolRegistry& registry) {
  // Made anew for each registration, so two registries do not share a plan. The tool's lambda
  // holds it, and it lives at least as long as that tool.
  auto state = std::make_shared<PlanState>();
  // The lambda is an ordinary function that hands a copy of the pointer to the coroutine, so a
  // running call keeps the plan alive by itself.
  registry.register_tool(std::make_shared<FunctionTool>(
      update_plan_spec(), kExclusiveMode,
      [state](tools::ToolCall call, tools::ToolExecutionContext) { return update_plan(state, std::move(call)); }));
  register_goal_tools(registry);
  registry.register_tool(std::make_shared<FunctionTool>(
      request_user_input_spec(), kExclusiveMode,
      [](tools::ToolCall call, tools::ToolExecutionContext) { return request_user_input(std::move(call)); }));
}

}  // namespace workflow

}  // namespace kelvo_tools
