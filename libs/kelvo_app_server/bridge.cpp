#include "kelvo_app_server/bridge.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/thread_store.hpp"
#include "kelvo_app_server/contract.hpp"
#include "kelvo_app_server/item_stream.hpp"
#include "kelvo_app_server/notifications.hpp"
#include "kelvo_app_server/errors.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/uuid.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/runtime/turn_registry.hpp"
#include "kelvo_core/threads/item_cache.hpp"

namespace kelvo_app_server {
namespace {

using kelvo_api::events::EventKind;
using kelvo_api::events::get_if;
namespace it = kelvo_api::thread;
using kelvo_core::runtime::Runtime;

// Whether this is the first item stream failure of the thread in this
// process; the later ones are not told again.
bool first_item_stream_failure(const std::string& thread_id) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> told;
  std::lock_guard lock(mutex);
  if (told.size() > 4096) told.clear();
  return told.insert(thread_id).second;
}

// The tool items each running turn has started and not yet ended, by
// thread and turn. An interrupt, a time-out or a shutdown aborts a call
// without a result, so nothing else would end its item: the turn's end ends
// them, failed, before the turn's own notification.
struct OpenToolItem {
  std::string id;
  std::string tool_name;
  std::optional<kelvo_api::tools::ToolEffect> effect;  // as its start told it
};
class OpenToolItems {
 public:
  void note(const std::string& thread_id, const std::string& turn_id, const it::ThreadItemEventKind& kind) {
    const auto* started = std::get_if<it::ItemStarted>(&kind);
    const auto* completed = std::get_if<it::ItemCompleted>(&kind);
    const it::ThreadItem* item = started ? &started->item : completed ? &completed->item : nullptr;
    const auto* tool = item ? std::get_if<it::ToolExecution>(item) : nullptr;
    if (tool == nullptr) return;
    std::lock_guard lock(mutex_);
    auto key = std::make_pair(thread_id, turn_id);
    if (started) {
      // A turn whose end never came (its process state lost) is not kept
      // for good.
      if (open_.size() > 4096) open_.clear();
      auto& items = open_[std::move(key)];
      const bool known = std::any_of(items.begin(), items.end(), [&](const auto& open) { return open.id == tool->id; });
      if (!known) items.push_back({tool->id, tool->tool_name, tool->effect});
      return;
    }
    auto found = open_.find(key);
    if (found == open_.end()) return;
    std::erase_if(found->second, [&](const auto& open) { return open.id == tool->id; });
    if (found->second.empty()) open_.erase(found);
  }
  std::vector<OpenToolItem> take(const std::string& thread_id, const std::string& turn_id) {
    std::lock_guard lock(mutex_);
    auto found = open_.find(std::make_pair(thread_id, turn_id));
    if (found == open_.end()) return {};
    std::vector<OpenToolItem> out = std::move(found->second);
    open_.erase(found);
    return out;
  }

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::vector<OpenToolItem>> open_;
};

OpenToolItems& open_tool_items() {
  static OpenToolItems items;
  return items;
}

// Why a call the turn's end left open ended, as the stored thread shows it
// too; nothing when the envelope is not a turn's end.
std::optional<std::string> unfinished_call_error(const kelvo_api::events::KelvoEvent& event) {
  switch (event.variant()) {
    case EventKind::TurnInterrupted: return unfinished_tool_call_error("interrupted");
    case EventKind::TurnFailed: return unfinished_tool_call_error("failed");
    case EventKind::TurnCompleted: return unfinished_tool_call_error("completed");
    default: return std::nullopt;
  }
}

// At a turn's end, the ends of the tool items it left open.
kelvo_base::Task<std::vector<it::ThreadItemEventKind>> unfinished_call_ends(Runtime& runtime,
                                                                           const kelvo_api::events::KelvoEvent& event,
                                                                           const std::string& thread_id,
                                                                           const std::string& turn_id) {
  std::vector<it::ThreadItemEventKind> kinds;
  const std::optional<std::string> error = unfinished_call_error(event);
  for (OpenToolItem& open : open_tool_items().take(thread_id, turn_id)) {
    if (co_await runtime.thread_item_completed(thread_id, turn_id, open.id)) continue;
    it::ToolExecution ended{open.id,      open.id,      std::move(open.tool_name), it::ThreadItemStatus::Failed,
                            std::nullopt, std::nullopt, error,        open.effect};
    kinds.push_back(it::ItemCompleted{std::move(ended)});
  }
  co_return kinds;
}

// A call's start made from its transcript record (which comes before the
// call's own request event) tells what its tool declares it does, as the
// request would have.
it::ThreadItemEventKind with_declared_effect(const Runtime& runtime, it::ThreadItemEventKind kind) {
  auto* started = std::get_if<it::ItemStarted>(&kind);
  auto* tool = started != nullptr ? std::get_if<it::ToolExecution>(&started->item) : nullptr;
  if (tool != nullptr && !tool->effect) {
    tool->effect = kelvo_api::tools::announced_effect(runtime.tool_registry().effect(tool->tool_name));
  }
  return kind;
}

const std::string& kind_item_id(const it::ThreadItemEventKind& kind) {
  if (const auto* delta = std::get_if<it::ItemDelta>(&kind)) return delta->item_id;
  if (const auto* started = std::get_if<it::ItemStarted>(&kind)) return it::item_id(started->item);
  return it::item_id(std::get<it::ItemCompleted>(kind).item);
}

// Whether the compaction record at `index` of the turn's transcript is the
// turn's first, as the readers decide it: by the stored transcript, which no
// skipped or provider-side compaction (no record) and no earlier process's
// compaction (no item events here) can mislead. The records before `index`
// are stored by now, whatever the store has taken since. A thread the store
// does not hold has only its live items to go by: the first is done once its
// item completed.
kelvo_base::Task<bool> first_compaction_of_turn(Runtime& runtime, const std::string& thread_id,
                                                const std::string& turn_id, std::uint64_t index) {
  namespace tx = kelvo_api::transcript;
  const auto& store = runtime.thread_store();
  bool stored = true;
  {
    auto [guard, cache] = co_await runtime.lock_thread_item_cache();
    stored = cache->thread_is_stored(thread_id);
  }
  if (store && stored) {
    std::optional<kelvo_api::thread::SharedTurns> turns;
    try {
      auto loading = store->load_shared_turns_except(thread_id, std::string());
      turns = co_await std::move(loading);
    } catch (const std::exception&) {
      // A log that cannot be read now fails no turn: the live items decide.
      turns.reset();
    }
    if (turns) {
      const auto compaction = [](const tx::TranscriptItem& item) {
        return tx::is_item<tx::ContextCompactionRecord>(item);
      };
      for (const auto& turn : *turns->turns) {
        if (turn.turn_id != turn_id) continue;
        const std::uint64_t before = std::min<std::uint64_t>(index, turn.items.size());
        co_return std::none_of(turn.items.begin(), turn.items.begin() + static_cast<std::ptrdiff_t>(before),
                               compaction);
      }
    }
  }
  co_return !co_await runtime.thread_item_completed(thread_id, turn_id, compaction_item_id(turn_id, 0, true));
}

// The item events an envelope implies, before numbering. Starts of items
// that exist and completions of items already completed are left out. For a
// transcript item, `transcript_index` gets the index its item event was made
// with, so that the event can be made again from the envelope.
kelvo_base::Task<std::vector<it::ThreadItemEventKind>> item_event_kinds(Runtime& runtime,
                                                                        const kelvo_api::events::EventEnvelope& env,
                                                                        const std::string& thread_id,
                                                                        const std::string& turn_id,
                                                                        std::optional<std::uint64_t>& transcript_index) {
  std::vector<it::ThreadItemEventKind> kinds;
  // Read through const: the payload is shared with the bus, the store and
  // the turn.
  const auto& event = env.event;
  switch (event.variant()) {
    case EventKind::InferenceEventReceived: {
      const auto& e = *get_if<EventKind::InferenceEventReceived>(event);
      std::optional<std::string> id;
      if (std::holds_alternative<kelvo_api::inference_events::ReasoningDelta>(e.event)) {
        auto [guard, cache] = co_await runtime.lock_thread_item_cache();
        id = cache->current_reasoning_item_id(thread_id, turn_id);
        if (!id) id = turn_id + "-agent-reasoning";
      } else {
        id = item_id_for_inference_event(turn_id, e.event);
      }
      if (!id) break;
      bool started = false;
      {
        auto [guard, cache] = co_await runtime.lock_thread_item_cache();
        started = cache->thread_item_streaming(thread_id, turn_id, *id);
      }
      kinds = item_event_kinds_from_inference_event(e.event, *id, started);
      break;
    }
    case EventKind::InferenceStarted: {
      // The turn's agent items belong to an earlier response: an open one
      // to one that was given up (a retry after a broken stream, a
      // preemption), whose text the turn does not keep; a completed one to
      // an earlier round, whose message is its own. The new response's
      // text starts them again under the same ids.
      auto [guard, cache] = co_await runtime.lock_thread_item_cache();
      cache->restart_agent_items(thread_id, turn_id);
      break;
    }
    case EventKind::ToolCallRequested: {
      const auto& e = *get_if<EventKind::ToolCallRequested>(event);
      if (co_await runtime.thread_item_exists(thread_id, turn_id, e.tool_id)) break;
      kinds.push_back(it::ItemStarted{it::ToolExecution{e.tool_id, e.tool_id, e.tool_name,
                                                        it::ThreadItemStatus::InProgress, e.display_payload,
                                                        std::nullopt, std::nullopt, e.effect}});
      break;
    }
    case EventKind::ToolCallCompleted: {
      const auto& e = *get_if<EventKind::ToolCallCompleted>(event);
      if (co_await runtime.thread_item_completed(thread_id, turn_id, e.tool_id)) break;
      it::ToolExecution exec{e.tool_id, e.tool_id, e.tool_name.value_or("Codex tool"),
                             e.is_error ? it::ThreadItemStatus::Failed : it::ThreadItemStatus::Completed,
                             e.display_payload, std::nullopt, std::nullopt, e.effect};
      (e.is_error ? exec.error : exec.output) = e.output;
      kinds.push_back(it::ItemCompleted{std::move(exec)});
      break;
    }
    case EventKind::TranscriptItemAppended: {
      const auto& e = *get_if<EventKind::TranscriptItemAppended>(event);
      if (!e.item) break;
      std::uint64_t index = 0;
      if (e.item_index) {
        index = *e.item_index;
      } else {
        auto [guard, cache] = co_await runtime.lock_thread_item_cache();
        index = cache->latest_transcript_item_index(thread_id, turn_id).value_or(0);
      }
      const auto* record = kelvo_api::transcript::item_if<kelvo_api::transcript::ContextCompactionRecord>(&*e.item);
      if (record != nullptr && !co_await first_compaction_of_turn(runtime, thread_id, turn_id, index)) {
        // A later compaction of the turn: its start was not announced (the
        // turn's first compaction item holds that id, and which id this one
        // gets is known only now), so it starts and ends here under its own.
        // The item is made here, not again from the envelope, which would
        // give it the first's id.
        it::Compaction done{compaction_item_id(turn_id, index, false), record->summary,
                            it::ThreadItemStatus::Completed};
        if (co_await runtime.thread_item_completed(thread_id, turn_id, done.id)) break;
        if (!co_await runtime.thread_item_exists(thread_id, turn_id, done.id)) {
          it::Compaction running = done;
          running.status = it::ThreadItemStatus::InProgress;
          kinds.push_back(it::ItemStarted{std::move(running)});
        }
        kinds.push_back(it::ItemCompleted{std::move(done)});
        break;
      }
      auto kind = with_declared_effect(runtime, item_event_kind_from_transcript_item(turn_id, index, *e.item));
      const std::string& id = kind_item_id(kind);
      bool own_id = kelvo_api::transcript::is_item<kelvo_api::transcript::ToolCallRecord>(*e.item) ||
                    kelvo_api::transcript::is_item<kelvo_api::transcript::ToolResultRecord>(*e.item);
      if (own_id && co_await runtime.thread_item_exists(thread_id, turn_id, id)) break;
      if (std::holds_alternative<it::ItemCompleted>(kind) &&
          co_await runtime.thread_item_completed(thread_id, turn_id, id)) {
        break;
      }
      kinds.push_back(std::move(kind));
      transcript_index = index;
      break;
    }
    case EventKind::ContextCompactionStarted: {
      const auto& e = *get_if<EventKind::ContextCompactionStarted>(event);
      const std::string id = turn_id + "-compaction";
      if (co_await runtime.thread_item_exists(thread_id, turn_id, id)) break;
      std::string text = "Compacting context... (" + std::to_string(e.original_item_count) + " items, ~" +
                         format_compact_token_count(e.original_estimated_tokens) + " tokens)";
      kinds.push_back(it::ItemStarted{it::Compaction{id, std::move(text), it::ThreadItemStatus::InProgress}});
      break;
    }
    case EventKind::ContextCompactionRecorded: {
      const auto& e = *get_if<EventKind::ContextCompactionRecorded>(event);
      const std::string id = turn_id + "-compaction";
      if (co_await runtime.thread_item_completed(thread_id, turn_id, id)) break;
      kinds.push_back(it::ItemCompleted{it::Compaction{
          id, format_compaction_summary(e.original_estimated_tokens, e.compacted_estimated_tokens, e.duration_ms),
          it::ThreadItemStatus::Completed}});
      break;
    }
    case EventKind::ContextCompactionSkipped: {
      const auto& e = *get_if<EventKind::ContextCompactionSkipped>(event);
      const std::string id = turn_id + "-compaction";
      if (!co_await runtime.thread_item_exists(thread_id, turn_id, id)) break;
      if (co_await runtime.thread_item_completed(thread_id, turn_id, id)) break;
      kinds.push_back(it::ItemCompleted{
          it::Compaction{id, "Context compaction skipped: " + e.reason, it::ThreadItemStatus::Completed}});
      break;
    }
    case EventKind::InferenceRoutingDecision: {
      const auto& e = *get_if<EventKind::InferenceRoutingDecision>(event);
      const std::string id = turn_id + "-routing-decision-" + std::to_string(e.round_index);
      if (co_await runtime.thread_item_completed(thread_id, turn_id, id)) break;
      kinds.push_back(it::ItemCompleted{it::RoutingDecision{id, e, it::ThreadItemStatus::Completed}});
      break;
    }
    default:
      if (unfinished_call_error(event)) {
        auto ends = unfinished_call_ends(runtime, event, thread_id, turn_id);
        kinds = co_await std::move(ends);
      }
      break;
  }
  for (const auto& kind : kinds) open_tool_items().note(thread_id, turn_id, kind);
  co_return kinds;
}

// Stores numbered events in order, in one append; yields the numbers stored.
// The store numbers them anew when another process wrote to the thread
// meanwhile: the cache then goes on after the last stored number, and the
// caller's notifications carry them.
kelvo_base::Task<std::vector<std::uint64_t>> store_item_events(Runtime& runtime, std::string thread_id,
                                                               std::vector<it::ThreadItemEvent> events) {
  const std::uint64_t last_numbered = events.empty() ? 0 : events.back().seq;
  auto append = runtime.thread_store()->append_numbered_item_events(thread_id, std::move(events));
  std::vector<std::uint64_t> stored = co_await std::move(append);
  if (!stored.empty() && stored.back() != last_numbered) {
    auto [guard, cache] = co_await runtime.lock_thread_item_cache();
    cache->advance_item_event_seq(thread_id, kelvo_base::saturating_add<std::uint64_t>(stored.back(), 1));
  }
  co_return stored;
}

// One event of store_item_events.
kelvo_base::Task<std::uint64_t> store_item_event(Runtime& runtime, std::string thread_id, it::ThreadItemEvent event) {
  std::vector<it::ThreadItemEvent> one;
  one.push_back(std::move(event));
  auto append = store_item_events(runtime, std::move(thread_id), std::move(one));
  const std::vector<std::uint64_t> stored = co_await std::move(append);
  co_return stored.front();
}

void renumber(JsonRpcNotification& note, std::uint64_t seq) {
  if (note.params.is_object()) note.params["seq"] = seq;
}

// An item that may hold a huge answer or a stream's chunks. Once its stored
// copy is gone the allocator is told to give the free pages back: its many
// small blocks would otherwise stay resident beside the next copies made of
// it (the notification's, the next record's).
bool may_be_huge(const kelvo_api::transcript::TranscriptItem& item) {
  constexpr std::size_t kLong = std::size_t{1} << 20;
  if (const auto* metadata = std::get_if<kelvo_api::transcript::ProviderMetadata>(&item)) {
    return metadata->value.text_estimate() >= kLong;
  }
  if (const auto* message = std::get_if<kelvo_api::transcript::AssistantMessage>(&item)) {
    return message->text.size() >= kLong;
  }
  return false;
}

// Numbers the event in the item cache, stores it and gives its notification;
// the cache lock is held only while numbering. The notification is built
// before the store takes the event, so that the item is not copied for the
// store as well; an event made from the envelope's transcript item (perhaps
// a prompt of tens of megabytes) is stored first and made again for the
// notification, so that record, stored line and notification are never held
// at once.
kelvo_base::Task<JsonRpcNotification> record_item_event(Runtime& runtime, const kelvo_api::events::EventEnvelope& env,
                                                        const std::string& thread_id, const std::string& turn_id,
                                                        it::ThreadItemEventKind kind,
                                                        std::optional<std::uint64_t> transcript_index) {
  it::ThreadItemEvent recorded;
  recorded.event_id = kelvo_base::new_uuid_v4();
  recorded.thread_id = thread_id;
  recorded.turn_id = turn_id;
  recorded.timestamp = env.timestamp;
  recorded.event = std::move(kind);
  bool stored = true;
  {
    auto [guard, cache] = co_await runtime.lock_thread_item_cache();
    recorded.seq = cache->next_item_event_seq(thread_id);
    cache->remember_item_event(recorded);
    stored = cache->thread_is_stored(thread_id);
  }
  const auto* appended = get_if<EventKind::TranscriptItemAppended>(env.event);
  const bool remade = transcript_index && appended != nullptr && appended->item;
  const auto& store = runtime.thread_store();
  if (remade && store && stored) {
    it::ThreadItemEvent note_event;
    note_event.event_id = recorded.event_id;
    note_event.seq = recorded.seq;
    note_event.thread_id = recorded.thread_id;
    note_event.turn_id = recorded.turn_id;
    note_event.timestamp = recorded.timestamp;
    auto append = store_item_event(runtime, thread_id, std::move(recorded));
    note_event.seq = co_await std::move(append);
    if (may_be_huge(*appended->item)) ::malloc_trim(0);
    note_event.event =
        with_declared_effect(runtime, item_event_kind_from_transcript_item(turn_id, *transcript_index, *appended->item));
    co_return thread_item_event_notification(std::move(note_event));
  }
  JsonRpcNotification note = thread_item_event_notification(recorded);
  if (store && stored) {
    const std::uint64_t numbered = recorded.seq;
    auto append = store_item_event(runtime, thread_id, std::move(recorded));
    if (const std::uint64_t seq = co_await std::move(append); seq != numbered) renumber(note, seq);
  }
  co_return note;
}

// The hot road of a streamed delta, under one hold of the cache lock: its
// item's id, whether the item has started, and the numbering of the item
// events it implies. Nothing when the thread's entry is not cached (it is
// then loaded by the general road).
struct NumberedItemEvent {
  it::ThreadItemEvent event;
  bool stored = false;
};
kelvo_base::Task<std::optional<std::vector<NumberedItemEvent>>> number_inference_item_events(
    Runtime& runtime, const kelvo_api::events::EventEnvelope& env, const std::string& thread_id,
    const std::string& turn_id) {
  const auto& e = *get_if<EventKind::InferenceEventReceived>(env.event);
  const bool reasoning = std::holds_alternative<kelvo_api::inference_events::ReasoningDelta>(e.event);
  std::optional<std::string> id;
  if (!reasoning) {
    id = item_id_for_inference_event(turn_id, e.event);
    if (!id) co_return std::vector<NumberedItemEvent>();
  }
  auto [guard, cache] = co_await runtime.lock_thread_item_cache();
  if (!cache->contains_thread(thread_id)) co_return std::nullopt;
  if (reasoning) {
    id = cache->current_reasoning_item_id(thread_id, turn_id);
    if (!id) id = turn_id + "-agent-reasoning";
  }
  const bool started = cache->thread_item_streaming(thread_id, turn_id, *id);
  auto kinds = item_event_kinds_from_inference_event(e.event, *id, started);
  std::vector<NumberedItemEvent> numbered;
  numbered.reserve(kinds.size());
  for (auto& kind : kinds) {
    NumberedItemEvent& item = numbered.emplace_back();
    item.event.event_id = kelvo_base::new_uuid_v4();
    item.event.thread_id = thread_id;
    item.event.turn_id = turn_id;
    item.event.timestamp = env.timestamp;
    item.event.event = std::move(kind);
    item.event.seq = cache->next_item_event_seq(thread_id);
    cache->remember_item_event(item.event);
    item.stored = cache->thread_is_stored(thread_id);
  }
  co_return numbered;
}

}  // namespace

kelvo_base::Task<std::vector<JsonRpcNotification>> notifications_for_envelope(
    Runtime& runtime, const kelvo_api::events::EventEnvelope& envelope) {
  std::vector<JsonRpcNotification> out;
  if (envelope.thread_id && envelope.turn_id && !it::is_synthetic_event_thread_id(*envelope.thread_id)) {
    const std::string& thread_id = *envelope.thread_id;
    const std::string& turn_id = *envelope.turn_id;
    std::string failure;
    try {
      std::optional<std::vector<NumberedItemEvent>> numbered;
      if (envelope.event.variant() == EventKind::InferenceEventReceived) {
        numbered = co_await number_inference_item_events(runtime, envelope, thread_id, turn_id);
      }
      if (numbered) {
        const auto& store = runtime.thread_store();
        std::vector<JsonRpcNotification> notes;
        notes.reserve(numbered->size());
        std::vector<it::ThreadItemEvent> to_store;
        std::vector<std::size_t> stored_notes;
        for (auto& item : *numbered) {
          open_tool_items().note(thread_id, turn_id, item.event.event);
          notes.push_back(thread_item_event_notification(item.event));
          if (store && item.stored) {
            stored_notes.push_back(notes.size() - 1);
            to_store.push_back(std::move(item.event));
          }
        }
        // The events of one envelope (an item's start and its first delta)
        // go to the log in one write.
        if (!to_store.empty()) {
          std::vector<std::uint64_t> given;
          given.reserve(to_store.size());
          for (const auto& event : to_store) given.push_back(event.seq);
          auto append = store_item_events(runtime, thread_id, std::move(to_store));
          const std::vector<std::uint64_t> seqs = co_await std::move(append);
          for (std::size_t i = 0; i < seqs.size() && i < stored_notes.size(); ++i) {
            if (seqs[i] != given[i]) renumber(notes[stored_notes[i]], seqs[i]);
          }
        }
        for (auto& note : notes) out.push_back(std::move(note));
      } else {
        co_await runtime.ensure_thread_item_cache(thread_id);
        std::optional<std::uint64_t> transcript_index;
        auto kinds = co_await item_event_kinds(runtime, envelope, thread_id, turn_id, transcript_index);
        for (auto& kind : kinds) {
          auto note = record_item_event(runtime, envelope, thread_id, turn_id, std::move(kind), transcript_index);
          out.push_back(co_await std::move(note));
        }
      }
    } catch (const std::exception& e) {
      failure = full_error_text(e);
    }
    if (!failure.empty()) {
      // The turn can no longer be written whole: it fails at its end. Told
      // once per thread (the turn's end names the failure again): a full
      // disk fails every later record too.
      const bool first = first_item_stream_failure(thread_id) && !runtime.turn_registry().write_failure(turn_id);
      runtime.turn_registry().note_write_failure(turn_id, failure);
      if (first) {
        std::fprintf(stderr, "warning: failed to record item stream event for %s: %s\n", thread_id.c_str(),
                     failure.c_str());
      }
      if (auto notice = item_stream_persistence_failure_notification(envelope)) out.push_back(std::move(*notice));
    }
  }
  auto mapped = protocol_core::notifications(envelope);
  if (!mapped) mapped = protocol_domain::notifications(envelope);
  if (mapped) {
    for (auto& n : *mapped) out.push_back(std::move(n));
  }
  co_return out;
}

kelvo_base::Task<void> run_protocol_notification_bridge(
    kelvo_api::events::EventReceiver events, std::weak_ptr<Runtime> weak_runtime,
    kelvo_base::BroadcastSender<kelvo_protocol::JsonRpcNotification> sender) {
  // What is ready is taken at once, a burst in few wakes; each envelope's
  // notifications still go out as soon as they are made.
  constexpr std::size_t kBridgeBatch = 256;
  for (;;) {
    auto batch = co_await events.recv_many_shared(kBridgeBatch);
    auto runtime = weak_runtime.lock();
    if (!runtime) co_return;
    for (auto& got : batch) {
      if (got.is_closed()) co_return;
      if (got.is_lagged()) {
        std::fprintf(stderr, "warning: app-server notification bridge %s\n", got.to_string().c_str());
        continue;
      }
      const std::shared_ptr<const kelvo_api::events::EventEnvelope> envelope = std::move(got).value();
      auto mapping = notifications_for_envelope(*runtime, *envelope);
      auto notes = co_await std::move(mapping);
      if (notes.size() == 1) {
        sender.send(std::move(notes.front()));
      } else if (!notes.empty()) {
        sender.send_all(std::move(notes));
      }
    }
  }
}

}  // namespace kelvo_app_server
