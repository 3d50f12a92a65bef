/*
 * Keeps the records by which the UI decides whether a thread is free for its next prompt. A start
 * goes in through record_accepted and leaves when observe sees its turn begin or end, or when a
 * caller drops it. Ended turns are also remembered, so that an answer collected after its turn has
 * ended does not count as a new start. Failed prompts wait in one list for all threads, placed by
 * the order in which record_render_order saw them echoed.
 */
#include "kelvo_tui/app/prompt_admission.hpp"

#include <algorithm>

namespace kelvo_tui::app {

bool PromptAdmission::completed(std::string_view thread_id, std::string_view turn_id) const {
  return std::any_of(completed_.begin(), completed_.end(), [&](const CompletedTurn& turn) {
    return turn.turn_id == turn_id && *turn.thread_id == thread_id;
  });
}

void PromptAdmission::note_completed(std::string thread_id, std::string turn_id) {
  // Comes before the duplicate check, so a turn reported as finished twice still drops an accepted
  // start recorded in between.
  clear_accepted(thread_id, turn_id);
  if (completed(thread_id, turn_id)) return;
  std::shared_ptr<const std::string> thread;
  // Searches from the newest entry for one of the same thread and shares its string; a new string
  // is made only when the thread has no entry left.
  for (auto at = completed_.rbegin(); at != completed_.rend() && !thread; ++at) {
    if (*at->thread_id == thread_id) thread = at->thread_id;
  }
  if (!thread) thread = std::make_shared<const std::string>(std::move(thread_id));
  completed_.push_back(CompletedTurn{std::move(thread), std::move(turn_id)});
  // Each call adds at most one entry, so removing one is enough: 257 becomes 256.
  if (completed_.size() > kCompletedCap) completed_.pop_front();
}

void PromptAdmission::record_accepted(std::string thread_id, AcceptedStart start) {
  accepted_.insert_or_assign(std::move(thread_id), std::move(start));
}

// The pointer leads into the map: it stays good while other threads come and go, but not after
// this thread's entry is erased.
const AcceptedStart* PromptAdmission::accepted(std::string_view thread_id) const {
  auto found = accepted_.find(thread_id);
  return found == accepted_.end() ? nullptr : &found->second;
}

AcceptedStart* PromptAdmission::accepted_mut(std::string_view thread_id) {
  auto found = accepted_.find(thread_id);
  return found == accepted_.end() ? nullptr : &found->second;
}

void PromptAdmission::clear_accepted(std::string_view thread_id, std::string_view turn_id) {
  auto found = accepted_.find(thread_id);
  // The turn id must match, so a late event of an older turn cannot drop the start of a newer one.
  if (found != accepted_.end() && found->second.turn_id == turn_id) accepted_.erase(found);
}

void PromptAdmission::drop_accepted(std::string_view thread_id) {
  auto found = accepted_.find(thread_id);
  if (found != accepted_.end()) accepted_.erase(found);
}

// Goes by thread id, not by how long a check is overdue. The caller must move next_check on
// through the pointer, or the same thread is found again and later ones never get their turn.
std::optional<std::pair<std::string, AcceptedStart*>> PromptAdmission::first_due(Instant now) {
  for (auto& [thread, start] : accepted_) {
    if (start.next_check <= now) return std::pair<std::string, AcceptedStart*>(thread, &start);
  }
  return std::nullopt;
}

bool PromptAdmission::has_recovery(std::string_view thread_id) const {
  return std::any_of(retained_.begin(), retained_.end(), [&](const auto& pair) { return pair.first == thread_id; });
}

void PromptAdmission::retain_recovery(std::string thread_id, PendingPrompt prompt) {
  // A prompt never echoed counts as later than any echoed one.
  const std::uint64_t own = render_order(prompt.id).value_or(UINT64_MAX);
  auto at = std::find_if(retained_.begin(), retained_.end(), [&](const auto& pair) {
    // Stops at this thread's first prompt with a later order: with orders 2 and 5 kept, a prompt
    // of order 3 goes in before 5. If none is later, the prompt goes to the end.
    return pair.first == thread_id && render_order(pair.second.id).value_or(UINT64_MAX) > own;
  });
  retained_.emplace(at, std::move(thread_id), std::move(prompt));
}

std::optional<PendingPrompt> PromptAdmission::take_recovery(std::string_view thread_id) {
  auto found = std::find_if(retained_.begin(), retained_.end(), [&](const auto& pair) { return pair.first == thread_id; });
  if (found == retained_.end()) return std::nullopt;
  PendingPrompt prompt = std::move(found->second);
  retained_.erase(found);
  return prompt;
}

void PromptAdmission::restore_recovery_front(std::string thread_id, PendingPrompt prompt) {
  // The front of the whole list is also the front for this thread, so take_recovery finds this
  // prompt first; other threads keep their order among themselves.
  retained_.emplace_front(std::move(thread_id), std::move(prompt));
}

bool PromptAdmission::mark_rendered(std::string thread_id, std::uint64_t prompt_id) {
  // Creates an empty list the first time a thread is seen.
  std::vector<std::uint64_t>& ids = rendered_[std::move(thread_id)];
  auto at = std::lower_bound(ids.begin(), ids.end(), prompt_id);
  if (at != ids.end() && *at == prompt_id) return false;
  ids.insert(at, prompt_id);
  return true;
}

void PromptAdmission::reset_rendered_thread(std::string_view thread_id) {
  auto found = rendered_.find(thread_id);
  if (found != rendered_.end()) rendered_.erase(found);
}

void PromptAdmission::record_render_order(std::uint64_t prompt_id) {
  const std::uint64_t order = render_order_.size();
  // Sorted by prompt id rather than by order, so that render_order can find an id by binary
  // search.
  auto at = std::lower_bound(render_order_.begin(), render_order_.end(), prompt_id,
                             [](const auto& entry, std::uint64_t id) { return entry.first < id; });
  if (at != render_order_.end() && at->first == prompt_id) {
    at->second = order;
  } else {
    render_order_.emplace(at, prompt_id, order);
  }
}

std::optional<std::uint64_t> PromptAdmission::render_order(std::uint64_t prompt_id) const {
  auto at = std::lower_bound(render_order_.begin(), render_order_.end(), prompt_id,
                             [](const auto& entry, std::uint64_t id) { return entry.first < id; });
  if (at == render_order_.end() || at->first != prompt_id) return std::nullopt;
  return at->second;
}

void PromptAdmission::observe(std::string_view kind, std::string_view thread_id, std::string_view turn_id) {
  // Kinds other than these four change nothing.
  if (kind == "turn.started") {
    clear_accepted(thread_id, turn_id);
  } else if (kind == "turn.completed" || kind == "turn.failed" || kind == "turn.interrupted") {
    note_completed(std::string(thread_id), std::string(turn_id));
  }
}

}  // namespace kelvo_tui::app
