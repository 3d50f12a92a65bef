// "workflow/*" (import decisions over the scan of other agents' set-ups) and
// "workflows/*" (scripted runs and their scripts).
#include "kelvo_app_server/handlers/workflow_methods.hpp"

#include <cstdlib>
#include <functional>
#include <utility>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/errors.hpp"
#include "kelvo_app_server/handlers/blocking_outcome.hpp"
#include "kelvo_app_server/handlers/service_methods.hpp"
#include "kelvo_app_server/handlers/workflow_service.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_commands/workflows.hpp"
#include "kelvo_config/loader.hpp"
#include "kelvo_config/workflow_import/scanner.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_protocol/rpc.hpp"

namespace kelvo_app_server {

// The service is built on the first call. If several threads arrive together, call_once lets one
// of them build it while the rest wait; if building throws, the flag stays unset and the next call
// tries again. The reference stays good for as long as the server keeps its shared pointer.
AppWorkflowService& AppServer::workflow_service() {
  std::call_once(workflow_service_once_, [this] { workflow_service_ = std::make_shared<AppWorkflowService>(runtime_); });
  return *workflow_service_;
}

// Adds the thread under its own id, or replaces the entry that already has that id, so the latest
// copy wins. The id is copied out first because the thread itself is moved into the map in the
// same call.
void AppServer::cache_thread(kelvo_protocol::Thread thread) {
  std::unique_lock lock(thread_cache_mutex_);
  std::string id = thread.id;
  thread_cache_.insert_or_assign(std::move(id), std::move(thread));
}

namespace workflow_methods {
namespace {

namespace fs = std::filesystem;
namespace wi = kelvo_api::workflow;
using kelvo_api::events::EventKind;
using kelvo_api::events::make_event;
using kelvo_base::DateTime;
using kelvo_base::Json;

// Answered by workflow_enable when an item needs approval and the request does not give it. The
// separate code lets a client tell "ask the user and send again" apart from a real failure.
constexpr int kApprovalRequired = -32040;

// A service call as a method's answer: its record, or its failure as an
// internal error.
template <class T, class Wrap>
kelvo_base::Task<MethodOutcome> answer(kelvo_base::Task<T> task, Wrap wrap) {
  // The error is kept here and turned into an outcome after the handler has ended, so both a throw
  // from the service and one from wrap leave as an ordinary error answer instead of escaping the
  // coroutine.
  std::optional<JsonRpcError> failure;
  try {
    T value = co_await std::move(task);
    co_return wrap(std::move(value));
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  co_return error_outcome(std::move(*failure));
}
// For service calls whose value is already the whole result record. Calls that need the value
// reshaped first, such as those returning a run, pass their own wrap.
template <class T>
kelvo_base::Task<MethodOutcome> answer(kelvo_base::Task<T> task) {
  return answer(std::move(task), [](T value) { return result_of(value); });
}

// ---------------------------------------------------------------------------
// Import params

struct WorkflowScanParams {
  std::optional<std::string> workspace;
  // Off unless the request asks for it, so a plain scan stays within the workspace. Preview,
  // enable, ignore, remove and refresh have no such switch and look at the user's folders as well.
  bool include_user = false;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkflowScanParams>) {
  using kelvo_base::field;
  using P = WorkflowScanParams;
  return kelvo_base::record<P>("WorkflowScanParams", field("workspace", &P::workspace).skip_if_absent(),
                               field("includeUser", &P::include_user).with_default());
}
struct WorkflowPreviewParams {
  std::optional<std::string> workspace;
  // Narrows the preview to one item; when absent, each item the scan finds is previewed.
  std::optional<std::string> item_id;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkflowPreviewParams>) {
  using kelvo_base::field;
  using P = WorkflowPreviewParams;
  return kelvo_base::record<P>("WorkflowPreviewParams", field("workspace", &P::workspace).skip_if_absent(),
                               field("itemId", &P::item_id).skip_if_absent());
}
struct WorkflowEnableParams {
  std::optional<std::string> workspace;
  std::string item_id;
  // Serves twice: it lets an item that needs approval through, and it is stored in the decision as
  // approved_side_effects, even for an item that needed no approval.
  bool approve_side_effects = false;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkflowEnableParams>) {
  using kelvo_base::field;
  using P = WorkflowEnableParams;
  return kelvo_base::record<P>("WorkflowEnableParams", field("workspace", &P::workspace).skip_if_absent(),
                               field("itemId", &P::item_id),
                               field("approveSideEffects", &P::approve_side_effects).with_default());
}
// "workflow/ignore" and "workflow/remove".
struct WorkflowItemParams {
  std::optional<std::string> workspace;
  std::string item_id;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkflowItemParams>) {
  using kelvo_base::field;
  using P = WorkflowItemParams;
  return kelvo_base::record<P>("WorkflowItemParams", field("workspace", &P::workspace).skip_if_absent(),
                               field("itemId", &P::item_id));
}
struct WorkflowRefreshParams {
  std::optional<std::string> workspace;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkflowRefreshParams>) {
  return kelvo_base::record<WorkflowRefreshParams>(
      "WorkflowRefreshParams", kelvo_base::field("workspace", &WorkflowRefreshParams::workspace).skip_if_absent());
}

// ---------------------------------------------------------------------------
// Scanning and decisions

std::optional<fs::path> import_workspace(const AppServer& server, const std::optional<std::string>& given) {
  // The request's workspace comes first, then the runtime's, then the process's current folder.
  // The choice is made before any blocking work starts, and the result is passed on by value.
  if (given) return fs::path(*given);
  if (!server.runtime()->workspace().empty()) return server.runtime()->workspace();
  std::error_code error;
  fs::path cwd = fs::current_path(error);
  // The error_code overload keeps a current folder that cannot be read from throwing here; the
  // empty result becomes a server error in scan.
  if (error) return std::nullopt;
  return cwd;
}

// Blocking.
std::variant<wi::WorkflowImportScan, JsonRpcError> scan(const std::optional<fs::path>& workspace,
                                                        bool include_user) {
  // An unresolved workspace is checked here once, so the callers can hand over the result of
  // import_workspace as it is. Other failures may come as exceptions, which blocking turns into
  // error values.
  if (!workspace) {
    return JsonRpcError{kelvo_protocol::rpc_code::kServerError, "could not resolve workflow import workspace",
                        std::nullopt};
  }
  kelvo_config::workflow_import::WorkflowImportScanOptions options;
  options.workspace = *workspace;
  options.include_global = include_user;
  // User-wide roots are the configuration folder and then .agents under the home folder: with
  // HOME=/home/u the second is /home/u/.agents. If HOME is unset or empty, that second root is
  // left out, as otherwise it would become a path relative to the current folder.
  if (include_user) {
    options.global_roots.push_back(kelvo_config::config_dir());
    if (const char* home = std::getenv("HOME"); home && *home) options.global_roots.push_back(fs::path(home) / ".agents");
  }
  return kelvo_config::workflow_import::scan_workflow_imports(options);
}

// Does a fresh scan for each lookup instead of trusting an earlier one, so the hash and risk that
// a decision rests on are those of the source as it is now. User-wide roots are included, so an id
// from a scan with or without them can be looked up. Blocking; run it through find_item_off_loop.
std::variant<wi::WorkflowImportItem, JsonRpcError> find_item(const std::optional<fs::path>& workspace,
                                                             const std::string& item_id) {
  auto scanned = scan(workspace, true);
  if (auto* error = std::get_if<JsonRpcError>(&scanned)) return std::move(*error);
  // Iterates by mutable reference so that the match can be moved out; the rest of the scan is
  // thrown away on return.
  for (auto& item : std::get<wi::WorkflowImportScan>(scanned).items) {
    if (item.id == item_id) return std::move(item);
  }
  return JsonRpcError{kelvo_protocol::rpc_code::kInvalidParams, "unknown workflow import " + quote_id(item_id),
                      std::nullopt};
}

// Load, replace the item's decision, save: under the file's lock, so that
// two decisions at once both land.
kelvo_base::Task<wi::WorkflowImportDecision> record_decision(const wi::WorkflowImportItem& item,
                                                            wi::WorkflowImportDecisionKind kind, bool approved) {
  wi::WorkflowImportDecision decision;
  decision.item_id = item.id;
  decision.decision = kind;
  // The hash ties the decision to the content that was decided on. workflow_refresh later compares
  // it with the current hash to find items that changed after being enabled.
  decision.source_hash = item.source.hash;
  decision.approved_side_effects = approved;
  decision.decided_at = DateTime::now_utc();
  const fs::path file = workflow_decisions_path();
  auto lock = file_locks().for_path(file);
  // The guard lives until the coroutine ends, so it covers the load, the change and the save.
  // Released earlier, a second decision could load the old list and its save would drop this one.
  auto guard = co_await lock->lock();
  // Captures copies because the work runs away from this coroutine's thread. The returned 0
  // carries no meaning and is discarded; what matters is waiting for completion and receiving any
  // exception.
  std::function<int()> work = [file, decision]() {
    // A file that does not parse throws here, before anything is saved, so a damaged list is left
    // as it is rather than overwritten with a single entry.
    auto decisions = load_workflow_decisions(file);
    // Leaves at most one decision for each item, with the newest at the end. Enabling an item and
    // then ignoring it leaves just the Ignore entry, so refresh no longer checks that item for
    // staleness.
    std::erase_if(decisions, [&](const auto& d) { return d.item_id == decision.item_id; });
    decisions.push_back(decision);
    save_workflow_decisions(file, decisions);
    return 0;
  };
  auto writing = kelvo_base::spawn_blocking(std::move(work));
  (void)co_await std::move(writing);
  // Reached after the file has been written. A failed write throws out of the co_await above, so
  // callers that go on to emit an event know the decision is stored.
  co_return decision;
}

// Events are built into named locals before they are awaited: GCC 12 may
// destroy a braced temporary of a co_await's full expression early.
kelvo_base::Task<void> emit(AppServer& server, kelvo_api::events::KelvoEvent event) {
  (void)co_await server.runtime()->emit(std::move(event));
}

// Runs work on a blocking thread and gives back either its value or an error. The import handlers
// need this because scanning walks folders and reads files, which would otherwise hold up the
// event loop.
template <class T>
kelvo_base::Task<std::variant<T, JsonRpcError>> blocking(std::function<std::variant<T, JsonRpcError>()> work) {
  // The catch sits inside the function that is handed over, so an exception from work becomes an
  // error value there, and callers have one kind of failure to test for.
  std::function<std::variant<T, JsonRpcError>()> guarded = [work = std::move(work)]() -> std::variant<T, JsonRpcError> {
    try {
      return work();
    } catch (const std::exception& e) {
      return internal_error(e);
    }
  };
  auto task = kelvo_base::spawn_blocking(std::move(guarded));
  co_return co_await std::move(task);
}

// Scans and reports without reading or changing stored decisions. The detection event goes out
// before the answer is returned, and both are built from the same scan; a failed scan emits
// nothing.
kelvo_base::Task<MethodOutcome> workflow_scan(AppServer& server, WorkflowScanParams params) {
  auto workspace = import_workspace(server, params.workspace);
  std::function<std::variant<wi::WorkflowImportScan, JsonRpcError>()> work = [workspace, params] {
    return scan(workspace, params.include_user);
  };
  auto scanning = blocking<wi::WorkflowImportScan>(std::move(work));
  auto scanned = co_await std::move(scanning);
  if (auto* error = std::get_if<JsonRpcError>(&scanned)) co_return error_outcome(std::move(*error));
  auto& result = std::get<wi::WorkflowImportScan>(scanned);
  auto detected = make_event<EventKind::WorkflowImportsDetected>(wi::imports_detected(result, DateTime::now_utc()));
  co_await emit(server, std::move(detected));
  Json out = Json::object();
  out["scan"] = kelvo_base::to_json(result);
  co_return out;
}

// Marks the chosen items as previewed in the events and in the answer; the state is not written to
// the decisions file. An item id that matches nothing gives an empty list here, whereas enable,
// ignore and remove answer with an invalid-params error.
kelvo_base::Task<MethodOutcome> workflow_preview(AppServer& server, WorkflowPreviewParams params) {
  auto workspace = import_workspace(server, params.workspace);
  std::function<std::variant<wi::WorkflowImportScan, JsonRpcError>()> work = [workspace] { return scan(workspace, true); };
  auto scanning = blocking<wi::WorkflowImportScan>(std::move(work));
  auto scanned = co_await std::move(scanning);
  if (auto* error = std::get_if<JsonRpcError>(&scanned)) co_return error_outcome(std::move(*error));
  std::vector<wi::WorkflowImportItem> items;
  for (auto& item : std::get<wi::WorkflowImportScan>(scanned).items) {
    if (params.item_id && item.id != *params.item_id) continue;
    item.state = wi::WorkflowImportState::Previewed;
    items.push_back(std::move(item));
  }
  // Sends one event per item, in scan order, each awaited before the next. The items are copied
  // into the events because the same list is still needed for the answer.
  for (const auto& item : items) {
    auto previewed = make_event<EventKind::WorkflowImportPreviewed>(wi::WorkflowImportPreviewed{item, DateTime::now_utc()});
    co_await emit(server, std::move(previewed));
  }
  Json out = Json::object();
  out["items"] = kelvo_base::to_json(items);
  co_return out;
}

// The workspace is resolved before the work is queued, and both it and the id are captured by
// value, so the blocking thread needs nothing from the request or the server.
kelvo_base::Task<std::variant<wi::WorkflowImportItem, JsonRpcError>> find_item_off_loop(
    AppServer& server, const std::optional<std::string>& given, std::string item_id) {
  auto workspace = import_workspace(server, given);
  std::function<std::variant<wi::WorkflowImportItem, JsonRpcError>()> work = [workspace, item_id] {
    return find_item(workspace, item_id);
  };
  auto finding = blocking<wi::WorkflowImportItem>(std::move(work));
  co_return co_await std::move(finding);
}

// Goes through lookup, approval check, stored decision and event, in that order. A failure at one
// step ends the request, so an enabled event is not sent for a decision that was not saved.
kelvo_base::Task<MethodOutcome> workflow_enable(AppServer& server, WorkflowEnableParams params) {
  auto finding = find_item_off_loop(server, params.workspace, params.item_id);
  auto found = co_await std::move(finding);
  if (auto* error = std::get_if<JsonRpcError>(&found)) co_return error_outcome(std::move(*error));
  auto item = std::get<wi::WorkflowImportItem>(std::move(found));
  // Checked before anything is written: a refusal leaves the decisions file as it was. The error
  // carries the item's id, source and risk, so a client can show what is being approved and repeat
  // the call with approveSideEffects set to true.
  if (item.approval_required && !params.approve_side_effects) {
    Json data = Json::object();
    data["itemId"] = item.id;
    data["source"] = kelvo_base::to_json(item.source);
    data["risk"] = kelvo_base::to_json(item.risk);
    co_return error_outcome(
        JsonRpcError{kApprovalRequired, "workflow import " + quote_id(item.id) + " requires approval", std::move(data)});
  }
  // These two fields change the local copy that goes into the event and the answer. The stored
  // decision holds its own kind, hash, approval flag and time instead.
  item.state = wi::WorkflowImportState::Enabled;
  item.enabled_at = DateTime::now_utc();
  std::optional<JsonRpcError> failure;
  wi::WorkflowImportDecision decision;
  try {
    decision = co_await record_decision(item, wi::WorkflowImportDecisionKind::Enable, params.approve_side_effects);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return error_outcome(std::move(*failure));
  auto event = make_event<EventKind::WorkflowImportEnabled>(wi::WorkflowImportEnabled{item, decision, DateTime::now_utc()});
  co_await emit(server, std::move(event));
  Json out = Json::object();
  out["item"] = kelvo_base::to_json(item);
  out["decision"] = kelvo_base::to_json(decision);
  co_return out;
}

// Shared by ignore and remove. The item must still turn up in a scan, or the request ends with the
// unknown-import error and nothing is recorded.
kelvo_base::Task<MethodOutcome> workflow_decide(AppServer& server, WorkflowItemParams params,
                                                wi::WorkflowImportDecisionKind kind) {
  auto finding = find_item_off_loop(server, params.workspace, params.item_id);
  auto found = co_await std::move(finding);
  if (auto* error = std::get_if<JsonRpcError>(&found)) co_return error_outcome(std::move(*error));
  auto item = std::get<wi::WorkflowImportItem>(std::move(found));
  std::optional<JsonRpcError> failure;
  wi::WorkflowImportDecision decision;
  try {
    // Neither kind grants anything, so approval is stored as false; as the new entry replaces the
    // old one, an approval given by an earlier enable goes with it.
    decision = co_await record_decision(item, kind, false);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return error_outcome(std::move(*failure));
  Json out = Json::object();
  out["itemId"] = item.id;
  // Removal alone sends the disabled event and adds "state" to the answer. An ignored item is
  // answered with just its id and the decision.
  if (kind == wi::WorkflowImportDecisionKind::Remove) {
    auto event =
        make_event<EventKind::WorkflowImportDisabled>(wi::WorkflowImportDisabled{item.id, decision, DateTime::now_utc()});
    co_await emit(server, std::move(event));
    out["state"] = kelvo_base::to_json(wi::WorkflowImportState::Removed);
  }
  out["decision"] = kelvo_base::to_json(decision);
  co_return out;
}

kelvo_base::Task<MethodOutcome> workflow_ignore(AppServer& server, WorkflowItemParams params) {
  return workflow_decide(server, std::move(params), wi::WorkflowImportDecisionKind::Ignore);
}
// Removal is a recorded decision: the source that the scan found is not deleted, so later scans
// can still list the item.
kelvo_base::Task<MethodOutcome> workflow_remove(AppServer& server, WorkflowItemParams params) {
  return workflow_decide(server, std::move(params), wi::WorkflowImportDecisionKind::Remove);
}

// Compares a fresh scan with the stored decisions and reports enabled items whose source has
// changed. Nothing is written back: the item stays stale on each refresh until it is enabled
// again, which stores the new hash, or another decision replaces the enabling one.
kelvo_base::Task<MethodOutcome> workflow_refresh(AppServer& server, WorkflowRefreshParams params) {
  auto workspace = import_workspace(server, params.workspace);
  struct Refreshed {
    wi::WorkflowImportScan scan;
    // Each changed item, paired with the hash it had when it was enabled.
    std::vector<std::pair<wi::WorkflowImportItem, std::string>> stale;
  };
  const fs::path file = workflow_decisions_path();
  std::function<std::variant<Refreshed, JsonRpcError>()> work =
      [workspace, file]() -> std::variant<Refreshed, JsonRpcError> {
    auto scanned = scan(workspace, true);
    if (auto* error = std::get_if<JsonRpcError>(&scanned)) return std::move(*error);
    Refreshed out{std::get<wi::WorkflowImportScan>(std::move(scanned)), {}};
    const auto decisions = load_workflow_decisions(file);
    for (auto& item : out.scan.items) {
      for (const auto& decision : decisions) {
        // Ignore and Remove decisions are passed over, since their sources may change without
        // anyone having to look again.
        if (decision.item_id != item.id || decision.decision != wi::WorkflowImportDecisionKind::Enable) continue;
        // For example, an item enabled at hash "a1" that now scans as "b2" is marked Stale and
        // listed with "a1" as its previous hash; if it still scans as "a1", its state is left as
        // the scan set it.
        if (decision.source_hash != item.source.hash) {
          item.state = wi::WorkflowImportState::Stale;
          // The state has to be set before this copy is taken, so that the scan and the stale list
          // in the answer agree.
          out.stale.emplace_back(item, decision.source_hash);
        }
        // The first enabling decision settles the item, whether or not the hashes match, so an
        // item enters the stale list at most once per refresh.
        break;
      }
    }
    return out;
  };
  auto refreshing = blocking<Refreshed>(std::move(work));
  auto refreshed = co_await std::move(refreshing);
  if (auto* error = std::get_if<JsonRpcError>(&refreshed)) co_return error_outcome(std::move(*error));
  auto& result = std::get<Refreshed>(refreshed);
  std::vector<wi::WorkflowImportItem> stale;
  for (auto& [item, previous] : result.stale) {
    auto event = make_event<EventKind::WorkflowImportStale>(wi::WorkflowImportStale{item, previous, DateTime::now_utc()});
    co_await emit(server, std::move(event));
    stale.push_back(item);
  }
  Json out = Json::object();
  out["scan"] = kelvo_base::to_json(result.scan);
  out["stale"] = kelvo_base::to_json(stale);
  co_return out;
}

// ---------------------------------------------------------------------------
// Runs

kelvo_base::Task<MethodOutcome> workflows_plan(AppServer& server, kelvo_protocol::WorkflowsPlanParams params) {
  // This and the other run methods leave the work to the service and let answer turn its result or
  // exception into the reply.
  return answer(server.workflow_service().plan(std::move(params)));
}
kelvo_base::Task<MethodOutcome> workflows_approve(AppServer& server, kelvo_protocol::WorkflowsApproveParams params) {
  return answer(server.workflow_service().approve(std::move(params)));
}
kelvo_base::Task<MethodOutcome> workflows_list(AppServer& server, kelvo_protocol::WorkflowsListParams params) {
  return answer(server.workflow_service().list(std::move(params)));
}

// Wraps a run in the result record shared by the methods that answer with one; pause, resume and
// stop pass it to answer as their wrap.
MethodOutcome run_result(dw::WorkflowRun run) { return result_of(kelvo_protocol::WorkflowsRunResult{std::move(run)}); }

kelvo_base::Task<MethodOutcome> workflows_get(AppServer& server, kelvo_protocol::WorkflowsGetParams params) {
  // The flags are copied out because the lambda runs once the service has answered, by which time
  // params, a parameter of this plain function, may be gone.
  const bool body = params.include_script_body;
  const bool agents = params.include_agents;
  return answer(server.workflow_service().run(params.run_id), [body, agents](dw::WorkflowRun run) {
    // The service hands over the full run, and the parts that were not asked for are cut from this
    // copy alone. A client that gets an empty agents list without asking for agents cannot
    // conclude that the run has none.
    if (!body) run.script.body.reset();
    if (!agents) run.agents.clear();
    return run_result(std::move(run));
  });
}
kelvo_base::Task<MethodOutcome> workflows_pause(AppServer& server, kelvo_protocol::WorkflowsPauseParams params) {
  return answer(server.workflow_service().pause(std::move(params)), &run_result);
}
kelvo_base::Task<MethodOutcome> workflows_resume(AppServer& server, kelvo_protocol::WorkflowsResumeParams params) {
  return answer(server.workflow_service().resume(std::move(params)), &run_result);
}
kelvo_base::Task<MethodOutcome> workflows_stop(AppServer& server, kelvo_protocol::WorkflowsStopParams params) {
  return answer(server.workflow_service().stop(std::move(params)), &run_result);
}
kelvo_base::Task<MethodOutcome> workflows_restart_agent(AppServer& server,
                                                        kelvo_protocol::WorkflowsRestartAgentParams params) {
  return answer(server.workflow_service().restart_agent(std::move(params)));
}

// Writes the script of a run to the user's or the workspace's workflow folder. The run is fetched
// first, as it supplies both the script and the name that the request is checked against.
kelvo_base::Task<MethodOutcome> workflows_save(AppServer& server, kelvo_protocol::WorkflowsSaveParams params) {
  std::optional<JsonRpcError> failure;
  dw::WorkflowRun run;
  try {
    run = co_await server.workflow_service().run(params.run_id);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return error_outcome(std::move(*failure));
  // Saving cannot rename: the requested name must equal the one in the script's own metadata, so a
  // script is not stored under a name that contradicts it. The check comes before any
  // configuration or file is touched.
  if (params.name != run.script.name) {
    co_return error_outcome(internal_error("workflow save name " + quote_id(params.name) +
                                           " must match script metadata name " + quote_id(run.script.name)));
  }
  const fs::path workspace = server.runtime()->workspace();
  std::function<MethodOutcome()> work = [run = std::move(run), params, workspace]() -> MethodOutcome {
    const auto config = kelvo_config::load_config();
    const auto [user_dir, workspace_dir] = kelvo_config::resolve_workflow_directories(config.dynamic_workflows, workspace);
    // Scope picks between the two resolved folders, and the same flag later sets the source kind,
    // so the reported kind matches the place written to.
    const bool user = params.scope == kelvo_protocol::WorkflowsSaveScope::User;
    kelvo_commands::workflows::SaveWorkflowCommandRequest request{user ? user_dir : workspace_dir, run.script,
                                                                  params.overwrite};
    const fs::path saved = kelvo_commands::workflows::save_workflow_command(request);
    // The answer describes the stored script, so this copy gets the new kind, path and time after
    // the save has succeeded. The run's own script keeps its original source; the captured run is
    // const inside this lambda.
    dw::WorkflowScript script = run.script;
    script.source.kind = user ? dw::WorkflowScriptSourceKind::User : dw::WorkflowScriptSourceKind::Workspace;
    script.source.path = saved.string();
    script.updated_at = DateTime::now_utc();
    return result_of(kelvo_protocol::WorkflowsScriptResult{std::move(script)});
  };
  auto saving = off_loop(std::move(work));
  co_return co_await std::move(saving);
}

// ---------------------------------------------------------------------------
// Scripts

kelvo_base::Task<MethodOutcome> scripts_list(AppServer& server, kelvo_protocol::WorkflowsScriptsListParams params) {
  // The script methods work from the runtime's workspace, read before the work leaves the loop;
  // unlike the import methods, they do not fall back to the current folder.
  const fs::path workspace = server.runtime()->workspace();
  std::function<MethodOutcome()> work = [params, workspace] {
    return result_of(kelvo_protocol::WorkflowsScriptsListResult{list_scripts(workspace, params)});
  };
  auto listing = off_loop(std::move(work));
  co_return co_await std::move(listing);
}

kelvo_base::Task<MethodOutcome> scripts_read(AppServer& server, kelvo_protocol::WorkflowsScriptsReadParams params) {
  const fs::path workspace = server.runtime()->workspace();
  std::function<MethodOutcome()> work = [params, workspace] {
    auto script = find_script(workspace, params.script_id, params.name, params.source);
    // The lookup loads the script as a whole; the body is dropped afterwards unless the request
    // wants it, which keeps replies small for clients that need the metadata alone.
    if (!params.include_body) script.body.reset();
    return result_of(kelvo_protocol::WorkflowsScriptResult{std::move(script)});
  };
  auto reading = off_loop(std::move(work));
  co_return co_await std::move(reading);
}

// Finds the script by id alone, with no name or source to narrow the search, and removes its file
// only when deleteFile is set.
kelvo_base::Task<MethodOutcome> scripts_delete(AppServer& server,
                                               kelvo_protocol::WorkflowsScriptsDeleteParams params) {
  const fs::path workspace = server.runtime()->workspace();
  std::function<MethodOutcome()> work = [params, workspace] {
    auto script = find_script(workspace, params.script_id, std::nullopt, std::nullopt);
    // A script with no path has no file to remove, so the request fails even when no deletion was
    // asked for.
    if (!script.source.path) {
      throw kelvo_base::Error("workflow script " + quote_id(params.script_id) + " is not file-backed");
    }
    bool deleted = false;
    // Without this flag the call is a dry check: the id must exist and be backed by a file,
    // nothing is touched, and the answer says deleted is false.
    if (params.delete_file) {
      fs::remove(fs::path(*script.source.path));  // throws the file system's error
      deleted = true;
    }
    return result_of(kelvo_protocol::WorkflowsScriptsDeleteResult{params.script_id, deleted});
  };
  auto deleting = off_loop(std::move(work));
  co_return co_await std::move(deleting);
}

}  // namespace

fs::path workflow_decisions_path() {
  // The variable names the whole file, not a folder to put it in, and is read on each call.
  if (const char* path = std::getenv("KELVO_WORKFLOW_IMPORTS_PATH")) return fs::path(path);
  return kelvo_config::config_dir() / "workflow-imports.json";
}

std::vector<wi::WorkflowImportDecision> load_workflow_decisions(const fs::path& file) {
  // symlink_status looks at the link itself, so a link whose target is gone does not count as a
  // missing file: it goes on to the read below instead of passing for an empty list.
  std::error_code error;
  (void)fs::symlink_status(file, error);
  if (error) return {};
  const std::string text = kelvo_base::read_file(file);
  // Parse errors are thrown again with the file's path in front, as the parser's message alone
  // would not say which file to repair. The read stands outside the try, so its errors pass
  // through unchanged.
  try {
    return kelvo_base::from_json_text<std::vector<wi::WorkflowImportDecision>>(text);
  } catch (const std::exception& e) {
    throw kelvo_base::Error("invalid workflow import decisions in " + file.string() + ": " + e.what());
  }
}

// Replaces the whole file, so decisions must be the complete list and not just the changed entry.
// It takes no lock itself; record_decision holds the file's lock around its load and save.
void save_workflow_decisions(const fs::path& file, const std::vector<wi::WorkflowImportDecision>& decisions) {
  // A bare file name such as "imports.json" has no parent, and there is then no folder to create.
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  kelvo_base::write_file_atomic(file, kelvo_base::to_json_pretty(kelvo_base::to_json(decisions)));
}

// The handlers have internal linkage, so this table is what makes them reachable: a new one stays
// unused until it has a row here. The strings are the names clients send, and changing one breaks
// those clients.
void register_workflow_methods(RpcRouter& router) {
  using service_methods::typed;
  typed(router, "workflow/scan", &workflow_scan);
  typed(router, "workflow/preview", &workflow_preview);
  typed(router, "workflow/enable", &workflow_enable);
  typed(router, "workflow/ignore", &workflow_ignore);
  typed(router, "workflow/refresh", &workflow_refresh);
  typed(router, "workflow/remove", &workflow_remove);
  typed(router, "workflows/plan", &workflows_plan);
  typed(router, "workflows/approve", &workflows_approve);
  typed(router, "workflows/list", &workflows_list);
  typed(router, "workflows/get", &workflows_get);
  typed(router, "workflows/pause", &workflows_pause);
  typed(router, "workflows/resume", &workflows_resume);
  typed(router, "workflows/stop", &workflows_stop);
  typed(router, "workflows/restartAgent", &workflows_restart_agent);
  typed(router, "workflows/save", &workflows_save);
  typed(router, "workflows/scripts/list", &scripts_list);
  typed(router, "workflows/scripts/read", &scripts_read);
  typed(router, "workflows/scripts/delete", &scripts_delete);
}

}  // namespace workflow_methods
}  // namespace kelvo_app_server
