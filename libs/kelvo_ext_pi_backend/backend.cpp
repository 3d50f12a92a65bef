/*
 * Drives the Pi agent as a child process over RPC and presents it as an agent backend. Methods
 * that need a live agent spawn an Rpc on the current executor and send it requests; connecting and
 * branching then hand that Rpc to a Session, which owns it from there on. Saved threads are read
 * from storage on blocking workers, so file access does not hold up the executor. Problems are
 * reported by throwing Error.
 */
#include "kelvo_ext_pi_backend/backend.hpp"

#include <boost/asio/this_coro.hpp>
#include <limits>

#include "kelvo_api/registry.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_ext_pi_backend/json_member.hpp"
#include "kelvo_ext_pi_backend/models.hpp"
#include "kelvo_ext_pi_backend/rpc.hpp"
#include "kelvo_ext_pi_backend/session.hpp"
#include "kelvo_ext_pi_backend/storage.hpp"

namespace kelvo_ext_pi_backend {

using kelvo_api::backend::AgentBackendSession;
using kelvo_api::backend::BackendModel;
using kelvo_api::backend::BackendStart;
using kelvo_base::Error;
using kelvo_base::Json;
using kelvo_base::Task;

namespace {

// Converts Pi's model list. The model equal to the active provider and id pair becomes the default
// and takes the levels Pi reported for it; the others get their levels from their own JSON entry.
// With no active pair, no model is marked as default.
std::vector<BackendModel> map_models(const kelvo_base::JsonArray& models,
                                     const std::optional<std::pair<std::string, std::string>>& active,
                                     const std::vector<std::string>& active_levels, const std::string& active_level) {
  std::vector<BackendModel> out;
  for (const Json& model : models) {
    auto [provider, id] = model_provider_and_id(model);
    BackendModel entry;
    if (active && active->first == provider && active->second == id) {
      entry.reasoning_efforts = active_levels;
      // The active level is used only if it is among the active levels. With levels "low" and
      // "high" and active level "off", the default becomes "low"; with no levels at all it is
      // "off".
      if (std::find(active_levels.begin(), active_levels.end(), active_level) != active_levels.end()) {
        entry.default_reasoning = active_level;
      } else {
        entry.default_reasoning = active_levels.empty() ? std::string("off") : active_levels.front();
      }
      entry.is_default = true;
    } else {
      entry.reasoning_efforts = model_thinking_levels(model);
      entry.default_reasoning = entry.reasoning_efforts.empty() ? std::string("off") : entry.reasoning_efforts.front();
    }
    const std::string* name = string_member(model, "name");
    entry.display_name = name ? *name : id;
    // A window outside 1 to 4294967295 is left unset rather than truncated: 4294967296 would
    // otherwise become 0 in the cast.
    if (auto window = member(model, "contextWindow").as_u64();
        window && *window >= 1 && *window <= std::numeric_limits<std::uint32_t>::max()) {
      entry.context_window = static_cast<std::uint32_t>(*window);
    }
    // Moved last, because the comparison and the display name above still read provider and id.
    entry.provider_id = std::move(provider);
    entry.id = std::move(id);
    out.push_back(std::move(entry));
  }
  return out;
}

// Both arguments are taken by value and moved into the lambda, so the blocking job owns its data
// and does not depend on the caller's variables.
Task<storage::SavedSession> find_saved(std::filesystem::path cwd, std::string thread_id) {
  auto finding = kelvo_base::spawn_blocking(
      [cwd = std::move(cwd), thread_id = std::move(thread_id)] { return storage::find(cwd, thread_id); });
  co_return co_await std::move(finding);
}

// The saved directory becomes the working directory of a new process. A relative or empty path
// would be resolved against this process's own directory, so it is refused.
std::filesystem::path saved_workspace(const storage::SavedSession& saved) {
  const std::filesystem::path cwd(saved.summary.workspace);
  if (!cwd.is_absolute()) throw Error("Pi session has no absolute workspace path");
  return cwd;
}

}  // namespace

// Starts a new session or resumes a saved one. The presence of start.thread_id decides; a new
// session has no snapshot.
Task<std::unique_ptr<AgentBackendSession>> PiBackend::connect(BackendStart start) const {
  const auto executor = co_await boost::asio::this_coro::executor;
  std::optional<kelvo_api::backend::BackendThreadSnapshot> snapshot;
  std::unique_ptr<Rpc> rpc;
  if (start.thread_id) {
    auto finding = find_saved(start.workspace, *start.thread_id);
    storage::SavedSession saved = co_await std::move(finding);
    const std::filesystem::path cwd = saved_workspace(saved);
    // A resumed process runs in the directory the session was saved with, not in start.workspace,
    // which serves only for the lookup.
    rpc = Rpc::spawn(executor, program_, cwd, PiProcessMode::Persistent, saved.path);
    // The summary is moved out only now, after the workspace has been read from it.
    snapshot = kelvo_api::backend::snapshot_from_summary(std::move(saved.summary));
  } else {
    rpc = Rpc::spawn(executor, program_, start.workspace, PiProcessMode::Persistent, std::nullopt);
  }
  auto connecting = Session::connect(std::move(rpc), std::move(start), std::move(snapshot));
  std::unique_ptr<AgentBackendSession> session = co_await std::move(connecting);
  co_return session;
}

// Reopens the source session in a new process, has Pi fork or clone it, and verifies by session id
// that a different session is now active. With an entry id the branch starts from that entry and
// also returns its prompt; without one the whole session is cloned.
Task<kelvo_api::backend::BackendBranch> PiBackend::branch_thread(std::filesystem::path workspace, std::string thread_id,
                                                                 std::optional<std::string> entry_id,
                                                                 std::optional<kelvo_api::backend::PolicyMode> policy_mode) const {
  using kelvo_api::backend::PolicyMode;
  // An unset mode is refused as well, which is what allows policy_mode to be dereferenced further
  // down. Checking first means that a refused call starts no process.
  if (policy_mode != PolicyMode::Bypass) throw Error("select Bypass mode or use --yolo to branch a Pi session");
  // thread_id is copied, not moved, because it is compared with Pi's session ids below.
  auto finding = find_saved(std::move(workspace), thread_id);
  storage::SavedSession saved = co_await std::move(finding);

  kelvo_api::backend::BackendBranch branch;
  // Collects the images of the first user item in the turn whose id equals entry_id. If no turn
  // matches, the list stays empty and the fork request is still sent.
  if (entry_id) {
    for (const auto& turn : saved.summary.turns) {
      if (turn.id != *entry_id) continue;
      for (const auto& item : turn.items) {
        if (const auto* user = std::get_if<kelvo_api::backend::history_item::User>(&item)) {
          branch.prompt_images = user->images;
          break;
        }
      }
      break;
    }
  }
  const std::filesystem::path cwd = saved_workspace(saved);

  const auto executor = co_await boost::asio::this_coro::executor;
  auto rpc = Rpc::spawn(executor, program_, cwd, PiProcessMode::Persistent, saved.path);
  // Confirms that the process really opened the requested session; otherwise the fork or clone
  // would act on another one.
  auto reopening = rpc->request(Json{{"type", "get_state"}});
  const Json reopened = co_await std::move(reopening);
  const std::string* reopened_id = string_member(reopened, "sessionId");
  if (!reopened_id || *reopened_id != thread_id) throw Error("Pi did not reopen the source session");

  // Built in steps: a conditional over two braced objects trips a GCC 12
  // false maybe-uninitialized warning at -O3.
  Json command = Json::object();
  command["type"] = entry_id ? "fork" : "clone";
  if (entry_id) command["entryId"] = *entry_id;
  auto branching = rpc->request(std::move(command));
  const Json branched = co_await std::move(branching);
  // Only an explicit true counts as cancelled; a missing or non-boolean member lets the branch go
  // on.
  if (member(branched, "cancelled").as_bool() == true) throw Error("a Pi extension cancelled branching");
  if (const std::string* text = string_member(branched, "text")) branch.prompt_text = *text;

  // The state is asked for again because the session id must have changed. An unchanged id means
  // that the process is still on the source session.
  auto checking = rpc->request(Json{{"type", "get_state"}});
  const Json state = co_await std::move(checking);
  const std::string* new_id = string_member(state, "sessionId");
  if (!new_id || new_id->empty() || *new_id == thread_id) throw Error("Pi did not create a new session");
  std::optional<kelvo_api::backend::BackendThreadSnapshot> snapshot;
  const Json& count = member(state, "messageCount");
  // A branch without messages gets no snapshot, and its file is not looked at. A count that cannot
  // be read as an unsigned number is treated like a non-empty branch, so the file is then
  // required.
  if (!(count.as_u64() == 0u)) {
    const std::string* file = string_member(state, "sessionFile");
    if (!file || !std::filesystem::path(*file).is_absolute()) {
      throw Error("Pi did not report an absolute branch file path");
    }
    // The path and the id are copied into the lambda, so the job does not refer to the JSON state.
    // The id goes along with the path to tell storage which session is expected.
    auto reading = kelvo_base::spawn_blocking(
        [path = std::filesystem::path(*file), id = *new_id] { return storage::read_created_branch(path, id); });
    storage::SavedSession created = co_await std::move(reading);
    snapshot = kelvo_api::backend::snapshot_from_summary(std::move(created.summary));
  }
  // The new session is described by its own id and the source's directory, so later use of start
  // refers to the branch and not to the source thread.
  BackendStart start;
  start.workspace = cwd.string();
  start.thread_id = *new_id;
  start.policy_mode = *policy_mode;
  // The same process carries on as the branch's session, and the state fetched above is passed
  // along.
  branch.session = Session::from_state(std::move(rpc), start, std::move(snapshot), state);
  co_return branch;
}

// Ephemeral sessions start without a session file and without a snapshot, so a thread id is
// refused before a process is spawned.
Task<std::unique_ptr<AgentBackendSession>> PiBackend::connect_ephemeral(BackendStart start) const {
  if (start.thread_id) throw Error("an ephemeral Pi session cannot resume history");
  const auto executor = co_await boost::asio::this_coro::executor;
  auto rpc = Rpc::spawn(executor, program_, start.workspace, PiProcessMode::Ephemeral, std::nullopt);
  auto connecting = Session::connect(std::move(rpc), std::move(start), std::nullopt);
  std::unique_ptr<AgentBackendSession> session = co_await std::move(connecting);
  co_return session;
}

Task<std::vector<kelvo_api::backend::BackendThreadSummary>> PiBackend::list_threads(
    std::string workspace, std::optional<std::size_t> limit) const {
  // The workspace is moved into the job, which works out the session paths and lists them on a
  // blocking worker.
  auto listing = kelvo_base::spawn_blocking([workspace = std::move(workspace), limit] {
    return storage::list(storage::SessionPaths::for_cwd(workspace), limit);
  });
  co_return co_await std::move(listing);
}

Task<std::optional<kelvo_api::backend::BackendThreadSnapshot>> PiBackend::read_saved_thread(
    std::string thread_id) const {
  // The error_code overload does not throw: if the current directory cannot be determined, the
  // lookup runs with an empty path.
  std::error_code ec;
  auto reading = read_saved_thread(std::filesystem::current_path(ec), std::move(thread_id));
  auto saved = co_await std::move(reading);
  std::optional<kelvo_api::backend::BackendThreadSnapshot> out;
  if (saved) out.emplace(kelvo_api::backend::snapshot_from_summary(std::move(*saved)));
  co_return out;
}

// The returned optional always holds a value; a failed lookup leaves as the exception thrown by
// the search.
Task<std::optional<kelvo_api::backend::BackendThreadSummary>> PiBackend::read_saved_thread(
    std::filesystem::path workspace, std::string thread_id) const {
  auto finding = find_saved(std::move(workspace), std::move(thread_id));
  storage::SavedSession saved = co_await std::move(finding);
  std::optional<kelvo_api::backend::BackendThreadSummary> out;
  out.emplace(std::move(saved.summary));
  co_return out;
}

// Starts a process in catalogue mode, reads the active model and its thinking levels, then fetches
// the model list and maps it. The state has to come first, because mapping needs the active model
// to choose the default.
Task<std::vector<BackendModel>> PiBackend::list_models(std::string workspace) const {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto rpc = Rpc::spawn(executor, program_, workspace, PiProcessMode::Catalogue, std::nullopt);
  auto reading = rpc->request(Json{{"type", "get_state"}});
  Json state = co_await std::move(reading);
  const Json& active_model = member(state, "model");
  const std::string* level = string_member(state, "thinkingLevel");
  const std::string active_level = level ? *level : std::string("off");
  std::optional<std::pair<std::string, std::string>> active;
  try {
    active = model_provider_and_id(active_model);
  } catch (const Error&) {
    // No active model: none is marked as the default.
  }
  // An active model without reasoning keeps this single level. For a reasoning model the list is
  // replaced by Pi's answer, so "off" remains only if Pi names it.
  std::vector<std::string> active_levels{"off"};
  const Json& reasoning = member(active_model, "reasoning");
  if (reasoning.is_bool() && reasoning.get_bool()) {
    auto asking = rpc->request(Json{{"type", "get_available_thinking_levels"}});
    Json data = co_await std::move(asking);
    const Json& levels = member(data, "levels");
    if (!levels.is_array()) throw Error("Pi did not return the active model's thinking levels");
    active_levels.clear();
    for (const Json& item : levels.get_array()) {
      // Entries that are not strings are skipped.
      if (const std::string* text = item.if_string()) active_levels.push_back(*text);
    }
  }
  auto listing = rpc->request(Json{{"type", "get_available_models"}});
  Json data = co_await std::move(listing);
  const Json& models = member(data, "models");
  if (!models.is_array()) throw Error("Pi did not return a model list");
  std::vector<BackendModel> out;
  // A mapping error is kept and rethrown later, because co_await is not allowed inside a catch
  // handler and the process is to be shut down before the error leaves.
  std::optional<Error> failure;
  try {
    out = map_models(models.get_array(), active, active_levels, active_level);
  } catch (const Error& e) {
    failure = e;
  }
  auto stopping = rpc->shutdown();
  co_await std::move(stopping);
  if (failure) throw *failure;
  co_return out;
}

kelvo_api::extension::ExtensionManifest PiBackendExtension::manifest() const {
  using kelvo_api::extension::ExtensionManifest;
  using kelvo_api::extension::ProvidedService;
  using kelvo_api::extension::ServiceKind;
  ExtensionManifest manifest = ExtensionManifest::builder("kelvo-ext-pi-backend", "Pi Agent Backend", "0.1.3")
                                   .description("Pi coding agent via JSONL RPC")
                                   .provides(ProvidedService{ServiceKind::AgentBackend, "pi"})
                                   .build();
  // The process capability is added to the built manifest directly; it tells the host that this
  // backend runs the "pi" program.
  manifest.required_capabilities.push_back({"process.pi", std::nullopt});
  return manifest;
}

void PiBackendExtension::install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const {
  // The backend is shared with the registry; no process starts until one of its methods needs one.
  builder.agent_backend(std::make_shared<PiBackend>("pi"));
}

}  // namespace kelvo_ext_pi_backend
