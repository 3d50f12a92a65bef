/*
 * Answers JSON-RPC requests by way of an agent backend: handle picks a method, which decodes its
 * params, calls the backend directly or sends a command to the thread's session task, and encodes
 * the answer as JSON. register_session gives a session its detached task and files a command
 * sender and a shared snapshot in registry_; from then on the session is reached through that
 * sender and seen through that snapshot. connect_lock_ puts reconnects, branches, unloads and turn
 * starts in order, while the plain mutexes cover short reads and writes and are not held across an
 * await.
 */
#include "kelvo_app_server/agent_backend/bridge.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <limits>
#include <system_error>

#include "kelvo_api/catalog.hpp"
#include "kelvo_api/inference_engine.hpp"
#include "kelvo_api/model_ref.hpp"
#include "kelvo_api/thread_store.hpp"
#include "kelvo_app_server/agent_backend/model_refs.hpp"
#include "kelvo_app_server/errors.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_protocol/models.hpp"
#include "kelvo_protocol/providers_records.hpp"
#include "kelvo_protocol/skills_commands.hpp"
#include "kelvo_protocol/thread_actions.hpp"
#include "kelvo_protocol/thread_backend_records.hpp"
#include "kelvo_protocol/thread_history.hpp"
#include "kelvo_protocol/thread_params.hpp"
#include "kelvo_protocol/thread_state.hpp"
#include "kelvo_protocol/threads_records.hpp"
#include "kelvo_protocol/turns_records.hpp"

namespace kelvo_app_server::agent_backend {

namespace {

using kelvo_base::Json;
using kelvo_base::Task;
using kelvo_api::policy_mode::PolicyMode;
namespace ti = kelvo_api::thread;
namespace kp = kelvo_protocol;

// Parameters of two methods no other header needs.
struct SessionEntriesParams {
  std::string thread_id;
  // Absent is passed to the session as no cursor; an empty text is refused in
  // simple_thread_command.
  std::optional<std::string> cursor;
  // Taken as 100 when absent. The range of 1 to 200 is checked in simple_thread_command, not while
  // decoding.
  std::optional<std::uint64_t> limit;
};
constexpr auto json_record(kelvo_base::JsonTag<SessionEntriesParams>) {
  using kelvo_base::field;
  using P = SessionEntriesParams;
  return kelvo_base::record<P>("ThreadSessionEntriesParams", field("threadId", &P::thread_id),
                               field("cursor", &P::cursor).skip_if_absent(), field("limit", &P::limit).skip_if_absent());
}

struct TerminalResizeParams {
  std::string thread_id;
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
};
constexpr auto json_record(kelvo_base::JsonTag<TerminalResizeParams>) {
  using kelvo_base::field;
  using P = TerminalResizeParams;
  return kelvo_base::record<P>("ThreadTerminalResizeParams", field("threadId", &P::thread_id),
                               field("columns", &P::columns), field("rows", &P::rows));
}

// Runs inside the method coroutines, so an exception from a bad record surfaces where handle
// awaits the method and becomes an error reply there.
template <class P>
P decode(const Json& params) {
  return kelvo_base::from_json<P>(params);
}

// The error_code form keeps a filesystem_error from escaping; a failure, such as a folder deleted
// under the process, becomes an Error whose text says what was being done.
std::filesystem::path current_dir_path() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) throw kelvo_base::Error("read the current working directory: " + ec.message());
  return cwd;
}

std::string current_dir() { return kelvo_base::from_utf8_lossy(current_dir_path().string()); }

// substr cuts its count to the text's length, so a text shorter than the prefix needs no check of
// its own: "thread" against "thread/terminal/" compares six characters with sixteen and is false.
bool has_prefix(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Both sides are string_views, so find compares contents and not pointers. N is deduced, which
// lets lists of different length share the search.
template <std::size_t N>
bool methods_contain(const std::array<std::string_view, N>& names, std::string_view method) {
  return std::find(names.begin(), names.end(), method) != names.end();
}

// Turns one stored backend item into the protocol's form. The items are history, so they are given
// as completed, save for a tool call that failed. An alternative added to the variant needs its
// own branch here: the final std::get accepts only Other and throws std::bad_variant_access for
// the rest.
ti::ThreadItem protocol_item(const be::BackendHistoryItem& item) {
  namespace hi = be::history_item;
  if (const auto* u = std::get_if<hi::User>(&item)) return ti::UserMessage{u->id, u->text, u->images, std::nullopt};
  if (const auto* a = std::get_if<hi::Agent>(&item)) {
    return ti::AgentMessage{a->id, a->text, std::nullopt, ti::ThreadItemStatus::Completed};
  }
  if (const auto* r = std::get_if<hi::Reasoning>(&item)) {
    // The backend's single text becomes the only element of the second list; the first list stays
    // empty.
    return ti::Reasoning{r->id, {}, {r->text}, ti::ThreadItemStatus::Completed};
  }
  if (const auto* c = std::get_if<hi::Compaction>(&item)) {
    return ti::Compaction{c->id, c->summary, ti::ThreadItemStatus::Completed};
  }
  if (const auto* t = std::get_if<hi::Tool>(&item)) {
    // The backend has one id for a call, so it fills both leading id members. Only the exact
    // status "failed" gives Failed; another text, even an empty one, counts as completed.
    return ti::ToolExecution{t->id,
                             t->id,
                             t->name,
                             t->status == "failed" ? ti::ThreadItemStatus::Failed : ti::ThreadItemStatus::Completed,
                             t->input,
                             t->output,
                             std::nullopt,
                             std::nullopt};
  }
  const auto& o = std::get<hi::Other>(item);
  return ti::Raw{o.id, o.payload, ti::ThreadItemStatus::Completed};
}

kp::Turn protocol_turn(const be::BackendHistoryTurn& turn) {
  kp::Turn out;
  out.id = turn.id;
  out.status = turn.status;
  out.started_at = turn.started_at;
  out.completed_at = turn.completed_at;
  out.usage = turn.usage;
  // Each item of the turn is converted and none is left out, which is what "full" tells the
  // reader. A change that trims items has to change this too.
  out.items_view = "full";
  for (const auto& item : turn.items) out.items.push_back(protocol_item(item));
  return out;
}

// Saturates where a bare cast would wrap: 4294967296 turns would become 0 by the cast, but give
// 4294967295 here.
std::uint32_t capped_count(std::size_t n) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// Builds a list entry from a saved thread's summary. The turns member is left unset, so the entry
// carries at most a count, and the times are taken as they are, whereas thread_from_snapshot puts
// the present time in place of a zero.
kp::Thread thread_from_summary(const std::string& backend_id, const be::BackendThreadSummary& summary) {
  kp::Thread thread;
  thread.id = summary.thread_id;
  thread.preview = summary.preview;
  thread.cwd = summary.workspace;
  thread.name = summary.name;
  thread.parent_thread_id = summary.parent_thread_id;
  auto split = split_backend_model(backend_id, summary.model, {});
  thread.model_provider = split.provider;
  thread.model = split.model;
  // A selection mode is given only with a known reasoning effort; otherwise the member stays unset
  // and the provider and model above speak for themselves.
  if (summary.reasoning) {
    thread.selection_mode =
        kelvo_api::inference_routing::model_selection_mode::Manual{split.provider, split.model, summary.reasoning};
  }
  thread.created_at = summary.created_at;
  thread.updated_at = summary.updated_at;
  // A summary without turns leaves the count unset and so does not claim that the thread is empty.
  if (!summary.turns.empty()) thread.message_count = capped_count(summary.turns.size());
  return thread;
}

// Reads "turnId"-less params' optional text member without failing.
std::optional<std::string> string_member(const Json& params, std::string_view key) {
  // A missing key and a value of another type, such as a number or null, give the same none, so
  // callers report both with one message.
  const Json* value = params.find(key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get_string();
}

}  // namespace

// Cuts a window of whole turns out of the thread, walking from the newest, or from the cursor,
// back towards the oldest. The kept turns stay in their old order, and page.before names the first
// of them for the next call. With turns A, B, C, D of 80 items each and the default limit of 160,
// the first page is C and D with before = C; the next, asked with C, is A and B and has no cursor.
HistoryPage history_page(kelvo_protocol::Thread thread, const std::optional<std::string>& before,
                         std::optional<std::uint64_t> limit, std::optional<std::uint64_t> max_bytes) {
  HistoryPage page;
  // Absent turns differ from an empty list: there is nothing to cut, so the thread passes through
  // unchanged and the page reports no older turns.
  if (!thread.turns) {
    page.thread = std::move(thread);
    return page;
  }
  auto& turns = *thread.turns;
  std::size_t start = turns.size();
  if (before) {
    auto found = std::find_if(turns.begin(), turns.end(), [&](const kp::Turn& t) { return t.id == *before; });
    if (found == turns.end()) throw kelvo_base::Error("unknown backend history cursor");
    // The cursor's turn is itself left out, as it closed the page before. A cursor on the very
    // first turn gives start = 0, an empty page and no further cursor.
    start = static_cast<std::size_t>(found - turns.begin());
  }
  constexpr std::uint64_t kMaxItems = 200;
  constexpr std::uint64_t kMaxBytes = 2097152;
  // Out-of-range requests are pulled into range, not refused: 0 becomes 1, 500 becomes 200, and an
  // absent limit becomes 160.
  const std::uint64_t item_limit = std::clamp<std::uint64_t>(limit.value_or(160), 1, kMaxItems);
  // An absent byte limit means the largest allowed, so a client can lower the bound but not raise
  // it.
  const std::uint64_t byte_limit = std::clamp<std::uint64_t>(max_bytes.value_or(kMaxBytes), 1, kMaxBytes);
  std::uint64_t items = 0;
  std::uint64_t bytes = 0;
  std::size_t first = start;
  // Takes one older turn per step until a limit would be passed. With a limit of 160 and turns of
  // 100, 50 and 20 items from the newest back, the first two make 150 and the third would make
  // 170, so two are kept. The loop stops there even if a still older turn would fit, because the
  // page must have no gaps.
  while (first > 0) {
    const auto& turn = turns[first - 1];
    // A turn without items still weighs one, so a long run of empty turns is bounded by the item
    // limit too.
    const std::uint64_t weight = std::max<std::size_t>(1, turn.items.size());
    // Measured on the turn's own JSON text. The commas between turns and the thread's other
    // members are not counted, so the byte limit bounds the turns and not the whole reply.
    const std::uint64_t size = kelvo_base::to_json_string(kelvo_base::to_json(turn)).size();
    // The newest turn always joins, so that paging moves on.
    if (first != start && (items + weight > item_limit || bytes + size > byte_limit)) break;
    items += weight;
    bytes += size;
    --first;
  }
  // The turns are moved, not copied, which leaves hollow elements in the old list. That list is
  // replaced just below, before the thread goes to the caller.
  std::vector<kp::Turn> kept(std::make_move_iterator(turns.begin() + static_cast<std::ptrdiff_t>(first)),
                             std::make_move_iterator(turns.begin() + static_cast<std::ptrdiff_t>(start)));
  // first above zero means that older turns remain. start was then above zero as well and the loop
  // kept at least one turn; the emptiness check covers front() all the same.
  if (first > 0 && !kept.empty()) {
    page.before = kept.front().id;
    page.has_more = true;
  }
  thread.turns = std::move(kept);
  page.thread = std::move(thread);
  return page;
}

// Failures share the one code, -32000, from the range JSON-RPC leaves to servers, so a client can
// tell them apart by the message only.
JsonRpcError backend_rpc_error(const std::exception& failure) {
  return JsonRpcError{-32000, full_error_text(failure), std::nullopt};
}

// Opens no session; connections are made when a method asks for one. Both pointers are used later
// without a null check, so the caller must pass real objects.
BackendBridge::BackendBridge(std::shared_ptr<be::AgentBackend> backend,
                             std::shared_ptr<kelvo_core::runtime::Runtime> runtime)
    : backend_(std::move(backend)), runtime_(std::move(runtime)) {}

// Waits for no session. An orderly end needs shutdown_sessions to be awaited before the bridge
// goes.
BackendBridge::~BackendBridge() = default;

// ---------------------------------------------------------------------------
// Routing

Task<std::optional<MethodOutcome>> BackendBridge::handle(const JsonRpcRequest& request) {
  // The request is held by reference over the await below, and its method name is passed on by
  // reference to some methods, so the caller has to keep the request alive until this task is
  // done.
  const std::string& method = request.method;
  // Absent params become a null Json, and the chosen method then decides whether it can work with
  // that.
  Json params = request.params.value_or(Json());
  const bool lifecycle = backend_->supports_thread_lifecycle();

  // A name added here also needs its own branch in simple_thread_command. The end of that method
  // takes whatever it has not matched for a change of the automation settings.
  static constexpr std::array<std::string_view, 10> kThreadCommands = {
      "thread/branch_points", "thread/session_entries", "thread/rename",  "thread/export",
      "thread/compact",       "thread/stats",           "thread/queue_modes", "thread/set_queue_modes",
      "thread/automation_settings", "thread/set_automation_settings"};
  // The same holds for turn_command, which treats a name it has not matched as "turn/abort_retry".
  static constexpr std::array<std::string_view, 5> kTurnCommands = {
      "turn/steer", "turn/follow_up", "turn/interrupt", "turn/clear_queue", "turn/abort_retry"};

  // Just one of three things comes out of the chain: a task in work, a text in refusal, or an
  // early empty return that leaves the method to the caller. Awaiting the task in a single place
  // gives all methods the same translation of errors.
  std::optional<Task<Json>> work;
  std::optional<std::string> refusal;
  if (method == "initialize") {
    work.emplace(initialize());
  } else if (method == "thread/start") {
    work.emplace(start(std::move(params)));
  } else if (method == "thread/resume") {
    if (lifecycle) {
      work.emplace(resume(std::move(params)));
    } else {
      refusal = "thread/resume is unsupported by this backend";
    }
  } else if (method == "thread/unload") {
    // Without a thread lifecycle this method goes back to the caller as not handled, while resume
    // and history are answered with an error.
    if (!lifecycle) co_return std::nullopt;
    work.emplace(unload(std::move(params)));
  } else if (method == "thread/history/read") {
    if (lifecycle) {
      work.emplace(history(std::move(params)));
    } else {
      refusal = "thread/history/read is unsupported by this backend";
    }
  } else if (method == "thread/read") {
    work.emplace(read(std::move(params)));
  } else if (method == "thread/list") {
    work.emplace(list(std::move(params)));
  } else if (method == "thread/branch") {
    work.emplace(branch(std::move(params)));
  } else if (method == "thread/archive") {
    work.emplace(archive(std::move(params)));
  } else if (method == "thread/delete" || method == "thread/move") {
    // Refused for each backend, whether it has a lifecycle or not, so that the caller does not
    // take the method for unhandled.
    refusal = method + " is unsupported by this backend";
  } else if (methods_contain(kThreadCommands, method)) {
    work.emplace(simple_thread_command(method, std::move(params)));
  } else if (method == "turn/start") {
    work.emplace(turn_start(std::move(params)));
  } else if (methods_contain(kTurnCommands, method)) {
    work.emplace(turn_command(method, std::move(params)));
  } else if (method == "model/list") {
    work.emplace(models());
  } else if (method == "providers/list") {
    work.emplace(providers());
  } else if (method == "model/select" || method == "providers/select") {
    work.emplace(select_model(method, std::move(params)));
  } else if (method == "thread/resolve_approval") {
    work.emplace(approve(std::move(params)));
  } else if (method == "thread/resolve_user_input") {
    work.emplace(answer(std::move(params)));
  } else if (has_prefix(method, "thread/terminal/")) {
    // Without a terminal the whole prefix is left to the caller, and with one so is a name outside
    // the three. The method terminal depends on this filter, since it takes the last of the three
    // without a check.
    if (!backend_->has_terminal()) co_return std::nullopt;
    if (method != "thread/terminal/read" && method != "thread/terminal/input" && method != "thread/terminal/resize") {
      co_return std::nullopt;
    }
    work.emplace(terminal(method, std::move(params)));
  } else {
    co_return std::nullopt;
  }

  if (refusal) co_return MethodOutcome(backend_rpc_error(kelvo_base::Error(*refusal)));
  std::optional<JsonRpcError> failure;
  Json result;
  try {
    // Only exceptions derived from std::exception become an error reply; others go on to the
    // caller.
    result = co_await std::move(*work);
  } catch (const std::exception& e) {
    failure = backend_rpc_error(e);
  }
  if (failure) co_return MethodOutcome(std::move(*failure));
  // The result alternative is named by index, so that overload resolution need not choose between
  // the result and the error for a Json value.
  co_return MethodOutcome(std::in_place_index<0>, std::move(result));
}

// ---------------------------------------------------------------------------
// Registry queries

BackendBridge::CommandSender BackendBridge::lookup_sender(const std::string& thread_id) const {
  // The sender is returned as a copy and the lock ends here, so a caller can wait on a send
  // without blocking the registry.
  std::shared_lock lock(registry_mutex_);
  auto found = registry_.find(thread_id);
  if (found == registry_.end()) throw kelvo_base::Error("unknown backend thread " + thread_id);
  return found->second.commands;
}

// Gives a copy of the entry. Its shared pointer keeps the snapshot alive even if the entry is
// erased meanwhile, but its mode is the one at the time of the copy.
std::optional<BackendBridge::ThreadHandle> BackendBridge::find_handle(const std::string& thread_id) const {
  std::shared_lock lock(registry_mutex_);
  auto found = registry_.find(thread_id);
  if (found == registry_.end()) return std::nullopt;
  return found->second;
}

// The id is taken by value because a coroutine may outlive the caller's argument. There is no
// await under the lock: a shared_mutex must be released by the thread that took it, and an await
// might resume on another.
Task<bool> BackendBridge::has_thread(std::string thread_id) const {
  std::shared_lock lock(registry_mutex_);
  co_return registry_.count(thread_id) != 0;
}

// None has two meanings: the thread is not registered, or it is and has no mode of its own.
Task<std::optional<PolicyMode>> BackendBridge::thread_mode(std::string thread_id) const {
  std::shared_lock lock(registry_mutex_);
  auto found = registry_.find(thread_id);
  if (found == registry_.end()) co_return std::nullopt;
  co_return found->second.mode;
}

// Changes only the registry entry; nothing is sent to the session. turn_start and "thread/compact"
// read the mode later when they are given none. Registering the thread again, as a reconnect does,
// resets it to none. False means that the thread is not registered.
Task<bool> BackendBridge::set_thread_mode(std::string thread_id, PolicyMode mode) {
  std::unique_lock lock(registry_mutex_);
  auto found = registry_.find(thread_id);
  if (found == registry_.end()) co_return false;
  found->second.mode = mode;
  co_return true;
}

// Copies the thread's open approvals and questions while the lock is held and sorts them after it
// is released, which keeps the lock short for the sessions that share the map.
BackendPendingPrompts BackendBridge::pending_prompts(const std::string& thread_id) const {
  BackendPendingPrompts out;
  {
    std::shared_lock lock(pending_->mutex);
    for (const auto& [id, entry] : pending_->by_id) {
      if (entry.thread_id != thread_id) continue;
      // The request variant holds an approval at index 0 and a question at index 1; changing their
      // order would change the meaning here without a compile error only if both types matched, so
      // keep the two in step.
      if (const auto* approval = std::get_if<0>(&entry.request)) {
        out.approvals.push_back(*approval);
      } else {
        out.questions.push_back(std::get<1>(entry.request));
      }
    }
  }
  // The map is ordered by id or not at all, so the age has to be restored by sorting. Prompts with
  // equal timestamps stay in the order the map gave them.
  auto by_time = [](const auto& a, const auto& b) { return a.timestamp < b.timestamp; };
  std::stable_sort(out.approvals.begin(), out.approvals.end(), by_time);
  std::stable_sort(out.questions.begin(), out.questions.end(), by_time);
  return out;
}

// The source is prefixed with the backend's id, so a source "user" of the backend "pi" reads
// "pi:user" and cannot be confused with a command of another origin.
kelvo_protocol::CommandDescriptor command_descriptor(std::string_view backend_id, const be::BackendCommand& command) {
  kelvo_protocol::CommandDescriptor out;
  out.name = command.name;
  out.description = command.description;
  out.source = std::string(backend_id) + ":" + command.source;
  return out;
}

// Shows the pattern the other session methods follow: command is given a thread id and a function
// that packs the reply sender into a command, and awaiting it gives the session's answer or throws
// its failure.
Task<std::vector<kelvo_protocol::CommandDescriptor>> BackendBridge::list_commands(std::string thread_id) {
  auto asking = command<std::vector<be::BackendCommand>>(
      thread_id, [](ReplySender<std::vector<be::BackendCommand>> reply) -> Command {
        return command::ListCommands{std::move(reply)};
      });
  auto commands = co_await std::move(asking);
  std::vector<kelvo_protocol::CommandDescriptor> out;
  const std::string id = backend_->id();
  for (const auto& c : commands) out.push_back(command_descriptor(id, c));
  co_return out;
}

// ---------------------------------------------------------------------------
// Sessions

kp::Thread BackendBridge::thread_from_snapshot(const std::string& thread_id, const std::string& model,
                                               be::BackendThreadSnapshot snapshot) const {
  // Builds the full protocol thread from a session's or a saved thread's snapshot. The snapshot is
  // taken by value so that its texts can be moved out; its turns are only read, as they are needed
  // for the count and the usage as well.
  kp::Thread thread;
  thread.id = thread_id;
  thread.preview = std::move(snapshot.preview);
  thread.cwd = std::move(snapshot.workspace);
  thread.name = std::move(snapshot.name);
  thread.parent_thread_id = std::move(snapshot.parent_thread_id);
  auto split = split_backend_model(backend_->id(), model, {});
  thread.model_provider = split.provider;
  thread.model = split.model;
  if (snapshot.reasoning) {
    thread.selection_mode =
        kelvo_api::inference_routing::model_selection_mode::Manual{split.provider, split.model, snapshot.reasoning};
  }
  const std::int64_t now = kelvo_base::DateTime::now_utc().unix_seconds();
  // Zero stands for a time the backend does not know. The present time takes its place, so the
  // thread sorts as new in list and does not sink to the bottom.
  thread.created_at = snapshot.created_at != 0 ? snapshot.created_at : now;
  thread.updated_at = snapshot.updated_at != 0 ? snapshot.updated_at : now;
  // The count is of turns and not of single items, as in thread_from_summary.
  thread.message_count = capped_count(snapshot.turns.size());
  std::vector<kp::Turn> turns;
  ti::ThreadUsageMetadata usage;
  for (const auto& turn : snapshot.turns) {
    turns.push_back(protocol_turn(turn));
    // Usage is added under the turn's id, and turns that report none add nothing to the totals.
    if (turn.usage) usage.add_turn_token_usage(turn.id, *turn.usage);
  }
  // Set even when it is empty, so history_page sees a thread with no turns and not one whose turns
  // are unknown.
  thread.turns = std::move(turns);
  // Any count, cache reads and writes included, makes the usage worth
  // showing.
  if (usage.prompt_tokens != 0 || usage.completion_tokens != 0 || usage.total_tokens != 0 ||
      usage.cached_prompt_tokens != 0 || usage.cache_creation_prompt_tokens != 0) {
    thread.usage = std::move(usage);
  }
  return thread;
}

// Makes sure that the runtime's store knows the thread, so that events can be logged under it. A
// failure ends here without reaching the caller.
Task<void> BackendBridge::ensure_store_record(const kp::Thread& thread) const {
  const auto& store = runtime_->thread_store();
  if (!store) co_return;
  try {
    auto existing = co_await store->load_thread_metadata(thread.id);
    // An existing record is left as it is; a reconnect therefore does not overwrite a title or a
    // workspace stored earlier.
    if (existing) co_return;
    ti::ThreadMetadata metadata;
    metadata.thread_id = thread.id;
    metadata.title = thread.name;
    metadata.workspace = thread.cwd;
    metadata.workspace_id = thread.workspace_id;
    metadata.root_id = thread.root_id;
    metadata.parent_thread_id = thread.parent_thread_id;
    // Empty texts are not stored, so an unknown provider or model stays unset in the record.
    if (!thread.model_provider.empty()) metadata.provider = thread.model_provider;
    if (!thread.model.empty()) metadata.model = thread.model;
    metadata.created_at = kelvo_base::DateTime::from_unix(thread.created_at);
    metadata.updated_at = kelvo_base::DateTime::from_unix(thread.updated_at);
    co_await store->create_thread(std::move(metadata));
  } catch (const std::exception&) {
    // The thread still works; the runtime tells of the log it cannot keep
    // on the first event that fails to append.
  }
}

Task<BackendBridge::Connected> BackendBridge::register_session(std::string cwd, std::optional<std::string> workspace_id,
                                                               std::optional<std::string> root_id,
                                                               std::optional<std::string> parent_thread_id,
                                                               std::unique_ptr<be::AgentBackendSession> session,
                                                               bool ephemeral) {
  // The id, model, effort and snapshot are all read before the session is moved into its task.
  // After that move the pointer here is empty and the session is the task's alone.
  const std::string thread_id = session->thread_id();
  Connected out;
  out.reasoning = session->reasoning().value_or("");
  out.thread = thread_from_snapshot(thread_id, session->model(), session->snapshot());
  // The backend's own folder counts first; the requested one is used only when the session names
  // none.
  if (out.thread.cwd.empty()) out.thread.cwd = cwd;
  out.thread.workspace_id = std::move(workspace_id);
  out.thread.root_id = std::move(root_id);
  // branch passes the source thread here, which then replaces the backend's own answer. connect
  // passes none, so the backend's parent stands.
  if (parent_thread_id) out.thread.parent_thread_id = std::move(parent_thread_id);

  // The session's events are kept in the thread's log as a native thread's
  // are, which needs the thread in the store first.
  if (!ephemeral) co_await ensure_store_record(out.thread);

  // The registry and the session task share this one object, and readers lock its mutex. The
  // thread returned to the caller is a separate copy and does not follow later changes.
  auto snapshot = std::make_shared<ThreadSnapshot>();
  snapshot->thread = out.thread;
  auto inbox = std::make_shared<SessionInbox>();
  auto [tx, rx] = command_channel(inbox);
  {
    std::unique_lock lock(registry_mutex_);
    // insert_or_assign, because a reconnect finds the closed handle of the old session under the
    // same id and must replace it. The new entry starts with no mode.
    registry_.insert_or_assign(thread_id, ThreadHandle{snapshot, std::move(tx), std::nullopt, ephemeral});
  }
  // The session, the receiving end of the channel and the inbox move to the task; the snapshot,
  // the runtime and the pending prompts are shared with it.
  SessionTaskInputs inputs{backend_->id(), std::move(session), std::move(rx), std::move(inbox),
                           snapshot,       runtime_,           pending_,      ephemeral};
  auto executor = co_await boost::asio::this_coro::executor;
  (void)kelvo_base::spawn(executor, run_session(std::move(inputs)));  // detached: ends with its channel
  co_return out;
}

// Opens one session, checks it and registers it. The caller takes connect_lock_ if it needs the
// order, for this method takes no lock around the opening.
Task<BackendBridge::Connected> BackendBridge::connect(std::string cwd, std::optional<std::string> model,
                                                      std::optional<std::string> thread_id, PolicyMode mode,
                                                      std::string workspace_id, std::string root_id,
                                                      std::optional<std::string> reasoning, bool ephemeral) {
  be::BackendStart start;
  // Copied and not moved, since the folder is needed again for the registration.
  start.workspace = cwd;
  start.model = std::move(model);
  start.thread_id = thread_id;
  start.policy_mode = mode;
  std::unique_ptr<be::AgentBackendSession> session;
  if (ephemeral) {
    auto opening = backend_->connect_ephemeral(std::move(start));
    session = co_await std::move(opening);
  } else {
    auto opening = backend_->connect(std::move(start));
    session = co_await std::move(opening);
  }
  if (!session) throw kelvo_base::Error("backend returned no session");
  if (reasoning) {
    // The effort goes to the session after it is open and before it is registered, so the snapshot
    // taken at registration comes after the change.
    auto selecting = session->select_model(std::nullopt, reasoning);
    co_await std::move(selecting);
  }
  // Checked before the registration, so a session under another id never enters the registry. The
  // throw drops the session along with its pointer.
  if (thread_id && *thread_id != session->thread_id()) {
    throw kelvo_base::Error("backend did not return the requested thread");
  }
  auto registering = register_session(std::move(cwd), std::move(workspace_id), std::move(root_id), std::nullopt,
                                      std::move(session), ephemeral);
  co_return co_await std::move(registering);
}

Task<kp::Thread> BackendBridge::ensure_backend_connected(std::string thread_id) {
  // Held until the connection is registered, so two requests for one thread cannot both open a
  // session: the second waits and then finds the first one's handle. A caller must therefore not
  // hold connect_lock_ already.
  auto guard = co_await connect_lock_.lock();
  {
    std::shared_lock lock(registry_mutex_);
    // unload puts an id here while the old session shuts down without connect_lock_. Connecting in
    // that span would put two sessions on one backend thread.
    if (stopping_.count(thread_id) != 0) {
      throw kelvo_base::Error("backend session " + thread_id + " is still shutting down; retry thread/resume");
    }
  }
  std::string workspace_id;
  std::string root_id;
  if (auto handle = find_handle(thread_id)) {
    // An open channel means that the session task still takes commands, so the snapshot is
    // returned and nothing is opened.
    if (!handle->commands.is_closed()) {
      std::shared_lock lock(handle->snapshot->mutex);
      co_return handle->snapshot->thread;
    }
    // A closed ephemeral session is final; only a persistent one goes on to be reconnected.
    if (handle->ephemeral) throw kelvo_base::Error("an ephemeral backend session cannot be resumed after disconnecting");
    std::shared_lock lock(handle->snapshot->mutex);
    // The store and the backend are not asked for these ids. They are carried over from the old
    // snapshot, or stay empty when the thread was not registered.
    workspace_id = handle->snapshot->thread.workspace_id.value_or("");
    root_id = handle->snapshot->thread.root_id.value_or("");
  }
  const std::string cwd = current_dir();
  const PolicyMode mode = runtime_->config().policy_mode;
  // The stored snapshot holds no reasoning effort, so a reconnect keeps the
  // backend's own.
  auto connecting = connect(cwd, std::nullopt, thread_id, mode, std::move(workspace_id), std::move(root_id),
                            std::nullopt, false);
  auto connected = co_await std::move(connecting);
  co_return std::move(connected.thread);
}

Task<kp::Thread> BackendBridge::read_thread(std::string thread_id) {
  // Looks in the cheapest place first: the live snapshot, then the backend's saved thread, then a
  // new connection. A registered thread is read from its snapshot even if its session has ended.
  if (auto handle = find_handle(thread_id)) {
    std::shared_lock lock(handle->snapshot->mutex);
    co_return handle->snapshot->thread;
  }
  // The saved thread of this folder, with the model it was saved with; no
  // session is opened to read it.
  auto reading = backend_->read_saved_thread(current_dir_path(), thread_id);
  auto saved = co_await std::move(reading);
  if (saved) {
    // The backend's id is preferred and the requested one fills in when it is empty.
    std::string saved_id = saved->thread_id.empty() ? thread_id : std::move(saved->thread_id);
    // The model and the id are moved out before the rest of the summary is consumed in the next
    // statement.
    std::string model = std::move(saved->model);
    co_return thread_from_snapshot(saved_id, model, be::snapshot_from_summary(std::move(*saved)));
  }
  // Reached only when the thread is neither registered nor saved in this folder; an unknown id
  // then fails with the backend's own error.
  auto connecting = ensure_backend_connected(thread_id);
  co_return co_await std::move(connecting);
}

namespace {
// Asks the session to shut down and waits for its answer. A closed channel counts as success,
// because there is no task left to stop.
Task<void> stop_session(BackendBridge::CommandSender commands) {
  auto [reply_tx, reply_rx] = kelvo_base::oneshot<Reply<Nothing>>();
  Command cmd = command::Shutdown{std::move(reply_tx)};
  bool sent = true;
  try {
    co_await commands.send(std::move(cmd));
  } catch (const kelvo_base::ChannelClosed&) {
    sent = false;
  }
  if (!sent) co_return;  // the task has already ended
  auto reply = co_await reply_rx.recv();
  // A failure inside the session comes back as a stored exception and is thrown again here, so the
  // one who asked for the shutdown sees it.
  if (reply.failure) std::rethrow_exception(reply.failure);
}
}  // namespace

Task<void> BackendBridge::shutdown_handle(ThreadHandle handle) {
  // A backend that hangs in its shutdown must not hold up an unload or the
  // server's exit: past the bound the handle is dropped, and the session
  // task ends once the backend lets go.
  bool timed_out = false;
  try {
    // Takes the handle's sender along, so it goes away with the attempt. Only the timeout is
    // turned into a new error below; a failure the session reports passes through unchanged.
    auto stopping = kelvo_base::timeout(shutdown_wait_, stop_session(std::move(handle.commands)));
    co_await std::move(stopping);
  } catch (const kelvo_base::TimeoutError&) {
    timed_out = true;
  }
  if (timed_out) throw kelvo_base::Error("backend session did not shut down in time");
}

namespace {
// Stores the failure and does not throw, so one session's trouble does not keep the others from
// being awaited. The slot it writes to must outlive the task.
Task<void> shutdown_into(Task<void> stopping, std::exception_ptr* failure) {
  try {
    co_await std::move(stopping);
  } catch (...) {
    *failure = std::current_exception();
  }
}
}  // namespace

// Stops all registered sessions at once and reports one failure at most. A backend without a
// thread lifecycle is left alone, and its registry entries stay.
Task<void> BackendBridge::shutdown_sessions() {
  if (!backend_->supports_thread_lifecycle()) co_return;
  auto guard = co_await connect_lock_.lock();
  std::vector<std::pair<std::string, ThreadHandle>> taken;
  {
    // The handles are taken and the registry cleared under one lock, so a later request finds no
    // thread and cannot send to a session that is about to stop.
    std::unique_lock lock(registry_mutex_);
    for (auto& entry : registry_) taken.emplace_back(entry.first, std::move(entry.second));
    registry_.clear();
  }
  // "First" in a fixed order: by thread id.
  std::sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Given its full size before the first task starts, because each task holds a pointer to its
  // element and growth would move the elements.
  std::vector<std::exception_ptr> failures(taken.size());
  std::vector<kelvo_base::JoinHandle<void>> running;
  auto executor = co_await boost::asio::this_coro::executor;
  // All shutdowns start before the first is awaited, so their time limits run side by side: three
  // hung sessions cost about one limit and not three.
  for (std::size_t i = 0; i < taken.size(); ++i) {
    auto stopping = shutdown_handle(std::move(taken[i].second));
    running.push_back(kelvo_base::spawn(executor, shutdown_into(std::move(stopping), &failures[i])));
  }
  // Each task is joined before a failure is looked at. Throwing sooner would free the slots while
  // tasks may still write to them.
  for (auto& handle : running) {
    auto joining = handle.join();
    co_await std::move(joining);
  }
  // Only the first failure in order of thread id is thrown; the others are dropped.
  for (auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

// ---------------------------------------------------------------------------
// Thread methods

Task<BackendBridge::Catalog> BackendBridge::catalog(std::optional<ProviderModel> wanted) {
  // Gathers the model list and the provider, model and effort in force. A call without a wanted
  // model asks the backend each time; a call with one may be answered from the cache.
  Catalog out;
  bool cached = false;
  if (wanted) {
    // A selection of a model listed moments ago need not ask the backend
    // again; everything else does.
    std::shared_lock lock(models_mutex_);
    // A list fetched 20 seconds ago that has the wanted model is used again; one of 40 seconds
    // ago, or one without the model, leads to a new listing. Provider ids are normalised before
    // they are compared, so different spellings of one provider match.
    if (models_cache_ && std::chrono::steady_clock::now() - models_cache_->fetched < std::chrono::seconds(30)) {
      for (const auto& model : models_cache_->models) {
        if (kelvo_api::model_ref::normalize_provider_id(model.provider_id) == wanted->provider &&
            model.id == wanted->model) {
          cached = true;
          break;
        }
      }
      if (cached) out.models = models_cache_->models;
    }
  }
  if (!cached) {
    // The backend is asked with no lock held, so a slow listing does not block other readers.
    // Calls that overlap may each ask, and the one that finishes last fills the cache.
    auto listing = backend_->list_models(current_dir());
    out.models = co_await std::move(listing);
    std::unique_lock lock(models_mutex_);
    models_cache_ = CachedModels{out.models, std::chrono::steady_clock::now()};
  }
  std::optional<SelectedBackendModel> selected;
  {
    std::shared_lock lock(selected_mutex_);
    selected = selected_;
  }
  // The list's default: the first model flagged so, else the first model.
  const be::BackendModel* fallback = out.models.empty() ? nullptr : &out.models.front();
  for (const auto& model : out.models) {
    if (model.is_default) {
      fallback = &model;
      break;
    }
  }
  // An explicit selection decides the provider and the model; without one the list's default does.
  if (selected) {
    out.provider = selected->provider;
  } else if (fallback) {
    out.provider = kelvo_api::model_ref::normalize_provider_id(fallback->provider_id);
  } else {
    // With no selection and an empty list, the provider comes from the backend's id alone and the
    // model below stays an empty text.
    out.provider = split_backend_model(backend_->id(), "", {}).provider;
  }
  out.model = selected ? selected->model : fallback ? fallback->id : std::string();
  if (selected && selected->reasoning) {
    out.reasoning = *selected->reasoning;
  } else if (fallback && fallback->default_reasoning) {
    out.reasoning = *fallback->default_reasoning;
  } else {
    // Used when neither the selection nor the default model names an effort, so this field is
    // never empty for want of a source.
    out.reasoning = "medium";
  }
  co_return out;
}

Task<Json> BackendBridge::initialize() {
  auto loading = catalog();
  auto current = co_await std::move(loading);
  kp::InitializeResult result;
  result.backend = backend_->id();
  result.provider = current.provider;
  result.model = current.model;
  result.cwd = current_dir();
  // The capabilities are set only for a backend with a terminal; for others the member stays
  // unset.
  if (backend_->has_terminal()) result.backend_capabilities = kp::AgentBackendCapabilities{true};
  co_return kelvo_base::to_json(result);
}

Task<Json> BackendBridge::models() {
  auto loading = catalog();
  auto current = co_await std::move(loading);
  // The protocol's own record, so that a model without a default effort
  // says so with null, as native models do.
  kp::ModelListResult result;
  result.models.reserve(current.models.size());
  for (const auto& model : current.models) {
    kp::Model entry;
    entry.id = model.id;
    entry.name = model.display_name;
    entry.backend = backend_->id();
    entry.model_provider = kelvo_api::model_ref::normalize_provider_id(model.provider_id);
    entry.default_reasoning_effort = model.default_reasoning;
    entry.reasoning_efforts = model.reasoning_efforts;
    // Marks the model in force, which after a selection need not be the one the backend flags as
    // default. The provider is compared too, because two providers may offer the same model id.
    entry.is_default = entry.model_provider == current.provider && model.id == current.model;
    result.models.push_back(std::move(entry));
  }
  co_return kelvo_base::to_json(result);
}

// Presents the backend's models as provider descriptors, one for each provider, with the current
// choice at the top level. The list is grouped first, since a provider's models need not stand
// next to each other.
Task<Json> BackendBridge::providers() {
  auto loading = catalog();
  auto current = co_await std::move(loading);
  const auto requested_window = runtime_->config().model_context_window;
  const std::string id = backend_->id();
  // A backend id with no display name below is shown as it is.
  std::string backend_name = id;
  if (id == "pi") backend_name = "Pi";
  if (id == "claude-code") backend_name = "Claude Code";
  if (id == "antigravity") backend_name = "Antigravity";
  if (id == "codex") backend_name = "Codex";
  // Groups in the order of each provider's first model.
  std::vector<std::pair<std::string, std::vector<const be::BackendModel*>>> groups;
  for (const auto& model : current.models) {
    std::string provider = kelvo_api::model_ref::normalize_provider_id(model.provider_id);
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == provider; });
    if (group == groups.end()) {
      groups.emplace_back(provider, std::vector<const be::BackendModel*>{});
      // emplace_back may move the vector's storage and make the found iterator invalid, so it is
      // taken afresh from the end.
      group = groups.end() - 1;
    }
    // Points into current.models, which stays unchanged until the reply is built; altering that
    // list below would leave these pointers dangling.
    group->second.push_back(&model);
  }
  kelvo_base::JsonArray descriptors;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const auto& [provider, models] = groups[i];
    kelvo_base::JsonArray listed;
    for (const auto* model : models) {
      kelvo_api::inference_engine::ModelDescriptor descriptor;
      descriptor.id = model->id;
      descriptor.name = model->display_name;
      descriptor.default_reasoning = model->default_reasoning;
      for (const auto& effort : model->reasoning_efforts) descriptor.supported_reasoning.push_back({effort, ""});
      // The backend's own window comes first. Without one, the catalog works it out from the
      // provider, the model and the window set in the configuration.
      descriptor.context_window = model->context_window
                                      ? model->context_window
                                      : kelvo_api::catalog::effective_model_context_window(provider, model->id,
                                                                                           requested_window);
      listed.push_back(kelvo_base::to_json(descriptor));
    }
    const std::string name = provider_display_name(provider);
    // The sign-in state and the capability flags are fixed values and not asked of the backend.
    // sort_order repeats the group's place, which is the order of first appearance.
    descriptors.push_back(Json{{"id", provider},
                               {"name", name},
                               {"description", name + " via " + backend_name + " backend"},
                               {"auth_type", "none"},
                               {"auth_label", nullptr},
                               {"authenticated", true},
                               {"auth_detail", nullptr},
                               {"recommended", provider == current.provider},
                               {"sort_order", static_cast<std::uint64_t>(i)},
                               {"capabilities", Json{{"streaming", true},
                                                     {"tool_calls", true},
                                                     {"parallel_tool_calls", true},
                                                     {"reasoning_summaries", false},
                                                     {"structured_output", false},
                                                     {"image_input", false},
                                                     {"prompt_cache", false},
                                                     {"provider_metadata", true},
                                                     {"tool_search", false}}},
                               {"models", Json(std::move(listed))}});
  }
  kelvo_api::inference_routing::ModelSelectionMode mode =
      kelvo_api::inference_routing::model_selection_mode::Manual{current.provider, current.model, current.reasoning};
  co_return Json{{"active_backend", id},
                 {"active_provider", current.provider},
                 {"active_model", current.model},
                 {"active_reasoning", current.reasoning},
                 {"selectionMode", kelvo_base::to_json(mode)},
                 {"routingOptions", Json::array()},
                 {"providers", Json(std::move(descriptors))}};
}

// Resolves the request to one model of the backend's list and then applies it. With a thread
// named, "pi" and the terminal backend apply it in that session by a command; otherwise it is kept
// in selected_, where later threads and turns pick it up.
Task<Json> BackendBridge::select_model(const std::string& method, Json params_json) {
  const std::string id = backend_->id();
  const bool terminal = backend_->has_terminal();
  std::optional<std::string> backend;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> reasoning;
  std::optional<std::string> thread_id;
  if (method == "model/select") {
    auto params = decode<kp::ModelSelectParams>(params_json);
    if (std::holds_alternative<kp::model_select_choice::Auto>(params.selection)) {
      throw kelvo_base::Error("automatic model routing is unavailable for this backend");
    }
    auto& manual = std::get<kp::model_select_choice::Manual>(params.selection);
    backend = manual.backend;
    provider = manual.provider;
    model = manual.model;
    reasoning = manual.reasoning;
    thread_id = params.thread_id;
  } else {
    auto params = decode<kp::ProviderSelectParams>(params_json);
    backend = params.backend;
    provider = params.provider;
    model = params.model;
    reasoning = params.reasoning;
    thread_id = params.thread_id;
  }
  auto requested = parse_backend_selection(id, backend, provider, model);
  std::optional<ProviderModel> wanted;
  // The cached list can be searched only with both parts known, so a partial request makes catalog
  // ask the backend.
  if (requested.provider && requested.model) wanted = ProviderModel{*requested.provider, *requested.model};
  auto loading = catalog(wanted);
  auto current = co_await std::move(loading);
  const std::string chosen_provider = requested.provider ? *requested.provider : current.provider;
  std::optional<kp::Thread> connected;
  // The thread's model may be needed just below and the session must be registered to take the
  // command, so the terminal backend connects first.
  if (terminal && thread_id) {
    auto connecting = ensure_backend_connected(*thread_id);
    connected = co_await std::move(connecting);
  }
  std::string chosen_model;
  // The model is sought in order: the request's, the connected thread's if the provider is the
  // same, the "pi" thread's on the same condition, the current one, the provider's flagged
  // default, and last the provider's first model.
  if (requested.model) {
    chosen_model = *requested.model;
  } else if (thread_id && connected && connected->model_provider == chosen_provider) {
    chosen_model = connected->model;
  } else {
    bool found_in_thread = false;
    if (thread_id && id == "pi") {
      auto handle = find_handle(*thread_id);
      // This path needs a live snapshot and does not connect by itself, so a thread that is not
      // registered is an error.
      if (!handle) throw kelvo_base::Error("unknown backend thread " + *thread_id);
      std::shared_lock lock(handle->snapshot->mutex);
      if (handle->snapshot->thread.model_provider == chosen_provider) {
        chosen_model = handle->snapshot->thread.model;
        found_in_thread = true;
      }
    }
    if (!found_in_thread) {
      // For a "pi" thread the bridge-wide current model is passed over, because the thread has its
      // own. If the request names another provider than the thread uses, the choice falls to that
      // provider's list.
      if (!(thread_id && id == "pi") && chosen_provider == current.provider && !current.model.empty()) {
        chosen_model = current.model;
      } else {
        const be::BackendModel* first = nullptr;
        const be::BackendModel* marked = nullptr;
        for (const auto& m : current.models) {
          if (kelvo_api::model_ref::normalize_provider_id(m.provider_id) != chosen_provider) continue;
          if (!first) first = &m;
          if (m.is_default && !marked) marked = &m;
        }
        // If the provider has no model in the list, chosen_model stays empty and the lookup below
        // fails with a text that ends in the provider and a slash.
        if (marked) {
          chosen_model = marked->id;
        } else if (first) {
          chosen_model = first->id;
        }
      }
    }
  }
  // Even a model taken from a thread or an earlier selection must be in the present list, so one
  // the backend no longer offers is refused before anything changes.
  const be::BackendModel* listed = nullptr;
  for (const auto& m : current.models) {
    if (kelvo_api::model_ref::normalize_provider_id(m.provider_id) == chosen_provider && m.id == chosen_model) {
      listed = &m;
      break;
    }
  }
  if (!listed) throw kelvo_base::Error("unknown " + id + " model " + chosen_provider + "/" + chosen_model);
  // An effort not asked for falls back to the listed model's default and may still be none.
  std::optional<std::string> chosen_reasoning = reasoning ? reasoning : listed->default_reasoning;
  // The model's default effort is accepted even when the list of efforts leaves it out. With
  // default "medium" and efforts "low" and "high", "medium" and "low" pass and "max" is refused.
  if (terminal && chosen_reasoning && chosen_reasoning != listed->default_reasoning &&
      std::find(listed->reasoning_efforts.begin(), listed->reasoning_efforts.end(), *chosen_reasoning) ==
          listed->reasoning_efforts.end()) {
    throw kelvo_base::Error("Claude Code model " + chosen_model + " does not support effort " + *chosen_reasoning);
  }

  SelectedBackendModel applied{chosen_provider, chosen_model, chosen_reasoning};
  if (thread_id && (id == "pi" || terminal)) {
    // The lambda reads applied by reference; the variable is overwritten only after the answer has
    // arrived. The answer counts, so the reply tells what the session took and not what was asked.
    auto selecting = command<SelectedBackendModel>(*thread_id, [&applied](ReplySender<SelectedBackendModel> reply) -> Command {
      return command::SelectModel{applied.provider, applied.model, applied.reasoning, std::move(reply)};
    });
    applied = co_await std::move(selecting);
  } else {
    {
      // This selection belongs to the whole bridge: it is also the default for other threads, even
      // when the request names one.
      std::unique_lock lock(selected_mutex_);
      selected_ = applied;
    }
    if (!terminal && thread_id) {
      // The snapshot is changed at once so that reads show the new model before the next turn. A
      // thread that is not registered is no error here.
      if (auto handle = find_handle(*thread_id)) {
        std::unique_lock lock(handle->snapshot->mutex);
        auto& thread = handle->snapshot->thread;
        thread.model_provider = applied.provider;
        thread.model = applied.model;
        thread.selection_mode =
            kelvo_api::inference_routing::model_selection_mode::Manual{applied.provider, applied.model, applied.reasoning};
      }
    }
  }
  // Both methods give the same members, and "model/select" adds the selection mode. Missing values
  // are sent as null, so the set of keys stays the same.
  Json out;
  if (method == "model/select") {
    kelvo_api::inference_routing::ModelSelectionMode mode =
        kelvo_api::inference_routing::model_selection_mode::Manual{applied.provider, applied.model, applied.reasoning};
    out["selectionMode"] = kelvo_base::to_json(mode);
  }
  out["backend"] = Json(id);
  out["provider"] = Json(applied.provider);
  out["model"] = Json(applied.model);
  out["reasoning"] = applied.reasoning ? Json(*applied.reasoning) : Json();
  out["modelProfile"] = Json();
  out["modelSwitchSummary"] = Json();
  co_return out;
}

Task<Json> BackendBridge::start(Json params_json) {
  auto params = decode<kp::ThreadStartParams>(params_json);
  const bool terminal = backend_->has_terminal();
  // Lives to the end of the method, so for the terminal backend the whole start is in order with
  // reconnects and turn starts. Other backends take no lock and may open new threads side by side.
  std::optional<kelvo_base::AsyncMutexGuard> guard;
  if (terminal) guard.emplace(co_await connect_lock_.lock());
  const std::string cwd = params.cwd ? *params.cwd : current_dir();
  // Checked before anything is opened. Only a folder the client sends can fail here, as
  // current_dir gives an absolute path.
  if (terminal && !std::filesystem::path(cwd).is_absolute()) {
    throw kelvo_base::Error("Claude Code requires an absolute working directory");
  }
  std::optional<SelectedBackendModel> selected;
  {
    std::shared_lock lock(selected_mutex_);
    // Copied under the lock, so the provider, model and effort used below belong to one selection
    // even if another request changes it meanwhile.
    selected = selected_;
  }
  const std::string id = backend_->id();
  RequestedSelection requested;
  std::optional<std::string> selection_reasoning;
  if (terminal) {
    // The interactive program keeps its own configuration and sessions.
    if (params.service_tier || params.tool_allowlist || params.developer_instructions || params.external_tools ||
        params.mcp_auth_token || params.runner || params.ephemeral) {
      throw kelvo_base::Error("the interactive backend uses Claude Code's local configuration and persistent sessions");
    }
    std::optional<std::string> wanted_backend;
    std::optional<std::string> wanted_provider = params.model_provider;
    std::optional<std::string> wanted_model = params.model;
    selection_reasoning = params.reasoning;
    // A structured selection replaces the separate provider, model and effort fields as a whole
    // and is not merged with them.
    if (params.selection) {
      if (std::holds_alternative<kp::model_select_choice::Auto>(*params.selection)) {
        throw kelvo_base::Error("automatic model routing is unavailable for this backend");
      }
      const auto& manual = std::get<kp::model_select_choice::Manual>(*params.selection);
      wanted_backend = manual.backend;
      wanted_provider = manual.provider;
      wanted_model = manual.model;
      selection_reasoning = manual.reasoning;
    }
    auto resolved = parse_backend_selection(id, wanted_backend, wanted_provider, wanted_model);
    // One provider is accepted for the terminal backend, and an absent one passes too. The
    // provider is then dropped, so only the bare model goes on.
    if (resolved.provider && *resolved.provider != "anthropic") {
      throw kelvo_base::Error("invalid model provider for Claude Code");
    }
    requested.model = resolved.model;  // the program picks its own provider
  } else if (!params.selection) {
    requested = parse_backend_selection(id, std::nullopt, params.model_provider, params.model);
  } else if (std::holds_alternative<kp::model_select_choice::Auto>(*params.selection)) {
    throw kelvo_base::Error("automatic model routing is unavailable for this backend");
  } else {
    const auto& manual = std::get<kp::model_select_choice::Manual>(*params.selection);
    requested = parse_backend_selection(id, manual.backend, manual.provider, manual.model);
    selection_reasoning = manual.reasoning;
  }
  std::optional<std::string> reasoning;
  // The effort is worked out for these two kinds of backend only; for others connect gets none.
  // The request's own field comes first, so "high" there wins over "low" in its selection.
  if (terminal || id == "pi") {
    if (params.reasoning) {
      reasoning = params.reasoning;
    } else if (selection_reasoning) {
      reasoning = selection_reasoning;
    } else if (selected && (!requested.provider || *requested.provider == selected->provider) &&
               (!requested.model || *requested.model == selected->model)) {
      // The remembered effort is used only if the request names no other provider or model. With a
      // selection of model A at "high", a start that names no model takes "high", while one that
      // names model B takes none.
      reasoning = selected->reasoning;
    }
  }
  std::optional<std::string> model;
  // With both parts known, wire_model forms the text the backend takes. A model alone is passed as
  // written, and with nothing to go on the choice is left to the backend.
  if (requested.provider && requested.model) {
    model = wire_model(id, *requested.provider, *requested.model);
  } else if (requested.model) {
    model = requested.model;
  } else if (selected) {
    model = wire_model(id, selected->provider, selected->model);
  }
  const PolicyMode mode = runtime_->config().policy_mode;
  const std::string root_id = params.root_id.value_or("");
  auto connecting = connect(cwd, std::move(model), std::nullopt, mode, params.workspace_id, root_id, reasoning,
                            params.ephemeral);
  auto connected = co_await std::move(connecting);
  kp::ThreadStartResult result;
  // Reports what the opened session says and not what was requested, as the backend may have
  // picked another model or effort.
  result.model = connected.thread.model;
  result.model_provider = connected.thread.model_provider;
  result.selection_mode = connected.thread.selection_mode;
  result.cwd = connected.thread.cwd;
  result.reasoning = connected.reasoning;
  result.workspace_id = params.workspace_id;
  result.root_id = root_id;
  // Moved last, because the lines above still read from it.
  result.thread = std::move(connected.thread);
  co_return kelvo_base::to_json(result);
}

Task<Json> BackendBridge::resume(Json params_json) {
  auto params = decode<kp::ThreadResumeParams>(params_json);
  // Connecting comes first so that a thread that cannot be resumed fails here. read_thread then
  // takes the registered snapshot and opens nothing more.
  auto connecting = ensure_backend_connected(params.thread_id);
  (void)co_await std::move(connecting);
  auto reading = read_thread(params.thread_id);
  // No cursor is given, so a resume shows the newest turns; the returned before leads to older
  // ones through "thread/history/read".
  auto page = history_page(co_await std::move(reading), std::nullopt, params.limit, params.max_bytes);
  kp::ThreadResumeResult result;
  result.thread = std::move(page.thread);
  result.before = std::move(page.before);
  result.has_more = page.has_more;
  co_return kelvo_base::to_json(result);
}

Task<Json> BackendBridge::history(Json params_json) {
  auto params = decode<kp::ThreadHistoryReadParams>(params_json);
  // Needs no session for a registered or saved thread, so a client can page through old turns
  // without starting the backend.
  auto reading = read_thread(params.thread_id);
  auto page = history_page(co_await std::move(reading), params.before, params.limit, params.max_bytes);
  kp::ThreadHistoryReadResult result;
  result.thread = std::move(page.thread);
  result.before = std::move(page.before);
  result.has_more = page.has_more;
  co_return kelvo_base::to_json(result);
}

Task<Json> BackendBridge::read(Json params_json) {
  auto params = decode<kp::ThreadReadParams>(params_json);
  auto reading = read_thread(params.thread_id);
  kp::ThreadReadResult result;
  // Returns the thread whole, with no limit on turns or bytes, unlike resume and history.
  result.thread = co_await std::move(reading);
  co_return kelvo_base::to_json(result);
}

// Joins the backend's saved threads with the registered ones. With limit 2, saved threads of times
// 50 and 40 and a live one of time 60, the three are merged, sorted and cut to 60 and 50.
Task<Json> BackendBridge::list(Json params_json) {
  auto params = decode<kp::ThreadListParams>(params_json);
  std::optional<std::size_t> limit;
  if (params.limit) limit = static_cast<std::size_t>(*params.limit);
  auto listing = backend_->list_threads(current_dir(), limit);
  auto summaries = co_await std::move(listing);
  std::vector<kp::Thread> threads;
  for (const auto& summary : summaries) threads.push_back(thread_from_summary(backend_->id(), summary));
  std::vector<std::pair<std::string, std::shared_ptr<ThreadSnapshot>>> live;
  {
    std::shared_lock lock(registry_mutex_);
    // Only the pointers are taken under the registry lock; each thread is copied later under its
    // own lock, so the two kinds of lock are never held together here.
    for (const auto& [id, handle] : registry_) live.emplace_back(id, handle.snapshot);
  }
  // The registry's order is not relied on. With this sort and the stable one below, live threads
  // that are new to the list and have equal times keep the order of their ids.
  std::sort(live.begin(), live.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [id, snapshot] : live) {
    kp::Thread thread;
    {
      std::shared_lock lock(snapshot->mutex);
      thread = snapshot->thread;
    }
    // A live thread replaces its saved form, as its snapshot holds changes the backend may not
    // have saved. One not saved yet is added.
    auto same = std::find_if(threads.begin(), threads.end(), [&](const kp::Thread& t) { return t.id == thread.id; });
    if (same != threads.end()) {
      *same = std::move(thread);
    } else {
      threads.push_back(std::move(thread));
    }
  }
  std::stable_sort(threads.begin(), threads.end(),
                   [](const kp::Thread& a, const kp::Thread& b) { return a.updated_at > b.updated_at; });
  // Cut again after the merge, because live threads can push the list past the limit already given
  // to the backend.
  if (limit && threads.size() > *limit) threads.resize(*limit);
  kelvo_base::JsonArray data;
  for (const auto& thread : threads) data.push_back(kelvo_base::to_json(thread));
  co_return Json{{"data", Json(std::move(data))}, {"nextCursor", nullptr}, {"backwardsCursor", nullptr}};
}

Task<Json> BackendBridge::unload(Json params_json) {
  auto params = decode<kp::ThreadUnloadParams>(params_json);
  std::optional<ThreadHandle> removed;
  {
    // connect_lock_ is taken before the registry mutex, as elsewhere in this code; the reverse
    // order could end in a deadlock.
    auto guard = co_await connect_lock_.lock();
    std::unique_lock lock(registry_mutex_);
    if (auto found = registry_.find(params.thread_id); found != registry_.end()) {
      removed = std::move(found->second);
      registry_.erase(found);
      // Added under the same lock as the removal, so a reconnect sees either the handle or this
      // mark and never neither.
      stopping_.insert(params.thread_id);
    }
  }
  // No lock is held while the session shuts down, so other threads' turns
  // and connections go on; the thread itself is not reconnected until its
  // old session is gone (two sessions on one backend thread would clash).
  if (removed) {
    // The failure is kept until the mark is gone. If it escaped sooner, the id would stay in
    // stopping_ and the thread could not be connected again.
    std::exception_ptr failure;
    try {
      auto stopping = shutdown_handle(std::move(*removed));
      co_await std::move(stopping);
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::unique_lock lock(registry_mutex_);
      stopping_.erase(params.thread_id);
    }
    if (failure) std::rethrow_exception(failure);
  }
  // A thread that is not registered gives the same empty reply, so unloading twice is no error.
  co_return Json::object();
}

Task<Json> BackendBridge::archive(Json params_json) {
  auto params = decode<kp::ThreadArchiveParams>(params_json);
  // Archiving is a command to a live session, so a thread that is only saved is connected first.
  auto connecting = ensure_backend_connected(params.thread_id);
  (void)co_await std::move(connecting);
  auto archiving = command<Nothing>(params.thread_id, [](ReplySender<Nothing> reply) -> Command {
    return command::Archive{std::move(reply)};
  });
  (void)co_await std::move(archiving);
  {
    std::unique_lock lock(registry_mutex_);
    // Removed only after the session has confirmed. If the command fails, the exception skips this
    // and the thread stays registered.
    registry_.erase(params.thread_id);
  }
  co_return Json{{"threadId", params.thread_id}, {"archived", true}};
}

Task<Json> BackendBridge::branch(Json params_json) {
  auto params = decode<kp::ThreadBranchParams>(params_json);
  // Held to the end. turn_start takes the same lock, so no turn can start through the bridge
  // between the check for an active turn and the branching.
  auto guard = co_await connect_lock_.lock();
  std::optional<std::string> workspace_id;
  std::optional<std::string> root_id;
  if (auto handle = find_handle(params.thread_id)) {
    if (handle->ephemeral) throw kelvo_base::Error("an ephemeral backend session cannot be branched");
    std::shared_lock lock(handle->snapshot->mutex);
    const auto& thread = handle->snapshot->thread;
    // Either sign counts as busy: an active turn id in the status, or a turn still marked
    // "inProgress". A thread that is not registered has no snapshot to check and goes straight to
    // the backend.
    bool busy = thread.status.active_turn_id.has_value();
    if (thread.turns) {
      for (const auto& turn : *thread.turns) busy = busy || turn.status == "inProgress";
    }
    if (busy) throw kelvo_base::Error("wait for the active turn before branching");
    workspace_id = thread.workspace_id;
    root_id = thread.root_id;
  }
  const std::string cwd = current_dir();
  const PolicyMode mode = runtime_->config().policy_mode;
  auto branching = backend_->branch_thread(cwd, params.thread_id, params.from_turn_id, mode);
  auto branched = co_await std::move(branching);
  if (!branched.session) throw kelvo_base::Error("backend returned no session");
  const std::string new_id = branched.session->thread_id();
  // The new id must differ from the source and from each registered thread, for register_session
  // would otherwise replace a live handle with the branch.
  bool taken = new_id == params.thread_id;
  {
    std::shared_lock lock(registry_mutex_);
    taken = taken || registry_.count(new_id) != 0;
  }
  if (taken) throw kelvo_base::Error("branch must have a distinct thread ID");
  // The branch inherits the source's workspace and root, names the source as its parent, and is
  // registered as a persistent thread.
  auto registering = register_session(cwd, std::move(workspace_id), std::move(root_id), params.thread_id,
                                      std::move(branched.session), false);
  auto connected = co_await std::move(registering);
  kelvo_base::JsonArray images;
  for (const auto& image : branched.prompt_images) images.push_back(kelvo_base::to_json(image));
  // The prompt is null when the backend gives none, while images is then still a list, perhaps an
  // empty one.
  co_return Json{{"thread", kelvo_base::to_json(connected.thread)},
                 {"prompt", branched.prompt_text ? Json(*branched.prompt_text) : Json()},
                 {"images", Json(std::move(images))}};
}

// The methods that are one command to the session and its answer.
Task<Json> BackendBridge::simple_thread_command(const std::string& method, Json params_json) {
  // Each branch decodes its params, sends one command and shapes the answer. The lambdas name
  // Command as their return type because each builds a different member of that variant.
  if (method == "thread/branch_points") {
    auto params = decode<kp::ThreadBranchPointsParams>(params_json);
    auto asking = command<std::vector<be::BackendBranchPoint>>(
        params.thread_id, [](ReplySender<std::vector<be::BackendBranchPoint>> reply) -> Command {
          return command::BranchPoints{std::move(reply)};
        });
    auto points = co_await std::move(asking);
    co_return Json{{"points", kelvo_base::to_json(points)}};
  }
  if (method == "thread/session_entries") {
    auto params = decode<SessionEntriesParams>(params_json);
    const std::uint64_t limit = params.limit.value_or(100);
    // Out-of-range values are refused and not pulled into range as in history_page: 0 and 201
    // fail, 1 and 200 pass.
    if (limit < 1 || limit > 200) throw kelvo_base::Error("session entry limit must be between 1 and 200");
    if (params.cursor && params.cursor->empty()) throw kelvo_base::Error("session entry cursor must not be empty");
    auto cursor = params.cursor;
    auto asking = command<be::BackendSessionEntries>(
        params.thread_id, [cursor, limit](ReplySender<be::BackendSessionEntries> reply) -> Command {
          return command::SessionEntries{cursor, static_cast<std::size_t>(limit), std::move(reply)};
        });
    auto page = co_await std::move(asking);
    co_return Json{{"threadId", params.thread_id},
                   {"entries", kelvo_base::to_json(page.entries)},
                   {"leafId", page.leaf_id ? Json(*page.leaf_id) : Json()},
                   {"nextCursor", page.next_cursor ? Json(*page.next_cursor) : Json()}};
  }
  if (method == "thread/rename") {
    auto params = decode<kp::ThreadRenameParams>(params_json);
    auto name = params.name;
    auto asking = command<std::string>(params.thread_id, [name](ReplySender<std::string> reply) -> Command {
      return command::Rename{name, std::move(reply)};
    });
    auto applied = co_await std::move(asking);
    // Returns the name the session answers with, which may differ from the one asked for.
    co_return Json{{"threadId", params.thread_id}, {"name", applied}};
  }
  if (method == "thread/export") {
    auto params = decode<kp::ThreadExportParams>(params_json);
    auto asking = command<std::string>(params.thread_id, [](ReplySender<std::string> reply) -> Command {
      return command::ExportHtml{std::move(reply)};
    });
    auto html = co_await std::move(asking);
    co_return Json{{"threadId", params.thread_id}, {"html", html}};
  }
  if (method == "thread/compact") {
    auto params = decode<kp::ThreadCompactParams>(params_json);
    auto hint = params.preserve_hint;
    std::optional<PolicyMode> mode;
    // Compaction runs under a policy as a turn does: the thread's own mode if one is set, else the
    // runtime's.
    if (auto handle = find_handle(params.thread_id)) mode = handle->mode;
    if (!mode) mode = runtime_->config().policy_mode;
    auto asking = command<be::BackendCompaction>(params.thread_id,
                                                 [hint, mode](ReplySender<be::BackendCompaction> reply) -> Command {
                                                   return command::Compact{hint, mode, std::move(reply)};
                                                 });
    auto done = co_await std::move(asking);
    co_return Json{{"compacted", done.compacted},
                   {"reason", done.reason ? Json(*done.reason) : Json()},
                   {"estimatedTokensBefore", done.tokens_before},
                   {"estimatedTokensAfter", done.tokens_after}};
  }
  if (method == "thread/stats") {
    auto params = decode<kp::ThreadStatsParams>(params_json);
    auto asking = command<be::BackendSessionStats>(params.thread_id, [](ReplySender<be::BackendSessionStats> reply) -> Command {
      return command::Stats{std::move(reply)};
    });
    auto stats = co_await std::move(asking);
    co_return Json{{"threadId", params.thread_id}, {"stats", kelvo_base::to_json(stats)}};
  }
  if (method == "thread/queue_modes" || method == "thread/set_queue_modes") {
    std::string thread_id;
    // Stays empty for a read, and that alone decides below which of the two commands is sent.
    std::optional<be::BackendQueueModesUpdate> update;
    if (method == "thread/queue_modes") {
      thread_id = decode<kp::ThreadQueueModesParams>(params_json).thread_id;
    } else {
      auto params = decode<kp::ThreadSetQueueModesParams>(params_json);
      // A change with neither mode set is refused, as it would change nothing yet look like
      // success.
      if (!params.modes.steering_mode && !params.modes.follow_up_mode) {
        throw kelvo_base::Error("specify at least one queue mode");
      }
      thread_id = params.thread_id;
      update = params.modes;
    }
    auto asking = command<be::BackendQueueModes>(thread_id, [update](ReplySender<be::BackendQueueModes> reply) -> Command {
      // The two returns have different types, so this lambda would not compile without its stated
      // return type.
      if (update) return command::SetQueueModes{*update, std::move(reply)};
      return command::QueueModes{std::move(reply)};
    });
    auto modes = co_await std::move(asking);
    co_return Json{{"threadId", thread_id}, {"modes", kelvo_base::to_json(modes)}};
  }
  // The automation switches.
  std::string thread_id;
  // Reading and changing share one command here: a read sends the update with nothing set. That is
  // why an empty change is refused below, for the session could not tell it from a read.
  be::BackendAutomationUpdate update;
  if (method == "thread/automation_settings") {
    thread_id = decode<kp::ThreadAutomationSettingsParams>(params_json).thread_id;
  } else {
    auto params = decode<kp::ThreadSetAutomationSettingsParams>(params_json);
    if (!params.settings.auto_compaction_enabled && !params.settings.auto_retry_enabled) {
      throw kelvo_base::Error("specify at least one automation setting");
    }
    thread_id = params.thread_id;
    update = params.settings;
  }
  auto asking = command<be::BackendAutomation>(thread_id, [update](ReplySender<be::BackendAutomation> reply) -> Command {
    return command::Automation{update, std::move(reply)};
  });
  auto settings = co_await std::move(asking);
  co_return Json{{"threadId", thread_id}, {"settings", kelvo_base::to_json(settings)}};
}

// ---------------------------------------------------------------------------
// Turn methods

Task<Json> BackendBridge::turn_start(Json params_json) {
  auto params = decode<kp::TurnStartParams>(params_json);
  const bool terminal = backend_->has_terminal();
  const std::string id = backend_->id();
  if (terminal) {
    // The terminal backend takes text items only. One item with a path or an image address makes
    // the whole request fail, so nothing is sent in part.
    bool plain = !params.service_tier && !params.developer_context && !params.mcp_auth_token &&
                 !params.task_ledger_required;
    for (const auto& item : params.input) plain = plain && item.type == "text" && !item.path && !item.image_url;
    if (!plain) {
      throw kelvo_base::Error(
          "Claude Code turn/start accepts text prompts; use the terminal for native attachments and configuration");
    }
  }
  be::UserMessage message = backend_message(params.prompt, params.input);
  std::optional<SelectedBackendModel> current;
  // Only backends whose model is chosen for the whole bridge read selected_. "pi" and the terminal
  // backend keep the choice in the session, so with no model in the request they get none here.
  if (!terminal && id != "pi") {
    std::shared_lock lock(selected_mutex_);
    current = selected_;
  }
  auto requested = parse_backend_selection(id, std::nullopt, params.model_provider, params.model);
  // The request's model comes before the selection's. If it stays empty, the turn names no model
  // and the session goes on with its own.
  std::optional<std::string> model;
  if (requested.provider && requested.model) {
    model = wire_model(id, *requested.provider, *requested.model);
  } else if (requested.model) {
    model = requested.model;
  } else if (current) {
    model = wire_model(id, current->provider, current->model);
  }
  std::optional<std::string> reasoning = params.reasoning;
  // The remembered effort is taken whenever the request gives none, even if the request names its
  // own model.
  if (!reasoning && current) reasoning = current->reasoning;

  // Turn starts are serialised against each other and against connections.
  auto guard = co_await connect_lock_.lock();
  // No backend turn runs without a policy: the request's, the thread's,
  // else the runtime's.
  std::optional<PolicyMode> mode = params.policy_mode;
  if (!mode) {
    if (auto handle = find_handle(params.thread_id)) mode = handle->mode;
  }
  if (!mode) mode = runtime_->config().policy_mode;
  // The lambda refers to locals of this coroutine, which live until the await below ends. It moves
  // the message out, so it can serve for one command only.
  auto starting = command<std::string>(
      params.thread_id, [&message, &model, mode, &reasoning](ReplySender<std::string> reply) -> Command {
        return command::StartTurn{std::move(message), model, mode, reasoning, std::move(reply)};
      });
  // connect_lock_ is still held while the session answers, so the next turn start or reconnect
  // waits until this turn has its id.
  auto turn_id = co_await std::move(starting);
  co_return Json{{"turnId", turn_id}};
}

Task<Json> BackendBridge::turn_command(const std::string& method, Json params_json) {
  if (method == "turn/steer" || method == "turn/follow_up") {
    auto params = decode<kp::TurnSteerParams>(params_json);
    be::UserMessage message = backend_message(params.prompt, params.input);
    // The turn the client believes to be running goes with the command, so the session gets both
    // the text and the turn it was meant for.
    const std::string expected = params.expected_turn_id;
    if (method == "turn/steer") {
      auto asking = command<std::string>(params.thread_id, [&](ReplySender<std::string> reply) -> Command {
        return command::Steer{expected, std::move(message), std::move(reply)};
      });
      auto turn_id = co_await std::move(asking);
      co_return Json{{"turnId", turn_id}};
    }
    auto asking = command<be::QueuedInputDisposition>(
        params.thread_id, [&](ReplySender<be::QueuedInputDisposition> reply) -> Command {
          return command::FollowUp{expected, std::move(message), std::move(reply)};
        });
    auto disposition = co_await std::move(asking);
    // The reply repeats the expected id and adds what the session did with the input, whereas a
    // steer returns the id the session gives.
    co_return kelvo_base::to_json(kp::TurnFollowUpResult{expected, disposition});
  }
  if (method == "turn/interrupt") {
    auto params = decode<kp::TurnInterruptParams>(params_json);
    // Optional here: without it the session is asked to interrupt with no particular turn named,
    // and the reply has a null id.
    auto turn_id = params.turn_id;
    auto asking = command<be::BackendQueuedText>(params.thread_id,
                                                 [turn_id](ReplySender<be::BackendQueuedText> reply) -> Command {
                                                   return command::Interrupt{turn_id, std::move(reply)};
                                                 });
    auto cleared = co_await std::move(asking);
    // Null when neither list holds text, so a client can tell at once that nothing was dropped.
    // "turn/clear_queue" returns the object even when it is empty.
    Json queue = cleared.steering.empty() && cleared.follow_up.empty() ? Json() : kelvo_base::to_json(cleared);
    co_return Json{{"turnId", turn_id ? Json(*turn_id) : Json()}, {"clearedQueue", std::move(queue)}};
  }
  // "turn/clear_queue" and "turn/abort_retry" carry the same keys.
  auto params = decode<kp::TurnClearQueueParams>(params_json);
  const std::string expected = params.expected_turn_id;
  if (method == "turn/clear_queue") {
    auto asking = command<be::BackendQueuedText>(params.thread_id,
                                                 [expected](ReplySender<be::BackendQueuedText> reply) -> Command {
                                                   return command::ClearQueue{expected, std::move(reply)};
                                                 });
    auto cleared = co_await std::move(asking);
    co_return Json{{"turnId", expected}, {"clearedQueue", kelvo_base::to_json(cleared)}};
  }
  // The session's answer carries no data; awaiting it still matters, since a refusal arrives as an
  // exception.
  auto asking = command<Nothing>(params.thread_id, [expected](ReplySender<Nothing> reply) -> Command {
    return command::AbortRetry{expected, std::move(reply)};
  });
  (void)co_await std::move(asking);
  co_return Json{{"turnId", expected}};
}

// ---------------------------------------------------------------------------
// Approvals, questions, terminal

Task<Json> BackendBridge::approve(Json params) {
  // The request need not name its thread: the pending map gives it from the approval's id. The
  // entry is only read here, and resolving it is left to the command.
  auto approval_id = string_member(params, "approvalId");
  if (!approval_id) throw kelvo_base::Error("missing approvalId");
  std::optional<std::string> thread_id;
  {
    std::shared_lock lock(pending_->mutex);
    if (auto found = pending_->by_id.find(*approval_id); found != pending_->by_id.end()) {
      thread_id = found->second.thread_id;
    }
  }
  // An id that was never known and one already settled look alike, so both are reported as
  // expired.
  if (!thread_id) throw kelvo_base::Error("approval request expired");
  const Json* flag = params.find("approved");
  // Only a literal true approves. A missing flag, null, 1 or the text "true" all count as a
  // denial.
  const bool approved = flag && flag->is_bool() && flag->get_bool();
  const std::string id = *approval_id;
  auto asking = command<Nothing>(*thread_id, [id, approved](ReplySender<Nothing> reply) -> Command {
    return command::Approve{id, approved, std::move(reply)};
  });
  (void)co_await std::move(asking);
  co_return Json{{"resolved", true}};
}

Task<Json> BackendBridge::answer(Json params) {
  auto request_id = string_member(params, "requestId");
  if (!request_id) throw kelvo_base::Error("missing requestId");
  std::optional<std::string> thread_id;
  {
    std::shared_lock lock(pending_->mutex);
    if (auto found = pending_->by_id.find(*request_id); found != pending_->by_id.end()) {
      thread_id = found->second.thread_id;
    }
  }
  if (!thread_id) throw kelvo_base::Error("question request expired");
  std::vector<std::pair<std::string, std::string>> answers;
  if (const Json* given = params.find("answers"); given && given->is_object()) {
    for (const auto& [question, value] : given->get_object()) {
      // Answers that are not texts are skipped, and a missing or wrongly typed "answers" leaves
      // the list empty. The reply is sent to the session either way.
      if (value.is_string()) answers.emplace_back(question, value.get_string());
    }
  }
  const std::string id = *request_id;
  // answers is captured by reference and moved into the command, so the lambda may run once only.
  auto asking = command<Nothing>(*thread_id, [id, &answers](ReplySender<Nothing> reply) -> Command {
    return command::Answer{id, std::move(answers), std::move(reply)};
  });
  (void)co_await std::move(asking);
  co_return Json{{"resolved", true}};
}

Task<Json> BackendBridge::terminal(const std::string& method, Json params_json) {
  if (method == "thread/terminal/read") {
    auto params = decode<kp::ThreadTerminalReadParams>(params_json);
    auto asking = command<be::BackendTerminalFrame>(params.thread_id,
                                                    [](ReplySender<be::BackendTerminalFrame> reply) -> Command {
                                                      return command::TerminalRead{std::move(reply)};
                                                    });
    auto frame = co_await std::move(asking);
    // The frame is returned in its own JSON form, with no thread id added, unlike most replies of
    // simple_thread_command.
    co_return kelvo_base::to_json(frame);
  }
  if (method == "thread/terminal/input") {
    auto params = decode<kp::ThreadTerminalInputParams>(params_json);
    auto input = params.input;
    // The input is copied into the lambda and passed on as the client sent it.
    auto asking = command<Nothing>(params.thread_id, [input](ReplySender<Nothing> reply) -> Command {
      return command::TerminalInput{input, std::move(reply)};
    });
    (void)co_await std::move(asking);
    co_return Json{{"ok", true}};
  }
  // No name check is needed, as handle lets only read, input and resize through. Both sizes are
  // 16-bit, so a value above 65535 does not fit.
  auto params = decode<TerminalResizeParams>(params_json);
  const auto columns = params.columns;
  const auto rows = params.rows;
  auto asking = command<Nothing>(params.thread_id, [columns, rows](ReplySender<Nothing> reply) -> Command {
    return command::TerminalResize{columns, rows, std::move(reply)};
  });
  (void)co_await std::move(asking);
  co_return Json{{"ok", true}};
}

// True while a prompt waits for an answer or a registered thread is not idle. The parts are read
// one after another under separate locks, so the answer is a momentary view and not one consistent
// state.
bool BackendBridge::has_work() const {
  {
    std::shared_lock lock(pending_->mutex);
    if (!pending_->by_id.empty()) return true;
  }
  std::vector<std::shared_ptr<ThreadSnapshot>> snapshots;
  {
    std::shared_lock lock(registry_mutex_);
    // Shared pointers are collected first, so the registry is free while each snapshot is locked
    // and a thread removed meanwhile can still be read.
    for (const auto& [id, handle] : registry_) snapshots.push_back(handle.snapshot);
  }
  for (const auto& snapshot : snapshots) {
    std::shared_lock lock(snapshot->mutex);
    // Compared with "idle" and not with a list of busy states, so a status type added later counts
    // as work until it is handled here.
    if (snapshot->thread.status.type != "idle") return true;
  }
  return false;
}

}  // namespace kelvo_app_server::agent_backend
