/*
 * Keeps one goal per thread, charges running turns' time and tokens to it, and moves it between
 * statuses as budgets run out or turns end. A typical change takes operation_lock_, flushes
 * running time, loads the goal, edits the copy, stores it and then announces it. The shorter
 * state_lock_ guards the maps of cached goals, turn progress and streaks; it is taken inside
 * operation_lock_ and released before calling a helper that locks it again. A turn passes through
 * begin_turn, usage and activity records, then finish_turn, which drops its entry. When a thread
 * root is known, each goal is also a JSON file in its thread's folder, written before the cache
 * changes.
 */
#include "kelvo_core/goals/controller.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <system_error>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/thread_store.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/uuid.hpp"
#include "kelvo_core/events/emission.hpp"

namespace kelvo_core::goals {

namespace fs = std::filesystem;
using kelvo_base::Task;

namespace {

constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();

// Clamps at the top only, which is enough because the callers here add amounts already raised to
// at least zero. The test subtracts instead of adding, so the check itself cannot overflow: with a
// at the maximum minus 5 and b at 10, the result is the maximum.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > kMaxI64 - b) return kMaxI64;
  return a + b;
}

// A goal without a budget never reaches it. Using exactly the budget counts as reached: 100 used
// of 100 is true, 99 is false.
bool budget_reached(const ThreadGoal& goal) { return goal.token_budget && goal.tokens_used >= *goal.token_budget; }

// Works in one direction only: an Active goal may become BudgetLimited, but raising or removing
// the budget does not make it Active again. That takes an explicit status.
void apply_budget_rule(ThreadGoal& goal) {
  if (goal.status == ThreadGoalStatus::Active && budget_reached(goal)) goal.status = ThreadGoalStatus::BudgetLimited;
}

// The explicit length 3 matters: it makes the zero byte part of the searched set, where a plain C
// string would end before it.
bool is_plain_component(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

void print_line(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

// A goal is identified by its thread and its creation time. A turn that began under an earlier
// goal of the same thread therefore does not match the goal that replaced it, and an unset time
// matches nothing.
bool GoalTurnProgress::matches_goal(const ThreadGoal& goal) const {
  return thread_id == goal.thread_id && goal_created_at && same_instant(*goal_created_at, goal.created_at);
}

// The resume flag sits beside the goal's own fields in one flat object, so parse_saved_goal can
// read both from the same text.
std::string saved_goal_text(const ThreadGoal& goal, bool resume_on_open) {
  kelvo_base::JsonObject object;
  kelvo_base::JsonCodec<ThreadGoal>::write_fields(goal, object);
  object.push_back_new("resumeOnOpen", kelvo_base::Json(resume_on_open));
  return kelvo_base::to_json_pretty(kelvo_base::Json(std::move(object)));
}

// Reads the goal first, then the flag from the same object. A missing or null flag means false, so
// files without it still load; any other non-boolean value is an error.
SavedGoal parse_saved_goal(std::string_view text) {
  const kelvo_base::Json json = kelvo_base::parse_json_marking_duplicates(text);
  SavedGoal saved{kelvo_base::from_json<ThreadGoal>(json), false};
  const kelvo_base::JsonObject& object = json.get_object();
  // The flag is looked up by hand after the goal is decoded, so its duplicates have to be rejected
  // by hand too.
  if (const auto* duplicates = object.duplicate_keys()) {
    if (std::find(duplicates->begin(), duplicates->end(), "resumeOnOpen") != duplicates->end()) {
      throw kelvo_base::JsonError("duplicate field `resumeOnOpen`");
    }
  }
  if (const kelvo_base::Json* resume = object.find("resumeOnOpen"); resume != nullptr && !resume->is_null()) {
    const std::optional<bool> flag = resume->as_bool();
    if (!flag) throw kelvo_base::JsonError("invalid type: " + resume->describe() + ", expected a boolean");
    saved.resume_on_open = *flag;
  }
  return saved;
}

// Without a store, or with a store that reports an empty root, goal_root_ stays unset and goals
// live in memory only.
RuntimeGoalController::RuntimeGoalController(event_bus::EventBus events,
                                             std::shared_ptr<kelvo_api::thread::ThreadStore> thread_store,
                                             GoalClocks clocks)
    : events_(std::move(events)), thread_store_(std::move(thread_store)), clocks_(std::move(clocks)) {
  if (thread_store_) {
    fs::path root = thread_store_->local_thread_root();
    if (!root.empty()) goal_root_ = std::move(root);
  }
}

// An empty result means there is no file to use, and callers then skip the disk. A bad thread id
// throws instead, but only when a root is set.
std::optional<fs::path> RuntimeGoalController::goal_path(std::string_view thread_id) const {
  if (!goal_root_) return std::nullopt;
  // Thread ids become folder names: only a plain name may.
  if (!is_plain_component(thread_id)) throw kelvo_base::Error("invalid saved thread id");
  return *goal_root_ / fs::path(std::string(thread_id)) / kGoalFile;
}

// Takes state_lock_ itself, so callers must not be holding it, and keeps it through the file read
// so that two loads cannot race to fill the cache. A read or parse failure caches nothing, and the
// next call tries the file again.
Task<std::optional<ThreadGoal>> RuntimeGoalController::load_goal(std::string thread_id) {
  auto lock = co_await state_lock_.lock();
  if (const auto it = goals_.find(thread_id); it != goals_.end()) co_return it->second;
  const std::optional<fs::path> path = goal_path(thread_id);
  struct stat st {};
  if (!path || ::stat(path->c_str(), &st) != 0) {
    // The empty entry records that the thread has no goal, so later loads answer from the cache
    // without touching the disk.
    goals_[thread_id] = std::nullopt;
    co_return std::nullopt;
  }
  const fs::path file = *path;
  // A FIFO or a device in the file's place must not hold the thread open forever.
  auto read = kelvo_base::spawn_blocking([file] { return kelvo_base::read_required_regular_file(file); });
  std::string text;
  try {
    text = co_await std::move(read);
  } catch (...) {
    kelvo_base::rethrow_with_context("read goal state " + file.string());
  }
  SavedGoal saved;
  try {
    saved = parse_saved_goal(text);
  } catch (...) {
    kelvo_base::rethrow_with_context("parse goal state " + file.string());
  }
  if (saved.resume_on_open) resume_on_open_threads_.insert(thread_id);
  goals_[thread_id] = saved.goal;
  co_return saved.goal;
}

// The ordinary way to save: it also clears the resume flag, so a goal paused through
// set_thread_goal stays paused when its thread opens again.
Task<void> RuntimeGoalController::store_goal(ThreadGoal goal) {
  auto store = store_goal_for_resume(std::move(goal), false);
  co_await std::move(store);
}

// Writes the file first and changes the cache and the resume flag only once that has succeeded. A
// failed write throws and leaves memory as it was.
Task<void> RuntimeGoalController::store_goal_for_resume(ThreadGoal goal, bool resume_on_open) {
  if (const std::optional<fs::path> path = goal_path(goal.thread_id)) {
    if (thread_store_) {
      auto check = thread_store_->validate_thread_mutation(goal.thread_id, true);
      co_await std::move(check);
    }
    const fs::path file = *path;
    const fs::path dir = file.parent_path();
    std::error_code ec;
    if (thread_store_ && !fs::is_directory(dir, ec)) {
      // A goal never brings back a thread that was deleted: its folder is
      // made only for a thread the store still knows.
      auto known = thread_store_->load_thread_metadata(goal.thread_id);
      if (!(co_await std::move(known))) {
        throw std::move(kelvo_base::Error("thread " + goal.thread_id + " not found")
                            .context("create goal directory " + dir.string()));
      }
    }
    const std::string text = saved_goal_text(goal, resume_on_open);
    // The lambda owns copies of the paths and the text, because it runs as a blocking job apart
    // from this coroutine.
    auto write = kelvo_base::spawn_blocking([file, dir, text] {
      std::error_code ec;
      kelvo_base::create_private_directories(dir, ec);
      if (ec) throw std::move(kelvo_base::Error(ec.message()).context("create goal directory " + dir.string()));
      // The temporary file is in the target's own folder so that the rename stays on one
      // filesystem and replaces the old goal in one step; a reader sees the old text or the new,
      // not half of one. The random part of the name keeps two writes from sharing a file.
      const fs::path temp = dir / ("goal." + kelvo_base::new_uuid_v4() + ".tmp");
      kelvo_base::with_context("write goal state " + temp.string(), [&] {
        // A thread file: owner-only, whatever the umask.
        if (const int fd = kelvo_base::open_private_file(temp, O_WRONLY | O_CLOEXEC); fd >= 0) ::close(fd);
        // Opening for writing truncates the file just created but keeps its permissions, which is
        // why the private creation comes first.
        std::FILE* out = std::fopen(temp.c_str(), "wb");
        if (out == nullptr) throw kelvo_base::Error(std::generic_category().message(errno));
        const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
        // The close comes first in the condition so that it runs even after a short write. It also
        // flushes buffered bytes, so its failure means the text may not have been written.
        if (std::fclose(out) != 0 || !written) throw kelvo_base::Error(std::generic_category().message(errno));
      });
      fs::rename(temp, file, ec);
      if (ec) throw std::move(kelvo_base::Error(ec.message()).context("commit goal state " + file.string()));
    });
    co_await std::move(write);
  }
  auto lock = co_await state_lock_.lock();
  // The flag and the cached goal change under the same lock, so no other holder sees one without
  // the other.
  if (resume_on_open) {
    resume_on_open_threads_.insert(goal.thread_id);
  } else {
    resume_on_open_threads_.erase(goal.thread_id);
  }
  goals_[goal.thread_id] = std::move(goal);
}

Task<void> RuntimeGoalController::emit_goal_updated(ThreadGoal goal) {
  // The braces are evaluated from left to right, so the thread id is read before the goal is moved
  // from.
  kelvo_api::goals::ThreadGoalUpdated payload{goal.thread_id, std::move(goal), clocks_.now_utc()};
  auto emit = emit_goal_event(kelvo_api::events::make_event<kelvo_api::events::EventKind::ThreadGoalUpdated>(
      std::move(payload)));
  co_await std::move(emit);
}

Task<void> RuntimeGoalController::emit_goal_event(kelvo_api::events::KelvoEvent event) {
  try {
    auto publishing = events::publish_and_append(events_, thread_store_, std::move(event));
    co_await std::move(publishing);
  } catch (const std::exception&) {
    // An event the bus could not take is not stored either; a goal's change
    // never fails for its announcement.
  }
}

// Charges the running turns' time first, so the goal returned is current to the last whole second.
Task<std::optional<ThreadGoal>> RuntimeGoalController::get_thread_goal(std::string thread_id) {
  auto guard = co_await operation_lock_.lock();
  auto flush = flush_thread_progress(thread_id);
  co_await std::move(flush);
  auto load = load_goal(thread_id);
  co_return co_await std::move(load);
}

// Validates before taking the lock, so bad input changes nothing and waits for nobody. Only a
// Complete goal may be replaced; any other status counts as unfinished.
Task<ThreadGoal> RuntimeGoalController::create_thread_goal(std::string thread_id, std::string objective,
                                                           std::optional<std::int64_t> token_budget) {
  const std::string trimmed(kelvo_base::trim(objective));
  kelvo_api::goals::validate_thread_goal_objective(trimmed);
  kelvo_api::goals::validate_thread_goal_budget(token_budget);
  auto guard = co_await operation_lock_.lock();
  auto load = load_goal(thread_id);
  const std::optional<ThreadGoal> existing = co_await std::move(load);
  if (existing && existing->status != ThreadGoalStatus::Complete) {
    throw kelvo_base::Error(
        "cannot create a new goal because this thread has an unfinished goal; complete the existing goal first");
  }
  ThreadGoal goal;
  goal.thread_id = thread_id;
  goal.objective = trimmed;
  goal.status = ThreadGoalStatus::Active;
  goal.token_budget = token_budget;
  // The new creation time is what separates this goal from a completed one it replaces, since
  // matches_goal compares it.
  goal.created_at = clocks_.now_utc();
  goal.updated_at = goal.created_at;
  auto store = store_goal(goal);
  co_await std::move(store);
  // Runs after the store, so turns already running start charging the goal only once it has been
  // saved.
  auto attach = attach_goal_to_turns(goal);
  co_await std::move(attach);
  auto emit = emit_goal_updated(goal);
  co_await std::move(emit);
  co_return goal;
}

// Creates or edits a goal. The flush comes before the edit so that time already spent is charged
// under the old status; a goal paused first would no longer accept it.
Task<std::optional<ThreadGoal>> RuntimeGoalController::set_thread_goal(std::string thread_id,
                                                                       kelvo_api::goals::ThreadGoalSetRequest request) {
  if (request.objective) kelvo_api::goals::validate_thread_goal_objective(*request.objective);
  if (const auto* set = std::get_if<kelvo_api::goals::SetTokenBudget>(&request.token_budget)) {
    kelvo_api::goals::validate_thread_goal_budget(set->tokens);
  }
  auto guard = co_await operation_lock_.lock();
  auto flush = flush_thread_progress(thread_id);
  co_await std::move(flush);
  const kelvo_base::DateTime created = clocks_.now_utc();
  auto load = load_goal(thread_id);
  std::optional<ThreadGoal> goal = co_await std::move(load);
  if (!goal) {
    // With no goal yet, only an objective can create one. A request with just a status or a budget
    // returns nothing and emits no event.
    if (!request.objective) co_return std::nullopt;
    goal.emplace();
    goal->thread_id = thread_id;
    goal->status = ThreadGoalStatus::Active;
    goal->created_at = created;
    goal->updated_at = created;
  }
  if (request.objective) goal->objective = std::string(kelvo_base::trim(*request.objective));
  // The reason spoke of the stop the user now answers.
  if (request.objective || request.status) goal->status_reason.reset();
  if (request.status) {
    // Running out of budget outranks pausing and blocking.
    const bool keep = goal->status == ThreadGoalStatus::BudgetLimited &&
                      (*request.status == ThreadGoalStatus::Paused || *request.status == ThreadGoalStatus::Blocked);
    if (!keep) goal->status = *request.status;
  }
  if (std::holds_alternative<kelvo_api::goals::RemoveTokenBudget>(request.token_budget)) {
    goal->token_budget.reset();
  } else if (const auto* set = std::get_if<kelvo_api::goals::SetTokenBudget>(&request.token_budget)) {
    goal->token_budget = set->tokens;
  }
  // Runs after both status and budget are set, so it judges their combination. With 500 tokens
  // used, asking for Active with a budget of 400 ends as BudgetLimited, while Active with 1000
  // stays Active.
  apply_budget_rule(*goal);
  goal->updated_at = clocks_.now_utc();
  auto store = store_goal(*goal);
  co_await std::move(store);
  auto attach = attach_goal_to_turns(*goal);
  co_await std::move(attach);
  auto emit = emit_goal_updated(*goal);
  co_await std::move(emit);
  co_return goal;
}

// Takes no operation_lock_ of its own; clear_thread_goal calls it with that lock held. The result
// tells whether there was a goal to remove.
Task<bool> RuntimeGoalController::remove_goal(std::string thread_id) {
  auto load = load_goal(thread_id);
  const bool existed = (co_await std::move(load)).has_value();
  if (const std::optional<fs::path> path = goal_path(thread_id)) {
    struct stat st {};
    if (::stat(path->c_str(), &st) == 0) {
      const fs::path file = *path;
      auto remove = kelvo_base::spawn_blocking([file] {
        std::error_code ec;
        // A file that vanished since the stat is not an error here: remove then returns false and
        // leaves the code clear.
        fs::remove(file, ec);
        if (ec) throw std::move(kelvo_base::Error(ec.message()).context("remove goal state " + file.string()));
      });
      co_await std::move(remove);
    }
  }
  auto lock = co_await state_lock_.lock();
  // An empty entry, not an erased one: the absence stays known and the next load needs no disk
  // access.
  goals_[thread_id] = std::nullopt;
  co_return existed;
}

Task<bool> RuntimeGoalController::clear_thread_goal(std::string thread_id) {
  auto guard = co_await operation_lock_.lock();
  auto remove = remove_goal(thread_id);
  const bool existed = co_await std::move(remove);
  {
    auto lock = co_await state_lock_.lock();
    no_progress_streaks_.erase(thread_id);
    futile_streaks_.erase(thread_id);
    // Running turns lose the goal's creation time and so stop charging, but keep goal_attached, so
    // goal_owns_turn_continuation still answers true for them.
    for (auto& [turn, progress] : turn_progress_) {
      if (progress.thread_id == thread_id) progress.goal_created_at.reset();
    }
  }
  if (existed) {
    kelvo_api::goals::ThreadGoalCleared payload{thread_id, clocks_.now_utc()};
    auto emit =
        emit_goal_event(kelvo_api::events::make_event<kelvo_api::events::EventKind::ThreadGoalCleared>(std::move(payload)));
    co_await std::move(emit);
  }
  co_return existed;
}

// Returns the held operation_lock_, so while the caller keeps the guard no operation that needs
// this lock can reactivate the goal. The throw releases it.
Task<kelvo_base::AsyncMutexGuard> RuntimeGoalController::idle_goal_guard(std::string thread_id) {
  kelvo_base::AsyncMutexGuard guard = co_await operation_lock_.lock();
  auto load = load_goal(thread_id);
  const std::optional<ThreadGoal> goal = co_await std::move(load);
  if (goal && goal->status == ThreadGoalStatus::Active) {
    throw kelvo_base::Error("pause the active goal before moving or removing the thread");
  }
  co_return guard;
}

// Drops the thread's in-memory state only. The goal file stays, and a later load_goal reads it
// again.
Task<void> RuntimeGoalController::forget_thread(std::string thread_id) {
  auto lock = co_await state_lock_.lock();
  resume_on_open_threads_.erase(thread_id);
  goals_.erase(thread_id);
  no_progress_streaks_.erase(thread_id);
  futile_streaks_.erase(thread_id);
  continuation_requests_.erase(thread_id);
}

// Keeps the template form of the latest request for each thread, replacing any earlier one.
Task<void> RuntimeGoalController::record_continuation_request(std::string thread_id, runtime::StartTurnRequest request) {
  auto lock = co_await state_lock_.lock();
  continuation_requests_.insert_or_assign(std::move(thread_id), request.template_form());
}

Task<std::optional<runtime::StartTurnRequest>> RuntimeGoalController::continuation_request(std::string thread_id) {
  auto lock = co_await state_lock_.lock();
  const auto it = continuation_requests_.find(thread_id);
  if (it == continuation_requests_.end()) co_return std::nullopt;
  // Hands out a clone so that the stored request remains for the next continuation.
  co_return it->second.clone();
}

// Decides under operation_lock_ after a flush, so the answer reflects the goal as it stands now.
// No goal, or any status but Active, refuses the continuation.
Task<bool> RuntimeGoalController::admit_continuation(std::string thread_id) {
  auto guard = co_await operation_lock_.lock();
  auto flush = flush_thread_progress(thread_id);
  co_await std::move(flush);
  auto load = load_goal(thread_id);
  const std::optional<ThreadGoal> goal = co_await std::move(load);
  co_return goal && goal->status == ThreadGoalStatus::Active;
}

// Closing pauses an Active goal and saves the resume flag; opening reverses exactly that. A goal
// that is Paused without the flag is left alone.
Task<void> RuntimeGoalController::set_goal_open_state(std::string thread_id, bool open) {
  auto guard = co_await operation_lock_.lock();
  auto flush = flush_thread_progress(thread_id);
  co_await std::move(flush);
  auto load = load_goal(thread_id);
  std::optional<ThreadGoal> goal = co_await std::move(load);
  if (!goal) co_return;
  if (!open) {
    if (goal->status != ThreadGoalStatus::Active) co_return;
    goal->status = ThreadGoalStatus::Paused;
    goal->status_reason.reset();
    goal->updated_at = clocks_.now_utc();
    auto store = store_goal_for_resume(*goal, true);
    co_await std::move(store);
  } else {
    bool resume = false;
    {
      // Locked in its own block because the store below takes state_lock_ again.
      auto lock = co_await state_lock_.lock();
      resume = resume_on_open_threads_.contains(thread_id);
    }
    if (goal->status != ThreadGoalStatus::Paused || !resume) co_return;
    // The budget is checked again on opening, so a goal that has already used it up does not come
    // back as Active.
    goal->status = budget_reached(*goal) ? ThreadGoalStatus::BudgetLimited : ThreadGoalStatus::Active;
    goal->status_reason.reset();
    goal->updated_at = clocks_.now_utc();
    auto store = store_goal_for_resume(*goal, false);
    co_await std::move(store);
  }
  auto emit = emit_goal_updated(*goal);
  co_await std::move(emit);
}

Task<void> RuntimeGoalController::inherit_thread_goal_snapshot(std::string source_thread_id,
                                                               std::string new_thread_id) {
  auto guard = co_await operation_lock_.lock();
  // Flushes the source's running turns first, so the copy includes the time they have used so far.
  auto flush = flush_thread_progress(source_thread_id);
  co_await std::move(flush);
  auto load = load_goal(source_thread_id);
  std::optional<ThreadGoal> goal = co_await std::move(load);
  if (!goal) co_return;
  kelvo_api::goals::validate_thread_goal_objective(goal->objective);
  bool resume = false;
  {
    auto lock = co_await state_lock_.lock();
    resume = resume_on_open_threads_.contains(source_thread_id);
  }
  // The fork starts where its source stands: counters, times, status and
  // the resume flag carry over.
  goal->thread_id = new_thread_id;
  auto store = store_goal_for_resume(*goal, resume);
  co_await std::move(store);
  auto emit = emit_goal_updated(*goal);
  co_await std::move(emit);
}

// ---------------------------------------------------------------------------
// Accounting

Task<void> RuntimeGoalController::begin_turn(std::string thread_id, std::string turn_id, bool continuation) {
  auto guard = co_await operation_lock_.lock();
  std::optional<ThreadGoal> goal;
  try {
    auto load = load_goal(thread_id);
    goal = co_await std::move(load);
  } catch (const std::exception&) {
    co_return;  // an unreadable goal: the turn charges nothing
  }
  // Reached only when the goal could be read. After a failed load the turn has no entry, and the
  // later calls for its id find nothing to update.
  GoalTurnProgress progress;
  progress.thread_id = thread_id;
  progress.started_at = clocks_.monotonic_now();
  // Only an Active goal is charged by a new turn. A turn that starts without one can still gain it
  // later through attach_goal_to_turns.
  if (goal && goal->status == ThreadGoalStatus::Active) progress.goal_created_at = goal->created_at;
  progress.goal_attached = progress.goal_created_at.has_value();
  progress.continuation = continuation;
  auto lock = co_await state_lock_.lock();
  // The streaks count continuation turns in a row, so any other turn starts them again from zero.
  if (!continuation) {
    no_progress_streaks_.erase(thread_id);
    futile_streaks_.erase(thread_id);
  }
  turn_progress_.insert_or_assign(turn_id, std::move(progress));
}

Task<void> RuntimeGoalController::record_activity(std::string turn_id) {
  auto lock = co_await state_lock_.lock();
  if (const auto it = turn_progress_.find(turn_id); it != turn_progress_.end()) it->second.had_activity = true;
}

// Failed calls are expected to be counted in the total as well, since finish_turn compares the two
// for equality.
Task<void> RuntimeGoalController::record_tool_results(std::string turn_id, std::uint32_t calls, std::uint32_t failed) {
  auto lock = co_await state_lock_.lock();
  if (const auto it = turn_progress_.find(turn_id); it != turn_progress_.end()) {
    it->second.tool_calls = kelvo_base::saturating_add(it->second.tool_calls, calls);
    it->second.failed_tool_calls = kelvo_base::saturating_add(it->second.failed_tool_calls, failed);
  }
}

// Reads goal_attached, not the creation time, so a turn that once had a goal still counts after
// the goal is cleared or paused.
Task<bool> RuntimeGoalController::goal_owns_turn_continuation(std::string turn_id) {
  auto lock = co_await state_lock_.lock();
  const auto it = turn_progress_.find(turn_id);
  co_return it != turn_progress_.end() && it->second.goal_attached;
}

// Returns a copied list, so callers can flush each turn after the lock is released.
Task<std::vector<std::string>> RuntimeGoalController::turn_ids_for_thread(std::string thread_id) {
  auto lock = co_await state_lock_.lock();
  std::vector<std::string> ids;
  for (const auto& [turn, progress] : turn_progress_) {
    if (progress.thread_id == thread_id) ids.push_back(turn);
  }
  co_return ids;
}

// Brings running turns in line with a changed goal and clears the thread's streaks. Active
// attaches them; BudgetLimited leaves them as they are, so a turn in progress goes on charging;
// any other status detaches them.
Task<void> RuntimeGoalController::attach_goal_to_turns(ThreadGoal goal) {
  auto lock = co_await state_lock_.lock();
  no_progress_streaks_.erase(goal.thread_id);
  futile_streaks_.erase(goal.thread_id);
  for (auto& [turn, progress] : turn_progress_) {
    if (progress.thread_id != goal.thread_id) continue;
    if (goal.status == ThreadGoalStatus::Active) {
      // For a turn running 90 seconds when the goal is created, a flush 10 seconds later charges
      // 10 seconds, not 100. The same goal seen again keeps its clock, or time not yet flushed
      // would be lost.
      if (!progress.goal_created_at || !same_instant(*progress.goal_created_at, goal.created_at)) {
        // A goal new to this turn is charged from now on, not from the turn's start.
        progress.started_at = clocks_.monotonic_now();
        progress.accounted_seconds = 0;
      }
      progress.goal_attached = true;
      progress.goal_created_at = goal.created_at;
    } else if (goal.status != ThreadGoalStatus::BudgetLimited) {
      progress.goal_created_at.reset();
    }
  }
}

Task<std::optional<ThreadGoal>> RuntimeGoalController::flush_progress(std::string thread_id, std::string turn_id,
                                                                      std::int64_t tokens) {
  // Expects operation_lock_ to be held by the caller, because the goal is loaded, changed and
  // stored in separate steps with state_lock_ released between them.
  auto load = load_goal(thread_id);
  std::optional<ThreadGoal> goal = co_await std::move(load);
  if (!goal) co_return std::nullopt;
  std::int64_t elapsed = 0;
  std::int64_t accounted = 0;
  {
    auto lock = co_await state_lock_.lock();
    const auto it = turn_progress_.find(turn_id);
    if (it == turn_progress_.end() || !it->second.matches_goal(*goal) ||
        (goal->status != ThreadGoalStatus::Active && goal->status != ThreadGoalStatus::BudgetLimited)) {
      co_return goal;
    }
    // Elapsed time is measured from the start of the charge, not from the last flush, so fractions
    // are not lost. Flushes at 1.6 and 3.2 seconds charge 1 and then 2, where rounding each gap
    // down would give 1 and 1.
    const auto since = clocks_.monotonic_now() - it->second.started_at;
    elapsed = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
    accounted = it->second.accounted_seconds;
  }
  // Nothing new to charge means no write and no event, so repeated reads within one second cost
  // little.
  if (elapsed == accounted && tokens <= 0) co_return goal;
  goal->tokens_used = saturating_add(goal->tokens_used, std::max<std::int64_t>(tokens, 0));
  goal->time_used_seconds = saturating_add(goal->time_used_seconds, std::max<std::int64_t>(elapsed - accounted, 0));
  apply_budget_rule(*goal);
  goal->updated_at = clocks_.now_utc();
  auto persist = persist_usage_goal(*goal);
  co_await std::move(persist);
  {
    auto lock = co_await state_lock_.lock();
    // Looked up again because the lock was released during the write. The seconds are marked as
    // charged only after the goal is saved; if saving throws, the next flush still includes them.
    if (const auto it = turn_progress_.find(turn_id); it != turn_progress_.end()) {
      it->second.accounted_seconds = elapsed;
    }
  }
  auto emit = emit_goal_updated(*goal);
  co_await std::move(emit);
  co_return goal;
}

Task<std::optional<ThreadGoal>> RuntimeGoalController::record_turn_usage(std::string thread_id, std::string turn_id,
                                                                         std::int64_t tokens) {
  auto guard = co_await operation_lock_.lock();
  auto flush = flush_progress(std::move(thread_id), std::move(turn_id), tokens);
  co_return co_await std::move(flush);
}

// Charges time only, with zero tokens, for each turn of the thread. Turns running side by side
// each add their own seconds.
Task<void> RuntimeGoalController::flush_thread_progress(std::string thread_id) {
  auto list = turn_ids_for_thread(thread_id);
  const std::vector<std::string> turns = co_await std::move(list);
  for (const std::string& turn : turns) {
    auto flush = flush_progress(thread_id, turn, 0);
    co_await std::move(flush);
  }
}

// Charges tokens spent by a thread further down the team, and no time. A BudgetLimited goal goes
// on counting only while one of its own turns is still running.
Task<std::optional<ThreadGoal>> RuntimeGoalController::record_descendant_usage(std::string thread_id,
                                                                               std::int64_t tokens) {
  auto guard = co_await operation_lock_.lock();
  auto load = load_goal(thread_id);
  std::optional<ThreadGoal> goal = co_await std::move(load);
  if (!goal) co_return std::nullopt;
  bool running_turn_charges = false;
  {
    auto lock = co_await state_lock_.lock();
    running_turn_charges = std::any_of(turn_progress_.begin(), turn_progress_.end(),
                                       [&](const auto& entry) { return entry.second.matches_goal(*goal); });
  }
  const bool charge = goal->status == ThreadGoalStatus::Active ||
                      (goal->status == ThreadGoalStatus::BudgetLimited && running_turn_charges);
  if (!charge) co_return goal;
  goal->tokens_used = saturating_add(goal->tokens_used, std::max<std::int64_t>(tokens, 0));
  apply_budget_rule(*goal);
  goal->updated_at = clocks_.now_utc();
  auto persist = persist_usage_goal(*goal);
  co_await std::move(persist);
  auto emit = emit_goal_updated(*goal);
  co_await std::move(emit);
  co_return goal;
}

// Saves a goal whose counters have grown, and settles whether a failed write took effect after
// all. Reporting failure for a saved charge could lead a caller to charge it twice.
Task<void> RuntimeGoalController::persist_usage_goal(ThreadGoal goal) {
  std::exception_ptr store_error;
  try {
    auto store = store_goal(goal);
    co_await std::move(store);
    co_return;
  } catch (...) {
    store_error = std::current_exception();
  }
  const auto message = [](const std::exception_ptr& error) -> std::string {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      // not a std::exception: it carries no text
      return "unknown error";
    }
  };
  {
    // The cached entry has to go first, or load_goal would answer from memory and prove nothing
    // about the file.
    auto lock = co_await state_lock_.lock();
    goals_.erase(goal.thread_id);
  }
  // The write may have committed before it failed: the file tells.
  std::optional<ThreadGoal> read_back;
  std::exception_ptr read_error;
  try {
    auto load = load_goal(goal.thread_id);
    read_back = co_await std::move(load);
  } catch (...) {
    read_error = std::current_exception();
  }
  if (read_error) {
    print_line("failed to verify goal usage write for thread " + goal.thread_id + ": " + message(read_error));
    std::rethrow_exception(store_error);
  }
  // The whole goal must match. If it does, the charge counts as saved and the error is only
  // printed; if not, the first error is thrown and the cache holds what was read back.
  if (read_back && *read_back == goal) {
    print_line("goal usage write reported an error after committing for thread " + goal.thread_id + ": " +
               message(store_error));
    co_return;
  }
  std::rethrow_exception(store_error);
}

// Flushes before removing the turn's entry, because flush_progress needs it to charge the last
// seconds and tokens. A given finishing status is used directly; without one, the streaks decide
// whether the goal must stop.
Task<void> RuntimeGoalController::finish_turn(std::string thread_id, std::string turn_id, std::int64_t tokens,
                                              std::optional<ThreadGoalStatus> finishing) {
  auto guard = co_await operation_lock_.lock();
  auto flush = flush_progress(thread_id, turn_id, tokens);
  co_await std::move(flush);
  auto load = load_goal(thread_id);
  std::optional<ThreadGoal> goal = co_await std::move(load);
  std::optional<ThreadGoalStatus> status = finishing;
  std::optional<std::string> reason;
  {
    auto lock = co_await state_lock_.lock();
    const auto it = turn_progress_.find(turn_id);
    if (it == turn_progress_.end()) co_return;
    // Taken out before the exits below, so the ended turn can no longer be charged whichever path
    // is taken.
    const GoalTurnProgress progress = std::move(it->second);
    turn_progress_.erase(it);
    if (!goal || !progress.matches_goal(*goal)) co_return;
    if (!status) {
      if (!progress.continuation) {
        no_progress_streaks_.erase(thread_id);
        futile_streaks_.erase(thread_id);
        co_return;
      }
      // Adds one to the thread's streak, or erases it when the run is broken. It stops at 255,
      // since wrapping to 0 would make a long streak look new.
      const auto count = [](std::map<std::string, std::uint8_t, std::less<>>& streaks, const std::string& thread,
                            bool again) -> std::uint8_t {
        if (!again) {
          streaks.erase(thread);
          return 0;
        }
        std::uint8_t& streak = streaks[thread];
        if (streak < std::numeric_limits<std::uint8_t>::max()) ++streak;
        return streak;
      };
      // Both streaks are counted before either is tested, so each stays current. When both pass
      // the limit, the silent one wins and the goal becomes Blocked.
      const std::uint8_t silent = count(no_progress_streaks_, thread_id, !progress.had_activity);
      // Every call denied, refused or failed: the next turn would ask the
      // same again (and bill again) with nothing changed.
      const bool futile = progress.tool_calls > 0 && progress.failed_tool_calls == progress.tool_calls;
      const std::uint8_t failing = count(futile_streaks_, thread_id, futile);
      // The third turn in a row trips the limit: counts 1 and 2 leave the goal running, 3 stops
      // it.
      if (silent > 2) {
        status = ThreadGoalStatus::Blocked;
        reason = "the last " + std::to_string(silent) + " goal turns in a row ended without any message";
      } else if (failing > 2) {
        status = ThreadGoalStatus::Paused;
        reason = "the last " + std::to_string(failing) +
                 " goal turns in a row made no progress: every tool call was denied, refused or failed";
      } else {
        co_return;
      }
    }
  }
  // The flush above may just have made the goal BudgetLimited, and then only UsageLimited may
  // replace that. A goal already Complete, Paused or Blocked keeps its status.
  const bool applies = goal->status == ThreadGoalStatus::Active ||
                       (goal->status == ThreadGoalStatus::BudgetLimited && *status == ThreadGoalStatus::UsageLimited);
  if (!applies) co_return;
  goal->status = *status;
  goal->status_reason = reason;
  goal->updated_at = clocks_.now_utc();
  // A goal that paused itself for want of progress waits for the user; one
  // paused with its interrupted turn goes on when the thread opens again.
  auto store = store_goal_for_resume(*goal, *status == ThreadGoalStatus::Paused && !reason);
  co_await std::move(store);
  auto emit = emit_goal_updated(*goal);
  co_await std::move(emit);
}

// Lists the thread itself, then its parents upward. The search through the chain ends a loop: if a
// has parent b, b has c and c has a, the result is a, b, c.
std::vector<std::string> goal_ancestry(const std::string& thread_id, const TeamParentLookup& parent_of) {
  std::vector<std::string> chain{thread_id};
  if (!parent_of) return chain;
  std::string current = thread_id;
  while (true) {
    const std::optional<std::string> next = parent_of(current);
    if (!next || *next == current || std::find(chain.begin(), chain.end(), *next) != chain.end()) break;
    chain.push_back(*next);
    current = *next;
  }
  return chain;
}

// Charges the turn's own thread first, then its ancestors with the same full amount: 50 tokens in
// a grandchild add 50 to each chargeable goal above it. Each charge takes operation_lock_
// separately, and one that throws ends the walk.
Task<void> record_goal_token_usage(std::shared_ptr<RuntimeGoalController> controller, TeamParentLookup parent_of,
                                   std::string thread_id, std::string turn_id, std::int64_t tokens) {
  auto own = controller->record_turn_usage(thread_id, turn_id, tokens);
  co_await std::move(own);
  const std::vector<std::string> chain = goal_ancestry(thread_id, parent_of);
  // Starts at 1 because entry 0 is the thread itself, already charged above.
  for (std::size_t i = 1; i < chain.size(); ++i) {
    auto ancestor = controller->record_descendant_usage(chain[i], tokens);
    co_await std::move(ancestor);
  }
}

}  // namespace kelvo_core::goals
