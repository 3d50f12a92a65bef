/*
 * Serves scripted agent workflows to clients: it finds or generates a script, drafts a run from
 * it, waits for a decision, then hands the run to the workflow engine and steers it. Runs sit in
 * one table keyed by run id: plan stores a draft, approve takes it out and puts back either a live
 * handle or a closed run, and pause, resume, stop and restart_agent work on live handles. Plan and
 * approval events go straight to the runtime, while engine events, pauses and stops included, pass
 * through a channel that a background task forwards. Script lookup, limits and path locks are free
 * functions beside the service.
 */
#include "kelvo_app_server/handlers/workflow_service.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <utility>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/inference_routing.hpp"
#include "kelvo_api/model_ref.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_app_server/errors.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_base/uuid.hpp"
#include "kelvo_commands/spec.hpp"
#include "kelvo_commands/workflows.hpp"
#include "kelvo_config/loader.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_dynamic_workflows/approval.hpp"
#include "kelvo_dynamic_workflows/execution/script_stack.hpp"
#include "kelvo_roadmap/runtime.hpp"

namespace kelvo_app_server {
namespace {

// A workflow's agent runs on the model its script names, else on the
// thread's model, else on the configured default: as a turn's sub-agent
// does, never on whichever engine happens to be registered first.
kelvo_base::Task<void> choose_agent_models(std::shared_ptr<kelvo_core::runtime::Runtime> runtime,
                                           std::optional<std::string> thread_id, dwe::plan::PlannedAgents& agents) {
  const kelvo_core::runtime::RuntimeConfig config = runtime->config();
  std::string provider = config.provider;
  std::string model = config.model;
  if (thread_id) {
    auto looking = runtime->selection_mode_for_thread(*thread_id);
    if (auto mode = co_await std::move(looking)) {
      const kelvo_api::model_ref::ModelRef chosen = kelvo_api::inference_routing::concrete_selection(*mode);
      // The thread's choice replaces the default only as a pair. Taking one half would join its
      // provider to the configured model, or the reverse.
      if (!chosen.provider.empty() && !chosen.model_id.empty()) {
        provider = chosen.provider;
        model = chosen.model_id;
      }
    }
  }
  for (auto& [id, agent] : agents) {
    auto& request = agent.request;
    // A request that names its provider is left as it is, even when it names no model.
    if (request.provider) continue;
    // A slash suggests that the model text carries its own provider. If it parses, both parts come
    // from it; if not, the text stays whole as the model and gets the provider chosen above.
    if (request.model && request.model->find('/') != std::string::npos) {
      if (auto ref = kelvo_api::model_ref::ModelRef::try_parse(*request.model)) {
        request.provider = ref->provider;
        request.model = ref->model_id;
        continue;
      }
    }
    request.provider = provider;
    // A bare model name survives: with provider "p" and model "m" chosen above, a request for "x"
    // runs as "x" on "p", and a request without a model runs as "m" on "p".
    if (!request.model) request.model = model;
  }
}

namespace fs = std::filesystem;
namespace sd = kelvo_api::subagents::dispatcher;
using kelvo_api::events::EventKind;
using kelvo_api::events::make_event;
using kelvo_base::DateTime;

// The states that end a run. Pause, resume and stop do not change the status of such a run, and
// list leaves it out unless include_terminal is set.
bool is_terminal(dw::WorkflowRunStatus status) {
  return status == dw::WorkflowRunStatus::Completed || status == dw::WorkflowRunStatus::Failed ||
         status == dw::WorkflowRunStatus::Stopped;
}

// Fills the fields that the run events share, so P must have these four members. The caller adds
// what is particular to its event. The timestamp is the moment the payload is built, not the run's
// updated_at.
template <typename P>
P payload_for(const dw::WorkflowRun& run) {
  P payload;
  payload.run_id = run.run_id;
  payload.thread_id = run.thread_id;
  payload.turn_id = run.turn_id;
  payload.timestamp = DateTime::now_utc();
  return payload;
}

// Called once, while the service is being built, so the runner keeps the settings found at that
// moment.
std::optional<kelvo_config::DynamicWorkflowsConfig> configured_section() {
  try {
    return kelvo_config::load_config().dynamic_workflows;
  } catch (const std::exception&) {
    // An unreadable configuration leaves the defaults.
    return std::nullopt;
  }
}

// Returns null when no dispatcher is registered, and AppWorkflowExecutor then completes agents by
// itself. With several, the first registered one gets the work.
std::shared_ptr<sd::SubagentDispatcher> first_dispatcher(const kelvo_core::runtime::Runtime& runtime) {
  const auto& dispatchers = runtime.registry().services().subagent_dispatchers;
  if (dispatchers.empty()) return nullptr;
  return dispatchers.front();
}

// Publishes the engine's events on the bus one at a time, in order. A lag
// loses events but not the forwarding: it is reported and the task goes on
// until the channel closes.
kelvo_base::Task<void> forward_events(kelvo_base::BroadcastReceiver<kelvo_api::events::KelvoEvent> receiver,
                                      std::weak_ptr<kelvo_core::runtime::Runtime> weak_runtime) {
  for (;;) {
    auto got = co_await receiver.recv();
    if (got.is_closed()) co_return;
    if (got.is_lagged()) {
      std::fprintf(stderr, "warning: workflow event forwarding %s\n", got.to_string().c_str());
      continue;
    }
    // The strong reference lasts for one event only. While the task waits in recv it holds
    // nothing, so it cannot keep the runtime alive, and it ends once the runtime is gone.
    auto runtime = weak_runtime.lock();
    if (!runtime) co_return;
    (void)co_await runtime->emit(std::move(got).value());
  }
}

// Whatever is not built-in, user or workspace counts as an extension, so a new kind of command
// source lands there without a compile error.
dw::WorkflowScriptSourceKind kind_for(const kelvo_commands::spec::CommandSource& source) {
  namespace cs = kelvo_commands::spec::command_source;
  if (std::holds_alternative<cs::BuiltIn>(source)) return dw::WorkflowScriptSourceKind::BuiltIn;
  if (std::holds_alternative<cs::User>(source)) return dw::WorkflowScriptSourceKind::User;
  if (std::holds_alternative<cs::Workspace>(source)) return dw::WorkflowScriptSourceKind::Workspace;
  return dw::WorkflowScriptSourceKind::Extension;
}

void append_scanned(std::vector<dw::WorkflowScript>& out, const fs::path& dir,
                    const kelvo_commands::spec::CommandSource& source) {
  for (const auto& command : kelvo_commands::workflows::scan_workflow_directory(dir, source)) {
    if (auto script = script_from_command(command)) out.push_back(std::move(*script));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Locks

std::shared_ptr<kelvo_base::AsyncMutex> FileLocks::for_path(const std::filesystem::path& path) {
  // The key is normalized as text, without touching the disk, so the file need not exist: "a/./b"
  // and "a/x/../b" both become "a/b" and share one lock.
  const fs::path key = path.lexically_normal();
  // This lock guards only the table and is released on return. The caller still has to acquire the
  // mutex it gets, and shares its ownership with the table.
  std::lock_guard lock(mutex_);
  auto& slot = locks_[key];
  if (!slot) slot = std::make_shared<kelvo_base::AsyncMutex>();
  return slot;
}

// One table for the whole process, built on the first call. Callers exclude each other on a path
// only because they share this instance.
FileLocks& file_locks() {
  static FileLocks locks;
  return locks;
}

// ---------------------------------------------------------------------------
// Settings and texts

dw::WorkflowRunLimits default_run_limits() { return dw::WorkflowRunLimits{}; }

// Starts from the built-in limits and lays the configured section over them. Passing nullopt gives
// the plain defaults, which script validation relies on to judge a script the same way under any
// configuration.
kelvo_dynamic_workflows::script::WorkflowScriptRuntime runner_settings(
    const std::optional<kelvo_config::DynamicWorkflowsConfig>& section) {
  kelvo_dynamic_workflows::script::WorkflowScriptRuntime settings;
  // These two limits are fixed here; the section below does not override them.
  settings.loop_iteration_limit = 100'000;
  settings.promise_drain_limit = 8;
  settings.default_limits = default_run_limits();
  // The report limit is held twice, in the settings and in the default limits. Both copies must
  // change together, as they do in the branch below.
  settings.max_report_bytes = settings.default_limits.max_report_bytes;
  if (section) {
    settings.max_report_bytes = section->max_report_bytes;
    auto& limits = settings.default_limits;
    limits.default_agent_timeout_seconds = section->default_agent_timeout_seconds;
    limits.default_run_timeout_seconds = section->default_run_timeout_seconds;
    limits.default_checkpoint_bytes = section->default_checkpoint_bytes;
    limits.max_report_bytes = section->max_report_bytes;
    limits.max_concurrent_agents = section->max_concurrent_agents;
    limits.max_agents_per_run = section->max_agents_per_run;
  }
  return settings;
}

std::string quote_id(std::string_view id) { return kelvo_base::debug_quote(id); }

// ---------------------------------------------------------------------------
// Scripts

std::string prompt_workflow_source(std::string_view prompt) {
  // The prompt goes into the script as a JSON string literal, so quotes and line breaks in it
  // remain text: say "hi" is written as "say \"hi\"". Pasted in raw, a quote would end the literal
  // and the rest would be read as code.
  std::string literal;
  kelvo_base::write_json_string(literal, prompt);
  std::string out;
  out.reserve(600 + literal.size());
  out += "\n";
  out += "workflow.define({\n";
  out += "  name: \"planned-workflow\",\n";
  out += "  description: \"Generated workflow plan\",\n";
  out += "  hostApiVersion: 1,\n";
  out += "  argumentsSchema: { type: \"object\" },\n";
  out += "  phases: [\"run\"],\n";
  // The limit of one agent matches the single ctx.agents.run call below; a second call in this
  // template would need both numbers raised.
  out += "  limits: { maxConcurrentAgents: 1, maxAgentsPerRun: 1 }\n";
  out += "}, async (ctx) => {\n";
  out += "  ctx.phase.start(\"run\");\n";
  out += "  const task = " + literal + ";\n";
  out += "  const result = await ctx.agents.run(\"worker\", {\n";
  out += "    lane: \"scout\",\n";
  out += "    description: \"run planned workflow\",\n";
  out += "    prompt: task,\n";
  out += "    output: `result:${task}`\n";
  out += "  });\n";
  out += "  return ctx.report.markdown(result.output);\n";
  out += "});\n";
  return out;
}

// Parses the text to validate it, then builds the script record from the parsed definition. The id
// comes from the hash of the text, so the same text gets the same id wherever it was found: a hash
// beginning "0123456789abcdef" gives "script-0123456789ab". Text that does not validate throws and
// yields no script.
dw::WorkflowScript script_from_source(const std::string& text, dw::WorkflowScriptSourceKind kind,
                                      std::optional<std::string> path, std::optional<std::string> command_name) {
  kelvo_dynamic_workflows::script::WorkflowDefinition definition;
  try {
    // Validation uses the built-in settings, never the configured ones.
    definition = kelvo_dynamic_workflows::script::parse_workflow_definition(text, runner_settings(std::nullopt));
  } catch (const kelvo_dynamic_workflows::script::WorkflowRuntimeError& e) {
    // Only the script engine's own error is reworded; other exceptions pass through unchanged.
    throw kelvo_base::Error("workflow script failed validation: " + e.display());
  }
  dw::WorkflowScript script;
  script.hash = kelvo_dynamic_workflows::approval::workflow_script_hash(text);
  script.script_id = "script-" + script.hash.substr(0, 12);
  script.name = std::move(definition.name);
  script.description = std::move(definition.description);
  script.host_api_version = definition.host_api_version;
  script.arguments_schema = std::move(definition.arguments_schema);
  script.limits = definition.limits;
  script.source.kind = kind;
  script.source.path = std::move(path);
  script.source.command_name = std::move(command_name);
  // The body is stored exactly as it was hashed. The approval step hashes it again, so trimming or
  // reformatting it here would make the two hashes differ.
  script.body = text;
  script.created_at = DateTime::now_utc();
  script.updated_at = script.created_at;
  return script;
}

// Returns nothing for a command that has no workflow or whose workflow has no body. A body that is
// present but invalid is not skipped: the validation error passes through to the caller.
std::optional<dw::WorkflowScript> script_from_command(const kelvo_commands::spec::CommandSpec& command) {
  if (!command.workflow || !command.workflow->body) return std::nullopt;
  std::optional<std::string> path;
  if (command.path) path = command.path->string();
  return script_from_source(*command.workflow->body, kind_for(command.source), std::move(path), command.name);
}

// The workspace directory is scanned on each call, built-in and user scripts only on request.
// Scripts with the same name from different places all stay in the list; nothing is merged.
std::vector<dw::WorkflowScript> list_scripts(const std::filesystem::path& runtime_workspace,
                                             const kelvo_protocol::WorkflowsScriptsListParams& params) {
  std::vector<dw::WorkflowScript> scripts;
  if (params.include_builtin) {
    for (const auto& command : kelvo_commands::workflows::built_in_workflow_commands()) {
      if (auto script = script_from_command(command)) scripts.push_back(std::move(*script));
    }
  }
  const kelvo_config::Config config = kelvo_config::load_config();
  const fs::path workspace = params.workspace ? fs::path(*params.workspace) : runtime_workspace;
  const auto [user_dir, workspace_dir] = kelvo_config::resolve_workflow_directories(config.dynamic_workflows, workspace);
  append_scanned(scripts, workspace_dir, kelvo_commands::spec::command_source::Workspace{});
  if (params.include_user) append_scanned(scripts, user_dir, kelvo_commands::spec::command_source::User{});
  // Sorts by name, then scripts without a path before those with one, then by path. Two scripts
  // named "audit", one without a path and one at "/w/audit", come out in that order. Full ties
  // keep the order of collection: built-in, workspace, user.
  std::stable_sort(scripts.begin(), scripts.end(), [](const dw::WorkflowScript& a, const dw::WorkflowScript& b) {
    if (a.name != b.name) return a.name < b.name;
    if (a.source.path.has_value() != b.source.path.has_value()) return !a.source.path.has_value();
    // The check above has shown that both scripts have a path or neither has, so testing a alone
    // is enough before reading b's.
    if (a.source.path && *a.source.path != *b.source.path) return *a.source.path < *b.source.path;
    return false;
  });
  return scripts;
}

// Each criterion that is given must match, and the first match in list order wins. With only a
// name, a script without a path therefore beats one of the same name that has a path. With no
// criteria at all, the first script in the list is returned.
dw::WorkflowScript find_script(const std::filesystem::path& runtime_workspace,
                               const std::optional<std::string>& script_id, const std::optional<std::string>& name,
                               const std::optional<dw::WorkflowScriptSourceKind>& source) {
  kelvo_protocol::WorkflowsScriptsListParams params;
  params.include_user = true;
  params.include_builtin = true;
  for (auto& script : list_scripts(runtime_workspace, params)) {
    if (script_id && script.script_id != *script_id) continue;
    if (name && script.name != *name) continue;
    if (source && script.source.kind != *source) continue;
    // The loop variable is a reference into the temporary list, so without the move the script and
    // its whole body would be copied.
    return std::move(script);
  }
  throw kelvo_base::Error("unknown workflow script");
}

// ---------------------------------------------------------------------------
// Runs

dw::WorkflowRun drafted_run(std::string run_id, std::optional<std::string> thread_id,
                            std::optional<std::string> turn_id, dw::WorkflowScript script,
                            dw::WorkflowCostEstimate estimate) {
  const DateTime now = DateTime::now_utc();
  std::vector<std::string> names;
  // script_from_source does not keep the phase names, so the body is parsed again to get them. A
  // missing or unparsable body is no error at this point: the run then shows a single phase named
  // after the script.
  if (script.body) {
    try {
      auto definition =
          kelvo_dynamic_workflows::script::parse_workflow_definition(*script.body, runner_settings(std::nullopt));
      names = std::move(definition.phases);
    } catch (const std::exception&) {
      names.clear();
    }
  }
  if (names.empty()) names.push_back(script.name);
  dw::WorkflowRun run;
  run.run_id = std::move(run_id);
  run.thread_id = std::move(thread_id);
  run.turn_id = std::move(turn_id);
  run.status = dw::WorkflowRunStatus::AwaitingApproval;
  run.limits = script.limits;
  for (auto& name : names) {
    dw::WorkflowPhase phase;
    // The id copies the name before the name is moved away; in the opposite order the id would be
    // lost.
    phase.phase_id = name;
    phase.name = std::move(name);
    phase.status = dw::WorkflowPhaseStatus::Queued;
    run.phases.push_back(std::move(phase));
  }
  // Moved only now, because the limits and the fallback phase name were read from the script
  // above.
  run.script = std::move(script);
  run.cost_estimate = std::move(estimate);
  run.created_at = now;
  run.updated_at = now;
  return run;
}

dw::WorkflowRunSummary summary_for_run(const dw::WorkflowRun& run) {
  auto summary = dwe::plan::summary_for_run(run, std::nullopt);
  // A clock that went backwards still shows an elapsed time, of zero.
  if (run.started_at && !summary.elapsed_ms) summary.elapsed_ms = 0;
  // Replaces whatever preview was set before; a run without a summary has none.
  summary.report_preview = run.summary ? run.summary->report_preview : std::nullopt;
  return summary;
}

kelvo_base::Task<sd::SubagentResult> AppWorkflowExecutor::execute_agent(dwe::WorkflowAgentExecutionContext context,
                                                                       dwe::plan::PlannedAgent agent) const {
  // A run without a thread or turn puts its own ids in their place: run "r1" with agent "a1" gives
  // parent thread "r1" and parent turn "a1". The approve method marks that same run id as an
  // unsaved event thread.
  std::string parent_thread = context.thread_id ? *context.thread_id : context.run_id;
  std::string parent_turn = context.turn_id ? *context.turn_id : context.agent_id;
  if (dispatcher_) {
    // An agent the script starts works in the run's workspace and may do no
    // more than the user allowed the run's thread: each of its calls is
    // decided under that thread's mode and asked through its approvals.
    kelvo_api::tools::ToolExecutionHandles handles;
    if (auto runtime = runtime_.lock()) {
      // The mode is looked up at each dispatch, not once at approval, so an agent that starts
      // later follows the mode its thread has by then.
      auto deciding = runtime->effective_policy_mode_for_thread(parent_thread);
      const kelvo_api::policy_mode::PolicyMode mode = co_await std::move(deciding);
      const std::string root = runtime->workspace().string();
      kelvo_api::tools::ToolExecutionContext parent =
          runtime->tool_execution_context(parent_thread, parent_turn, mode, root, std::nullopt);
      handles.workspace = parent.workspace;
      handles.remote_workspace = parent.remote_workspace;
      handles.process_runner = parent.process_runner;
      handles.context_artifacts = parent.context_artifacts;
      handles.policy_mode = mode;
      handles.authorizer = runtime->delegated_tool_authorizer(parent_thread, parent_turn, root);
    }
    // Both parent ids are moved away here, so whatever needs them, the authorizer above included,
    // has to be built first.
    auto dispatch = dispatcher_->dispatch_with_context(std::move(parent_thread), std::move(parent_turn),
                                                       std::move(agent.request), nullptr, std::move(handles));
    co_return co_await std::move(dispatch);
  }
  // No sub-agent support in this server: the step completes by itself.
  co_await kelvo_base::sleep(std::chrono::milliseconds(10));
  sd::SubagentResult result;
  result.thread_id = std::move(parent_thread);
  result.turn_id = std::move(parent_turn);
  result.agent_type = agent.request.subagent_type ? *agent.request.subagent_type : "workflow-agent";
  result.model = agent.request.model;
  result.final_message = "completed " + agent.request.description;
  result.metadata = kelvo_base::Json::object();
  // Marks a result that was made here without a model having run.
  result.metadata["executor"] = "app-server-fixture";
  result.exit_reason = sd::SubagentExitReason::Completed;
  co_return result;
}

// The runtime must not be null, since it is dereferenced to find a dispatcher. It is copied into
// the arguments rather than moved: their order of evaluation is unspecified, and a move could
// empty the pointer before it is read.
AppWorkflowService::AppWorkflowService(std::shared_ptr<kelvo_core::runtime::Runtime> runtime)
    : AppWorkflowService(runtime, std::make_shared<AppWorkflowExecutor>(first_dispatcher(*runtime), runtime),
                         kelvo_config::config_dir(), runner_settings(configured_section())) {}

// Takes the executor, store directory and settings from the caller, so the service can run without
// a dispatcher or a configuration.
AppWorkflowService::AppWorkflowService(std::shared_ptr<kelvo_core::runtime::Runtime> runtime,
                                       std::shared_ptr<const dwe::WorkflowAgentExecutor> executor,
                                       std::filesystem::path store_root,
                                       kelvo_dynamic_workflows::script::WorkflowScriptRuntime settings)
    : runtime_(std::move(runtime)), runner_(std::move(executor), std::move(store_root), std::move(settings)) {
  // A task can only be spawned inside an async runtime. A service built outside one forwards no
  // engine events.
  if (kelvo_base::Runtime::current() != nullptr) {
    // The subscription is made here, before this service can start a run, so events sent before
    // the task first gets to execute still wait in its receiver. It uses the member runtime_, as
    // the parameter has been moved from.
    forwarder_.emplace(kelvo_base::spawn(forward_events(runner_.subscribe(), runtime_)));
  }
}

AppWorkflowService::~AppWorkflowService() {
  // Without the abort the task would go on until the channel closes or the runtime is gone.
  if (forwarder_) forwarder_->abort();
}

// Replaces whatever the id held, so a run never has two entries.
void AppWorkflowService::put(const std::string& run_id, StoredRun entry) {
  std::unique_lock lock(runs_mutex_);
  runs_.insert_or_assign(run_id, std::move(entry));
}

std::optional<AppWorkflowService::StoredRun> AppWorkflowService::take(const std::string& run_id) {
  std::unique_lock lock(runs_mutex_);
  auto it = runs_.find(run_id);
  if (it == runs_.end()) return std::nullopt;
  StoredRun entry = std::move(it->second);
  runs_.erase(it);
  return entry;
}

// Returns a copy, so the caller can await without holding the table lock. A copied Active entry
// still shares the live handle, while a copied draft or closed run is a picture of that moment.
std::optional<AppWorkflowService::StoredRun> AppWorkflowService::find(const std::string& run_id) const {
  std::shared_lock lock(runs_mutex_);
  auto it = runs_.find(run_id);
  if (it == runs_.end()) return std::nullopt;
  return it->second;
}

// Goes straight to the runtime and not through the engine's channel. Callers await it, so one
// event has been emitted before the next is built.
kelvo_base::Task<void> AppWorkflowService::publish(kelvo_api::events::KelvoEvent event) {
  (void)co_await runtime_->emit(std::move(event));
}

kelvo_base::Task<dw::WorkflowRun> AppWorkflowService::run(std::string run_id) {
  auto entry = find(run_id);
  if (!entry) throw kelvo_base::Error("unknown workflow " + quote_id(run_id));
  if (auto* drafted = std::get_if<Drafted>(&*entry)) co_return drafted->run;
  if (auto* closed = std::get_if<Closed>(&*entry)) co_return closed->run;
  // Only Active is left at this point. A further state in StoredRun would need its own branch
  // above, or std::get throws.
  auto handle = std::get<Active>(*entry);
  auto snapshot = co_await handle->snapshot();
  co_return std::move(snapshot.run);
}

// Finds the live handle that the control methods work on. The entry stays Active after its run has
// ended, so callers must still check the run's status before changing it.
kelvo_base::Task<AppWorkflowService::Active> AppWorkflowService::active(std::string run_id) {
  auto entry = find(run_id);
  if (!entry) throw kelvo_base::Error("unknown workflow " + quote_id(run_id));
  if (auto* handle = std::get_if<Active>(&*entry)) co_return *handle;
  throw kelvo_base::Error("workflow " + quote_id(run_id) + " is not running");
}

kelvo_base::Task<kelvo_protocol::WorkflowsListResult> AppWorkflowService::list(
    kelvo_protocol::WorkflowsListParams params) {
  // The entries are copied first because taking a snapshot awaits, and the table lock must not be
  // held across a suspension. The listed runs may therefore date from slightly different moments.
  std::vector<StoredRun> entries;
  {
    std::shared_lock lock(runs_mutex_);
    entries.reserve(runs_.size());
    for (const auto& [id, entry] : runs_) entries.push_back(entry);
  }
  kelvo_protocol::WorkflowsListResult result;
  for (auto& entry : entries) {
    dw::WorkflowRun run;
    if (auto* drafted = std::get_if<Drafted>(&entry)) {
      run = drafted->run;
    } else if (auto* closed = std::get_if<Closed>(&entry)) {
      run = closed->run;
    } else {
      auto snapshot = co_await std::get<Active>(entry)->snapshot();
      run = std::move(snapshot.run);
    }
    // With a thread filter set, a run that has no thread never matches.
    if (params.thread_id && run.thread_id != params.thread_id) continue;
    if (!params.include_terminal && is_terminal(run.status)) continue;
    result.runs.push_back(summary_for_run(run));
  }
  // Sorting by id makes the result independent of the table's order. Planned ids end in a random
  // UUID, so the order says nothing about age.
  std::stable_sort(result.runs.begin(), result.runs.end(),
                   [](const auto& a, const auto& b) { return a.run_id < b.run_id; });
  co_return result;
}

kelvo_base::Task<kelvo_protocol::WorkflowsPlanResult> AppWorkflowService::plan(
    kelvo_protocol::WorkflowsPlanParams params) {
  // A given script wins over the prompt, which is then not looked at.
  const std::string text = params.script ? *params.script : prompt_workflow_source(params.prompt);
  // The workspace travels in the script's path field, and approve reads it back from there for the
  // approval record. An invalid script throws here, before anything is stored or published.
  dw::WorkflowScript script =
      script_from_source(text, dw::WorkflowScriptSourceKind::Generated, params.workspace, std::nullopt);
  std::string run_id = "workflow-" + kelvo_base::new_uuid_v4();
  dw::WorkflowCostEstimate estimate;
  // A plain text search: a script that mentions ctx.agents counts as one agent however many calls
  // it makes, and one that does not counts as none.
  const std::uint32_t agents = text.find("ctx.agents") != std::string::npos ? 1 : 0;
  estimate.min_child_agents = agents;
  estimate.max_child_agents = agents;
  // A quarter of the script's size in bytes, and at least one: 2000 bytes give 500, while 3 bytes
  // give 0 and are raised to 1.
  estimate.estimated_prompt_tokens = std::max<std::uint64_t>(1, text.size() / 4);
  dw::WorkflowRun run = drafted_run(run_id, params.thread_id, params.turn_id, std::move(script), std::move(estimate));
  // Stored before the events go out, so a client that reacts to them at once finds the run.
  put(run_id, Drafted{run, params.arguments ? *params.arguments : kelvo_base::Json()});

  auto drafted = payload_for<dw::WorkflowRunDrafted>(run);
  drafted.run = run;
  auto drafted_event = make_event<EventKind::WorkflowRunDrafted>(std::move(drafted));
  co_await publish(std::move(drafted_event));
  auto requested = payload_for<dw::WorkflowApprovalRequested>(run);
  // The approve method builds the same id from the run id. Both places must use one formula, or
  // clients cannot match the decision to the request.
  requested.approval_id = "approval-" + run.run_id;
  requested.run = run;
  auto requested_event = make_event<EventKind::WorkflowApprovalRequested>(std::move(requested));
  co_await publish(std::move(requested_event));
  co_return kelvo_protocol::WorkflowsPlanResult{std::move(run), true};
}

kelvo_base::Task<kelvo_protocol::WorkflowsApproveResult> AppWorkflowService::approve(
    kelvo_protocol::WorkflowsApproveParams params) {
  Drafted drafted;
  {
    // Lookup, state check and removal happen under one lock, so two approvals cannot both get the
    // draft. The check comes before the erase, so a run in another state stays in the table. The
    // lock must end with this block, as awaits follow.
    std::unique_lock lock(runs_mutex_);
    auto it = runs_.find(params.run_id);
    if (it == runs_.end()) throw kelvo_base::Error("unknown workflow " + quote_id(params.run_id));
    auto* entry = std::get_if<Drafted>(&it->second);
    if (!entry) throw kelvo_base::Error("workflow " + quote_id(params.run_id) + " is not awaiting approval");
    // Out of the table while the approval proceeds: a second approval of
    // the same run finds nothing to approve.
    drafted = std::move(*entry);
    runs_.erase(it);
  }
  dw::WorkflowRun& run = drafted.run;

  dw::WorkflowApproval approval;
  approval.approval_id = "approval-" + run.run_id;
  approval.run_id = run.run_id;
  // Hashed from the body that is about to run rather than copied from the script record. A missing
  // body counts as empty text here, and an approved run without a body fails further down.
  approval.script_hash = kelvo_dynamic_workflows::approval::workflow_script_hash(run.script.body.value_or(""));
  approval.workspace = run.script.source.path;
  approval.decision = params.decision;
  approval.approved_capabilities = {std::string(dw::kWorkflowChildAgentsCapability)};
  approval.reason = params.reason;
  approval.decided_at = DateTime::now_utc();

  // Deny is the one decision that stops the run; the code below treats the others as approval. A
  // denied run is recorded as Failed, and its error text tells it apart from a run that broke.
  if (params.decision == dw::WorkflowApprovalDecision::Deny) {
    dw::WorkflowRun denied = run;
    denied.status = dw::WorkflowRunStatus::Failed;
    denied.approval = approval;
    denied.error = "workflow approval denied";
    denied.completed_at = DateTime::now_utc();
    denied.updated_at = *denied.completed_at;
    // Stored as a copy before the event is published, so readers find the run again by the time
    // they hear of the denial, and the original can still go into the reply.
    put(denied.run_id, Closed{denied});
    auto payload = payload_for<dw::WorkflowRunDenied>(denied);
    payload.approval = approval;
    auto payload_event = make_event<EventKind::WorkflowRunDenied>(std::move(payload));
    co_await publish(std::move(payload_event));
    co_return kelvo_protocol::WorkflowsApproveResult{std::move(denied), std::move(approval)};
  }

  auto approved = payload_for<dw::WorkflowRunApproved>(run);
  approved.approval = approval;
  auto approved_event = make_event<EventKind::WorkflowRunApproved>(std::move(approved));
  co_await publish(std::move(approved_event));
  auto queued = payload_for<dw::WorkflowRunQueued>(run);
  queued.status = dw::WorkflowRunStatus::Queued;
  auto queued_event = make_event<EventKind::WorkflowRunQueued>(std::move(queued));
  // Both events are awaited before the script starts, so they are emitted ahead of the engine's
  // own events for this run.
  co_await publish(std::move(queued_event));

  // Its agents stand under the run's id when it has no thread: their
  // approvals and decisions reach the clients as the run's own events do,
  // and no thread log is looked for.
  if (!run.thread_id) runtime_->mark_unsaved_event_thread(run.run_id);

  // From here on a failure keeps the run, failed with its error, so that
  // the client that saw "workflows/approved" can still read what happened.
  std::exception_ptr failure;
  std::string failure_text;
  std::shared_ptr<dwe::WorkflowRunHandle> handle;
  // The script runs first and yields an execution, from which the agents are planned. They get
  // their models, the shared snapshot is filled, and only then does spawn_run start the work.
  try {
    if (!run.script.body) throw kelvo_base::Error("workflow script body is required to run");
    dwe::WorkflowRunRequest request;
    request.run_id = run.run_id;
    request.script = run.script;
    request.arguments = drafted.arguments;
    request.thread_id = run.thread_id;
    request.turn_id = run.turn_id;
    request.approval = approval;

    kelvo_dynamic_workflows::runner::WorkflowRunInput input;
    input.run_id = run.run_id;
    input.checkpoints = runner_.store.read_checkpoints(run.run_id);
    input.arguments = drafted.arguments;
    auto running = dwe::run_script(runner_.script_runtime, *run.script.body, std::move(input));
    dwe::WorkflowExecution execution = co_await std::move(running);

    dwe::plan::PlannedAgents agents = dwe::plan::plan_agents(run.run_id, run.thread_id, run.turn_id, execution);
    auto choosing = choose_agent_models(runtime_, run.thread_id, agents);
    co_await std::move(choosing);
    // Made const once the models are chosen. The handle and the running task share this map, and
    // restart_agent reads it without a lock, so it must not change from here on.
    auto planned = std::make_shared<const dwe::plan::PlannedAgents>(std::move(agents));
    auto shared = std::make_shared<dwe::SharedRunSnapshot>();
    // The snapshot needs its first state before spawn_run, since the task and the handle both work
    // on this shared object.
    shared->snapshot.run = dwe::initial_run(request, execution, *planned);
    auto control = std::make_shared<dwe::WorkflowRunControl>(false);
    handle = std::make_shared<dwe::WorkflowRunHandle>(dwe::WorkflowRunHandle{
        run.run_id, runner_.store, shared, control, planned, runner_.executor, runner_.events});
    // The execution is given away here, so planning and initial_run, which read it, have to come
    // earlier.
    auto task = dwe::spawn_run(runner_, shared, control, planned, std::move(execution));
    // The run may already be under way when its task is stored, so the slot is filled under its
    // own mutex. The guard ends with the try block, before the next await.
    std::lock_guard slot(handle->task->mutex);
    handle->task->handle.emplace(std::move(task));
  } catch (const kelvo_dynamic_workflows::script::WorkflowRuntimeError& e) {
    failure = std::current_exception();
    failure_text = e.display();
  } catch (const std::exception& e) {
    failure = std::current_exception();
    failure_text = full_error_text(e);
  }
  // The pointer, not the text, tells whether something failed, because an error text may be empty.
  // The caller gets a new error with the recorded text, not the original exception.
  if (failure) {
    dw::WorkflowRun failed = std::move(run);
    failed.status = dw::WorkflowRunStatus::Failed;
    failed.approval = approval;
    failed.error = failure_text;
    failed.completed_at = DateTime::now_utc();
    failed.updated_at = *failed.completed_at;
    // The id is copied out first. Passing failed.run_id by reference while the run is moved into
    // Closed would store the entry under an emptied key.
    const std::string id = failed.run_id;
    put(id, Closed{std::move(failed)});
    throw kelvo_base::Error(failure_text);
  }
  auto snapshot = co_await handle->snapshot();
  // From here on the other methods can reach the run through its handle. The run may have advanced
  // since approval, so the reply carries its live state rather than the draft.
  put(handle->run_id, Active{handle});
  co_return kelvo_protocol::WorkflowsApproveResult{std::move(snapshot.run), std::move(approval)};
}

kelvo_base::Task<dw::WorkflowRun> AppWorkflowService::pause(kelvo_protocol::WorkflowsPauseParams params) {
  auto handle = co_await active(params.run_id);
  // Set only when this call changed the run. It is copied under the lock, so the event below
  // describes exactly that change, whatever the run does after the lock is released.
  std::optional<dw::WorkflowRun> changed;
  {
    auto guard = co_await handle->shared->mutex.lock();
    auto& live = handle->shared->snapshot.run;
    // A finished run stays as it ended: pausing it changes nothing.
    if (!is_terminal(live.status)) {
      // The request and the visible status change under one lock, so a reader of the snapshot does
      // not see one without the other.
      handle->control->request_pause();
      live.status = dw::WorkflowRunStatus::Paused;
      live.updated_at = DateTime::now_utc();
      changed = live;
    }
  }
  if (changed) {
    auto payload = payload_for<dw::WorkflowRunPaused>(*changed);
    payload.reason = params.reason;
    // Sent on the engine's channel and not through publish, so it keeps its place among the
    // engine's events on the way to the bus.
    dwe::emit(handle->events, make_event<EventKind::WorkflowRunPaused>(std::move(payload)));
  }
  // Taken after the change, so the reply can already show later progress than the event.
  auto snapshot = co_await handle->snapshot();
  co_return std::move(snapshot.run);
}

kelvo_base::Task<dw::WorkflowRun> AppWorkflowService::resume(kelvo_protocol::WorkflowsResumeParams params) {
  auto handle = co_await active(params.run_id);
  std::optional<dw::WorkflowRun> changed;
  {
    auto guard = co_await handle->shared->mutex.lock();
    auto& live = handle->shared->snapshot.run;
    // An unfinished run need not be paused to pass this check: one that is already running gets a
    // new updated_at and another resumed event.
    if (!is_terminal(live.status)) {
      handle->control->request_resume();
      live.status = dw::WorkflowRunStatus::Running;
      live.updated_at = DateTime::now_utc();
      changed = live;
    }
  }
  if (changed) {
    auto payload = payload_for<dw::WorkflowRunResumed>(*changed);
    payload.status = dw::WorkflowRunStatus::Running;
    dwe::emit(handle->events, make_event<EventKind::WorkflowRunResumed>(std::move(payload)));
  }
  auto snapshot = co_await handle->snapshot();
  co_return std::move(snapshot.run);
}

kelvo_base::Task<dw::WorkflowRun> AppWorkflowService::stop(kelvo_protocol::WorkflowsStopParams params) {
  auto handle = co_await active(params.run_id);
  // Requested before waiting for the lock and whatever the status, so the signal is not delayed by
  // someone holding the snapshot.
  handle->control->request_stop();
  std::optional<dw::WorkflowRun> changed;
  {
    auto guard = co_await handle->shared->mutex.lock();
    auto& live = handle->shared->snapshot.run;
    // A run that completed just before the stop stays Completed, and no stopped event is sent.
    if (!is_terminal(live.status)) {
      const DateTime now = DateTime::now_utc();
      live.status = dw::WorkflowRunStatus::Stopped;
      live.completed_at = now;
      live.updated_at = now;
      changed = live;
    }
  }
  if (changed) {
    auto payload = payload_for<dw::WorkflowRunStopped>(*changed);
    payload.reason = params.reason;
    dwe::emit(handle->events, make_event<EventKind::WorkflowRunStopped>(std::move(payload)));
  }
  auto snapshot = co_await handle->snapshot();
  co_return std::move(snapshot.run);
}

// Runs one planned agent again with its original request and answers only when it has finished.
// The work happens inside this call, not in the run's own task.
kelvo_base::Task<kelvo_protocol::WorkflowsRestartAgentResult> AppWorkflowService::restart_agent(
    kelvo_protocol::WorkflowsRestartAgentParams params) {
  auto handle = co_await active(params.run_id);
  auto found = handle->planned_agents->find(params.agent_id);
  if (found == handle->planned_agents->end()) {
    throw kelvo_base::Error("unknown workflow agent " + quote_id(params.agent_id));
  }
  // The reference stays valid across the awaits below because the local handle keeps the map of
  // planned agents alive.
  const dwe::plan::PlannedAgent& planned = found->second;
  // Old results are dropped before the agent runs, so a restart that throws does not leave them in
  // place as current ones.
  handle->store.invalidate_agent_results(params.run_id, params.agent_id);
  dw::WorkflowRun copy;
  {
    // Only the copy is made under the lock. The agent may work for a long time, and holding the
    // lock meanwhile would block pause, stop and snapshots.
    auto guard = co_await handle->shared->mutex.lock();
    copy = handle->shared->snapshot.run;
  }
  dwe::WorkflowAgentExecutionContext context{copy.run_id, planned.phase_id, planned.agent_id,
                                            copy.thread_id,  copy.turn_id,     handle->control->stop_requested};
  // The plan is passed by value, so the executor can move the request out of its copy and a later
  // restart still finds the original.
  auto executing = handle->executor->execute_agent(std::move(context), planned);
  sd::SubagentResult result = co_await std::move(executing);
  // Stored under the key from the plan, so the new result takes the place of the invalidated one.
  kelvo_dynamic_workflows::store::WorkflowCachedAgentResult cached{planned.cache_key, result, DateTime::now_utc()};
  handle->store.append_agent_result(params.run_id, cached);
  {
    auto guard = co_await handle->shared->mutex.lock();
    for (auto& agent : handle->shared->snapshot.run.agents) {
      // There is no early exit, so each entry with this id is updated.
      if (agent.agent_id != params.agent_id) continue;
      agent.status = dw::WorkflowAgentStatus::Completed;
      // A model already shown for the agent is kept, while the other fields take the new result's
      // values.
      if (!agent.model) agent.model = result.model;
      agent.thread_id = result.thread_id;
      agent.turn_id = result.turn_id;
      agent.usage = result.usage;
      agent.exit_reason = result.exit_reason;
      agent.completed_at = DateTime::now_utc();
    }
  }
  auto snapshot = co_await handle->snapshot();
  for (const auto& agent : snapshot.run.agents) {
    if (agent.agent_id == params.agent_id) {
      co_return kelvo_protocol::WorkflowsRestartAgentResult{snapshot.run, agent};
    }
  }
  // Reached when the agent was planned but the run's own agent list has no entry for it.
  throw kelvo_base::Error("unknown workflow agent " + quote_id(params.agent_id));
}

// ---------------------------------------------------------------------------
// Roadmaps

AppRoadmapService::AppRoadmapService(std::filesystem::path workspace, std::filesystem::path state_root)
    : workspace_(std::move(workspace)),
      state_(std::make_unique<kelvo_roadmap::runtime::RoadmapRuntime>(workspace_, std::move(state_root))) {}

// Defaulted here, where the roadmap header is included, because a unique_ptr can delete its object
// only where that type is complete.
AppRoadmapService::~AppRoadmapService() = default;

}  // namespace kelvo_app_server
