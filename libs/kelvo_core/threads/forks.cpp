/*
 * Selects and repairs the events a forked conversation begins with, builds the child's metadata,
 * and carries out the runtime's workspace fork operations. The conversation helpers share no
 * state: one cuts and filters the parent's log, and another takes such a list by value and closes
 * the turns left open in it. The Runtime methods resolve a provider id through the registry,
 * refuse bad requests by throwing, and only then await the provider. Removal also reads the shared
 * table of active turns, under its lock.
 */
#include "kelvo_core/threads/forks.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/forks.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_api/subagents/dispatcher.hpp"
#include "kelvo_api/thread_store.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_base/uuid.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/runtime/turn_registry.hpp"

namespace kelvo_core::conversation_forks {

using kelvo_api::events::EventKind;

bool seeded_in_child(const kelvo_api::events::EventEnvelope& envelope) {
  switch (envelope.event.variant()) {
    case EventKind::TurnStarted:
    case EventKind::TurnCompleted:
    case EventKind::TurnFailed:
    case EventKind::TurnInterrupted:
      return true;
    case EventKind::TranscriptItemAppended: {
      const auto& appended = kelvo_api::events::get<EventKind::TranscriptItemAppended>(envelope.event);
      // The item is optional and is dereferenced below, so a record without one has to leave here.
      if (!appended.item) return false;
      if (std::holds_alternative<kelvo_api::transcript::UserMessage>(*appended.item)) return true;
      if (const auto* message = std::get_if<kelvo_api::transcript::AssistantMessage>(&*appended.item)) {
        // A missing or empty phase counts as final. A message with phase "commentary" is dropped.
        return !message->phase || message->phase->empty() || *message->phase == "final_answer";
      }
      return false;
    }
    // A kind not listed above stays out of the child, so a new event kind must be added here to be
    // inherited.
    default:
      return false;
  }
}

std::vector<kelvo_api::events::EventEnvelope> seed_events_for_child(
    const std::vector<kelvo_api::events::EventEnvelope>& parent_events, const std::optional<std::string>& turn_id) {
  // Exclusive bound: without a turn id the whole log is considered.
  std::size_t end = parent_events.size();
  if (turn_id) {
    std::size_t found = parent_events.size();
    // Searching from the back finds the turn's last record, so the cut keeps the whole turn.
    // Testing before decrementing ends the unsigned index at 0 and skips an empty log.
    for (std::size_t i = parent_events.size(); i-- > 0;) {
      if (parent_events[i].turn_id == *turn_id) {
        found = i;
        break;
      }
    }
    if (found == parent_events.size()) throw kelvo_base::Error("turn " + *turn_id + " was not found in the parent thread");
    // With the turn's last record at index 2 of 5, end is 3 and records 0 to 2 go to the filter,
    // including those of other turns logged in between.
    end = found + 1;
  }
  std::vector<kelvo_api::events::EventEnvelope> out;
  for (std::size_t i = 0; i < end; ++i) {
    if (seeded_in_child(parent_events[i])) out.push_back(parent_events[i]);
  }
  return out;
}

std::vector<kelvo_api::events::EventEnvelope> end_open_turns_as_interrupted(
    std::vector<kelvo_api::events::EventEnvelope> out) {
  std::map<std::string, std::size_t, std::less<>> open;  // turn id -> its last kept record
  // Turn id to the position of its start record, which later serves as the template for the
  // ending.
  std::map<std::string, std::size_t, std::less<>> starts;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto& envelope = out[i];
    const auto variant = envelope.event.variant();
    if (variant == EventKind::TurnStarted) {
      const auto& started = kelvo_api::events::get<EventKind::TurnStarted>(envelope.event);
      // Keyed by the payload's turn id, while later records are matched by the envelope's id, so
      // the two must agree. A repeated start replaces both positions.
      open[started.turn_id] = i;
      starts[started.turn_id] = i;
    } else if (variant == EventKind::TurnCompleted || variant == EventKind::TurnFailed ||
               variant == EventKind::TurnInterrupted) {
      if (envelope.turn_id) open.erase(*envelope.turn_id);
    } else if (envelope.turn_id) {
      // Moves the insertion point forward only for a turn still open; records after its end change
      // nothing.
      if (auto found = open.find(*envelope.turn_id); found != open.end()) found->second = i;
    }
  }
  // Gathered first and inserted later, because inserting here would shift the positions held in
  // both maps.
  std::vector<std::pair<std::size_t, kelvo_api::events::EventEnvelope>> endings;
  for (const auto& [turn, last] : open) {
    const auto& start = out[starts.at(turn)];
    const auto& started = kelvo_api::events::get<EventKind::TurnStarted>(start.event);
    kelvo_api::events::workspace_events::TurnInterrupted interrupted;
    interrupted.thread_id = started.thread_id;
    interrupted.turn_id = started.turn_id;
    interrupted.timestamp = kelvo_base::DateTime::now_utc();
    // Copying the start's envelope carries over its remaining fields; the id, time, event and kind
    // are replaced below.
    kelvo_api::events::EventEnvelope ending = start;
    ending.event_id = kelvo_base::new_uuid_v4();
    // Must be read before the payload is moved into the event on the next line.
    ending.timestamp = interrupted.timestamp;
    ending.event = kelvo_api::events::make_event<EventKind::TurnInterrupted>(std::move(interrupted));
    // Derived from the new event; otherwise the copy would still carry the start's kind.
    ending.kind = std::string(ending.event.kind());
    endings.emplace_back(last, std::move(ending));
  }
  // Inserted from the back, so that earlier positions stay valid.
  std::sort(endings.begin(), endings.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // With open turns last seen at 1 and 4 in a list of 6, the first insertion goes to 5 and the
  // second to 2, leaving the endings at 2 and 6.
  for (auto& [last, ending] : endings) out.insert(out.begin() + static_cast<std::ptrdiff_t>(last) + 1, std::move(ending));
  return out;
}

kelvo_api::thread::ThreadMetadata child_metadata(const kelvo_api::thread::ThreadMetadata& parent,
                                                 std::string child_id, std::optional<std::string> from_turn_id,
                                                 std::optional<std::string> fork_folder, kelvo_base::DateTime now) {
  kelvo_api::thread::ThreadMetadata child;
  child.thread_id = std::move(child_id);
  if (fork_folder) {
    child.workspace = std::move(*fork_folder);
  } else {
    child.workspace = parent.workspace;
    child.workspace_id = parent.workspace_id;
    child.root_id = parent.root_id;
  }
  child.provider = parent.provider;
  child.model = parent.model;
  child.service_tier = parent.service_tier;
  child.developer_instructions = parent.developer_instructions;
  child.tool_allowlist = parent.tool_allowlist;
  child.external_tools = parent.external_tools;
  child.selection_mode = parent.selection_mode;
  // Names the direct parent, even when that thread is itself a fork.
  child.parent_thread_id = parent.thread_id;
  child.forked_from_turn_id = std::move(from_turn_id);
  child.created_at = now;
  child.updated_at = now;
  return child;
}

}  // namespace kelvo_core::conversation_forks

namespace kelvo_core::runtime {

// Returns a provider or throws, so callers use the result without a null check. The error lists
// the installed ids, or "none".
std::shared_ptr<kelvo_api::forks::ForkProvider> Runtime::fork_provider(std::string_view provider_id) const {
  if (auto provider = registry_->fork_provider(provider_id)) return provider;
  std::vector<std::string> ids;
  for (const auto& provider : registry_->services().fork_providers) ids.push_back(provider->descriptor().id);
  throw kelvo_base::Error("fork provider " + kelvo_base::debug_quote(provider_id) + " is not installed (available: " +
                          (ids.empty() ? std::string("none") : kelvo_base::join(ids, ", ")) + ")");
}

std::vector<kelvo_api::forks::ForkProviderDescriptor> Runtime::fork_providers() const {
  std::vector<kelvo_api::forks::ForkProviderDescriptor> out;
  for (const auto& provider : registry_->services().fork_providers) out.push_back(provider->descriptor());
  return out;
}

kelvo_base::Task<kelvo_api::forks::WorkspaceFork> Runtime::create_workspace_fork(std::string provider_id,
                                                                                 kelvo_api::forks::ForkRequest request) {
  if (!request.source_workspace.is_absolute()) {
    throw kelvo_base::Error("fork source workspace must be an absolute path: " + request.source_workspace.string());
  }
  // A missing name passes and a blank one does not. Length is measured untrimmed: 98 letters with
  // three spaces make 101 and are refused.
  if (request.name && (kelvo_base::trim(*request.name).empty() || request.name->size() > 100)) {
    throw kelvo_base::Error("fork names must be 1-100 characters");
  }
  auto provider = fork_provider(provider_id);
  if (!provider->descriptor().capabilities.create) {
    throw kelvo_base::Error("fork provider " + kelvo_base::debug_quote(provider_id) + " does not support creation");
  }
  // The request is moved only here, after the checks have read it.
  co_return co_await provider->create_fork(std::move(request));
}

kelvo_base::Task<kelvo_api::forks::RemoveForkResult> Runtime::remove_workspace_fork(std::string provider_id,
                                                                                    std::string fork_id,
                                                                                    std::string confirmation) {
  auto provider = fork_provider(provider_id);
  if (provider_id == "git-worktree") {
    // Passes the id without moving it, since the removal below needs it again.
    const auto fork = co_await provider->resume_fork(fork_id);
    if (fork.ownership && fork.ownership->owner_thread_id) {
      const std::string& owner = *fork.ownership->owner_thread_id;
      bool busy = false;
      {
        // The inner scope releases the lock before the next co_await: a coroutine may resume on
        // another thread, and a shared mutex must be unlocked by the thread that locked it.
        std::shared_lock lock(turns_->active_mutex);
        for (const auto& [turn_id, handle] : turns_->active) busy = busy || handle.thread_id == owner;
      }
      if (busy) {
        throw kelvo_base::Error("cannot remove a worktree while its owner thread " + owner + " has an active turn");
      }
    }
  }
  co_return co_await provider->remove_fork(std::move(fork_id), std::filesystem::path(confirmation));
}

// Takes the id by value so that it is still there for the error after the suspension. A runtime
// without a store reports the same error as an unknown thread.
kelvo_base::Task<kelvo_api::thread::ThreadMetadata> Runtime::fork_parent_metadata(std::string parent_thread_id) {
  if (!thread_store_) throw kelvo_base::Error("parent thread " + parent_thread_id + " was not found");
  auto snapshot = co_await thread_store_->load_thread(parent_thread_id);
  if (!snapshot) throw kelvo_base::Error("parent thread " + parent_thread_id + " was not found");
  // The explicit move is needed because a member of a local is not moved implicitly on return.
  co_return std::move(snapshot->metadata);
}

std::vector<kelvo_api::subagents::dispatcher::SubagentDefinition> Runtime::subagent_definitions() const {
  std::vector<kelvo_api::subagents::dispatcher::SubagentDefinition> out;
  for (const auto& dispatcher : registry_->services().subagent_dispatchers) {
    // A local copy or result, so moving its elements out leaves the dispatcher's own state alone.
    // Definitions keep dispatcher order, and duplicates are not merged.
    auto definitions = dispatcher->definitions();
    out.insert(out.end(), std::make_move_iterator(definitions.begin()), std::make_move_iterator(definitions.end()));
  }
  return out;
}

}  // namespace kelvo_core::runtime
