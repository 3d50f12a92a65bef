#include "kelvo_api/thread_projection.hpp"
#include "kelvo_api/thread_projection_where.hpp"
#include "kelvo_api/turn_projection.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <utility>
#include <variant>

#include "kelvo_api/events/payloads.hpp"

namespace kelvo_api::thread::projection {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// ---------------------------------------------------------------------------
// Item events.

ThreadItemTurnRecord& ensure_item_turn(std::vector<ThreadItemTurnRecord>& turns, const ThreadItemEvent& event) {
  for (ThreadItemTurnRecord& turn : turns) {
    if (turn.turn_id == event.turn_id) return turn;
  }
  turns.push_back(ThreadItemTurnRecord{event.thread_id, event.turn_id, {}, event.timestamp});
  return turns.back();
}

// The newest item of the id: a later round's message may share an earlier
// one's id (see fold_started).
ThreadItem* find_item(ThreadItemTurnRecord& turn, const std::string& id) {
  for (auto item = turn.items.rbegin(); item != turn.items.rend(); ++item) {
    if (item_id(*item) == id) return &*item;
  }
  return nullptr;
}

// The part a delta writes, for deltas that address one.
std::optional<std::uint64_t> part_index(const ThreadItemDelta& delta) {
  return std::visit(Overloaded{
                        [](const AgentMessageText&) -> std::optional<std::uint64_t> { return std::nullopt; },
                        [](const ReasoningText& d) -> std::optional<std::uint64_t> { return d.content_index; },
                        [](const ReasoningSummaryPartAdded& d) -> std::optional<std::uint64_t> {
                          return d.summary_index;
                        },
                        [](const ReasoningSummaryText& d) -> std::optional<std::uint64_t> { return d.summary_index; },
                    },
                    delta);
}

// Called only with indices below kMaxItemParts.
void extend_parts(std::vector<std::string>& parts, std::uint64_t index) {
  const auto wanted = static_cast<std::size_t>(index) + 1;
  if (parts.size() < wanted) parts.resize(wanted);
}

ThreadItem item_for_delta(const std::string& id, const ThreadItemDelta& delta) {
  return std::visit(Overloaded{
                        [&](const AgentMessageText& d) -> ThreadItem {
                          return AgentMessage{id, "", d.phase, ThreadItemStatus::InProgress};
                        },
                        [&](const ReasoningText& d) -> ThreadItem {
                          Reasoning item{id, {}, {}, ThreadItemStatus::InProgress};
                          extend_parts(item.content, d.content_index);
                          return item;
                        },
                        [&](const ReasoningSummaryPartAdded& d) -> ThreadItem {
                          Reasoning item{id, {}, {}, ThreadItemStatus::InProgress};
                          extend_parts(item.summary, d.summary_index);
                          return item;
                        },
                        [&](const ReasoningSummaryText& d) -> ThreadItem {
                          Reasoning item{id, {}, {}, ThreadItemStatus::InProgress};
                          extend_parts(item.summary, d.summary_index);
                          return item;
                        },
                    },
                    delta);
}

// Applies the delta when the item has the delta's shape; false otherwise.
// A message's text grows in the item's own builder.
bool apply_delta_in_place(ThreadItem& item, const ThreadItemDelta& delta, SharedTextBuilder& builder) {
  if (auto* message = std::get_if<AgentMessage>(&item)) {
    const auto* text = std::get_if<AgentMessageText>(&delta);
    if (text == nullptr) return false;
    builder.append(message->text, text->delta);
    if (!message->phase) message->phase = text->phase;
    message->status = ThreadItemStatus::InProgress;
    return true;
  }
  auto* reasoning = std::get_if<Reasoning>(&item);
  if (reasoning == nullptr) return false;
  if (const auto* text = std::get_if<ReasoningText>(&delta)) {
    extend_parts(reasoning->content, text->content_index);
    reasoning->content[static_cast<std::size_t>(text->content_index)] += text->delta;
  } else if (const auto* added = std::get_if<ReasoningSummaryPartAdded>(&delta)) {
    extend_parts(reasoning->summary, added->summary_index);
  } else if (const auto* summary = std::get_if<ReasoningSummaryText>(&delta)) {
    extend_parts(reasoning->summary, summary->summary_index);
    reasoning->summary[static_cast<std::size_t>(summary->summary_index)] += summary->delta;
  } else {
    return false;
  }
  reasoning->status = ThreadItemStatus::InProgress;
  return true;
}

void apply_delta(ThreadItem& item, const ThreadItemDelta& delta, SharedTextBuilder& builder) {
  if (apply_delta_in_place(item, delta, builder)) return;
  // An item of another shape is replaced, keeping only its id: the stream
  // says what the item is now.
  item = item_for_delta(std::string(item_id(item)), delta);
  apply_delta_in_place(item, delta, builder);
}

// One builder per item, by turn and item position (items are never
// removed): a message's deltas fold in its own buffer even when two
// messages stream by turns.
using TextBuilders = std::map<std::pair<std::size_t, std::size_t>, SharedTextBuilder>;

void merge_completed_item(ThreadItem& existing, ThreadItem incoming) {
  if (auto* old_reasoning = std::get_if<Reasoning>(&existing)) {
    if (auto* next = std::get_if<Reasoning>(&incoming)) {
      // A completion often repeats only part of what was streamed; an empty
      // list means "not repeated", not "cleared".
      if (!next->summary.empty()) old_reasoning->summary = std::move(next->summary);
      if (!next->content.empty()) old_reasoning->content = std::move(next->content);
      old_reasoning->status = next->status.value_or(ThreadItemStatus::Completed);
      return;
    }
  }
  if (auto* old_tool = std::get_if<ToolExecution>(&existing)) {
    if (auto* next = std::get_if<ToolExecution>(&incoming)) {
      old_tool->status = next->status;
      if (next->input) old_tool->input = std::move(next->input);
      if (next->output) old_tool->output = std::move(next->output);
      if (next->error) old_tool->error = std::move(next->error);
      return;
    }
  }
  existing = std::move(incoming);
}

void fold_item(ThreadItemTurnRecord& turn, const ThreadItem& item) {
  if (ThreadItem* existing = find_item(turn, item_id(item))) {
    merge_completed_item(*existing, item);
  } else {
    turn.items.push_back(item);
  }
}

bool completed_agent_item(const ThreadItem& item) {
  if (const auto* message = std::get_if<AgentMessage>(&item)) return message->status == ThreadItemStatus::Completed;
  if (const auto* reasoning = std::get_if<Reasoning>(&item)) return reasoning->status == ThreadItemStatus::Completed;
  return false;
}

// A start of a message or reasoning that the turn already completed is a
// later round's, under the same id: it is an item of its own, after the
// earlier one. Any other start of a known item replaces it.
void fold_started(ThreadItemTurnRecord& turn, const ThreadItem& item) {
  const bool agent = std::holds_alternative<AgentMessage>(item) || std::holds_alternative<Reasoning>(item);
  const ThreadItem* existing = agent ? find_item(turn, item_id(item)) : nullptr;
  if (existing != nullptr && completed_agent_item(*existing)) {
    turn.items.push_back(item);
    return;
  }
  fold_item(turn, item);
}

void fold_delta(ThreadItemTurnRecord& turn, std::size_t turn_index, const ItemDelta& event, TextBuilders& builders) {
  if (const auto index = part_index(event.delta); index && *index >= kMaxItemParts) return;
  ThreadItem* item = find_item(turn, event.item_id);
  if (item == nullptr) {
    turn.items.push_back(item_for_delta(event.item_id, event.delta));
    item = &turn.items.back();
  }
  const auto item_index = static_cast<std::size_t>(item - turn.items.data());
  apply_delta(*item, event.delta, builders[{turn_index, item_index}]);
}

}  // namespace

const std::string* turn_event_id(const events::EventEnvelope& envelope) noexcept {
  using events::EventKind;
  const events::KelvoEvent& event = envelope.event;
  switch (event.variant()) {
    case EventKind::TurnStarted:
      return &events::get<EventKind::TurnStarted>(event).turn_id;
    case EventKind::TranscriptItemAppended:
      return &events::get<EventKind::TranscriptItemAppended>(event).turn_id;
    case EventKind::TurnCompleted:
      return &events::get<EventKind::TurnCompleted>(event).turn_id;
    case EventKind::TurnFailed:
      return &events::get<EventKind::TurnFailed>(event).turn_id;
    case EventKind::TurnInterrupted:
      return &events::get<EventKind::TurnInterrupted>(event).turn_id;
    default:
      return nullptr;
  }
}

TurnRecord& TurnProjection::ensure(std::string_view turn_id, const kelvo_base::DateTime& timestamp) {
  // A turn's events come one after another: the newest turn is looked at
  // before the index (each id is in it once, this one at the back).
  if (!turns_.empty() && turns_.back().turn_id == turn_id) return turns_.back();
  const std::size_t hash = std::hash<std::string_view>{}(turn_id);
  if (const std::size_t found = find_turn(turn_id, hash); found != std::string::npos) return turns_[found];
  TurnRecord turn;
  turn.thread_id = thread_id_;
  turn.turn_id = std::string(turn_id);
  turn.created_at = timestamp;
  turns_.push_back(std::move(turn));
  index_turn(turns_.size() - 1, hash);
  return turns_.back();
}

std::size_t TurnProjection::find_turn(std::string_view turn_id, std::size_t hash) const noexcept {
  if (index_.empty()) return std::string::npos;
  const std::size_t mask = index_.size() - 1;
  for (std::size_t slot = hash & mask; index_[slot] != 0; slot = (slot + 1) & mask) {
    const std::size_t position = index_[slot] - 1;
    if (turns_[position].turn_id == turn_id) return position;
  }
  return std::string::npos;
}

void TurnProjection::index_turn(std::size_t position, std::size_t hash) {
  // Kept at most half full; grown by rehashing the ids the turns hold.
  if (2 * turns_.size() > index_.size()) {
    std::vector<std::uint32_t> grown(std::bit_ceil(std::max<std::size_t>(16, 4 * turns_.size())), 0);
    const std::size_t mask = grown.size() - 1;
    for (std::size_t i = 0; i < position; ++i) {
      std::size_t slot = std::hash<std::string_view>{}(turns_[i].turn_id) & mask;
      while (grown[slot] != 0) slot = (slot + 1) & mask;
      grown[slot] = static_cast<std::uint32_t>(i + 1);
    }
    index_ = std::move(grown);
  }
  const std::size_t mask = index_.size() - 1;
  std::size_t slot = hash & mask;
  while (index_[slot] != 0) slot = (slot + 1) & mask;
  index_[slot] = static_cast<std::uint32_t>(position + 1);
}

namespace {

// A long answer's raw frames make a turn of hundreds of thousands of items:
// past a few thousand they grow by a quarter, not double, so that the old
// and new buffers together stay near twice the items.
// A turn's first item makes room for as many as the turn before it held
// (turns of one thread mostly hold alike), up to a few: its items are then
// not moved again and again as it grows.
void make_room(std::vector<transcript::TranscriptItem>& items, std::size_t before) {
  constexpr std::size_t kGentlyFrom = 4096;
  constexpr std::size_t kMostForeseen = 16;
  if (items.capacity() == 0) {
    if (before > 1) items.reserve(std::min(before, kMostForeseen));
  } else if (items.size() == items.capacity() && items.size() >= kGentlyFrom) {
    items.reserve(items.size() + items.size() / 4);
  }
}

}  // namespace

std::size_t TurnProjection::items_before(const TurnRecord& turn) const noexcept {
  const auto index = static_cast<std::size_t>(&turn - turns_.data());
  return index == 0 ? 0 : turns_[index - 1].items.size();
}

void TurnProjection::add_item(TurnRecord& turn, const transcript::TranscriptItem& item) {
  make_room(turn.items, items_before(turn));
  const auto* metadata = std::get_if<transcript::ProviderMetadata>(&item);
  if (metadata == nullptr) {
    share_phase(turn.items.emplace_back(item));
  } else if (const kelvo_base::SharedJson* recent = recent_kept(metadata->value)) {
    turn.items.emplace_back(transcript::ProviderMetadata{*recent});
  } else {
    kelvo_base::SharedJson kept = spooled(metadata->value);
    turn.items.emplace_back(transcript::ProviderMetadata{kept});
    if (!metadata->value.is_null()) remember(metadata->value, std::move(kept));
  }
}

std::span<TurnProjection::RecentMetadata> TurnProjection::recent_of_its_length() noexcept {
  // Without a spool the fold is a whole read, on the thread that takes the
  // values its helpers parse: each repeat's parsed copy freed here would
  // wait on their heaps, so such a read shares the last value alone.
  if (!spool_) return std::span(recent_).subspan(last_, 1);
  // A value the same as one before is as long as it: only those of its
  // length are looked at (a value from an envelope, of no stored text, is
  // short).
  if (step_text_bytes_ >= kSpooledFrom) return std::span(recent_).first(1);
  return std::span(recent_).subspan(1);
}

const kelvo_base::SharedJson* TurnProjection::recent_kept(const kelvo_base::SharedJson& value) {
  for (RecentMetadata& recent : recent_of_its_length()) {
    if (recent.used == 0 || !same_without_building(recent.read, value)) continue;
    recent.used = ++recent_uses_;
    last_ = static_cast<std::size_t>(&recent - recent_.data());
    return &recent.kept;
  }
  return nullptr;
}

void TurnProjection::remember(kelvo_base::SharedJson read, kelvo_base::SharedJson kept) {
  // The slots of its length, the least lately used one taken.
  if (!spool_) last_ = step_text_bytes_ >= kSpooledFrom ? 0 : 1;
  const std::span<RecentMetadata> recent = recent_of_its_length();
  RecentMetadata* slot = &recent.front();
  for (RecentMetadata& other : recent) {
    if (other.used < slot->used) slot = &other;
  }
  last_ = static_cast<std::size_t>(slot - recent_.data());
  slot->read = std::move(read);
  slot->kept = std::move(kept);
  slot->used = ++recent_uses_;
}

kelvo_base::SharedJson TurnProjection::spooled(const kelvo_base::SharedJson& value) const {
  // A value read back as text has no bytes written yet. Its tree, built
  // here, goes with it (only the last one is kept, to compare the next
  // with): the spooled value's own is built again only if someone asks.
  // Only a step read from a stored line says how long its text is.
  if (!spool_ || !value.tree_pending() || value.written() || step_text_bytes_ < kSpooledFrom ||
      step_text_bytes_ < kSpooledBytesPerKey * step_text_keys_) {
    return value;
  }
  return kelvo_base::SharedJson::from_written(spool_, value.get());
}

void TurnProjection::add_item(TurnRecord& turn, transcript::TranscriptItem&& item) {
  if (auto* metadata = std::get_if<transcript::ProviderMetadata>(&item)) {
    // As the copying add, but the value read is moved into the recent ones:
    // a fold on one thread of values read on another shares each value's
    // count with that thread once less.
    make_room(turn.items, items_before(turn));
    if (const kelvo_base::SharedJson* recent = recent_kept(metadata->value)) {
      turn.items.emplace_back(transcript::ProviderMetadata{*recent});
      return;
    }
    kelvo_base::SharedJson kept = spooled(metadata->value);
    if (metadata->value.is_null()) {
      turn.items.emplace_back(transcript::ProviderMetadata{std::move(kept)});
      return;
    }
    turn.items.emplace_back(transcript::ProviderMetadata{kept});
    remember(std::move(metadata->value), std::move(kept));
  } else {
    make_room(turn.items, items_before(turn));
    share_phase(turn.items.emplace_back(std::move(item)));
  }
}

void TurnProjection::share_phase(transcript::TranscriptItem& item) {
  // Not in a whole read, for the reason recent_of_its_length gives.
  if (!spool_) return;
  auto* answer = std::get_if<transcript::AssistantMessage>(&item);
  if (answer == nullptr || !answer->phase) return;
  const std::string& phase = *std::as_const(answer->phase);
  for (const kelvo_base::BoxedOptional<std::string>& seen : phases_) {
    if (!seen) {
      break;
    } else if (*seen == phase) {
      answer->phase = seen;
      return;
    }
  }
  phases_[next_phase_] = answer->phase;
  next_phase_ = (next_phase_ + 1) % phases_.size();
}

void TurnProjection::end_turn(std::string_view turn_id, const kelvo_base::DateTime& timestamp,
                              std::optional<inference_events::TokenUsage> usage, std::optional<std::string>* finish) {
  TurnRecord& turn = ensure(turn_id, timestamp);
  // An ended turn's items are kept for the thread's life: in a fold kept
  // open, room made for more (as many as the turn before held, or doubled
  // while it grew) is given back. A whole read (no spool) leaves it, as the
  // moves would lengthen the read.
  if (spool_ && turn.items.capacity() > turn.items.size()) turn.items.shrink_to_fit();
  turn.completed_at = timestamp;
  turn.usage = std::move(usage);
  if (finish != nullptr) turn.finish_reason = std::move(*finish);
}

void TurnProjection::add(events::EventEnvelope&& envelope) {
  using events::EventKind;
  if (auto* appended = events::get_if<EventKind::TranscriptItemAppended>(envelope.event)) {
    TurnRecord& turn = ensure(appended->turn_id, appended->timestamp);
    if (appended->item) add_item(turn, std::move(*appended->item));
    return;
  }
  add(std::as_const(envelope));
}

void TurnProjection::add(const events::EventEnvelope& envelope) {
  using events::EventKind;
  const events::KelvoEvent& event = envelope.event;
  switch (event.variant()) {
    case EventKind::TurnStarted: {
      const auto& started = events::get<EventKind::TurnStarted>(event);
      ensure(started.turn_id, started.timestamp);
      break;
    }
    case EventKind::TranscriptItemAppended: {
      const auto& appended = events::get<EventKind::TranscriptItemAppended>(event);
      TurnRecord& turn = ensure(appended.turn_id, appended.timestamp);
      if (appended.item) add_item(turn, *appended.item);
      break;
    }
    case EventKind::TurnCompleted: {
      const auto& completed = events::get<EventKind::TurnCompleted>(event);
      std::optional<std::string> finish = completed.finish_reason;
      end_turn(completed.turn_id, completed.timestamp, completed.usage, &finish);
      break;
    }
    case EventKind::TurnFailed: {
      const auto& failed = events::get<EventKind::TurnFailed>(event);
      end_turn(failed.turn_id, failed.timestamp, failed.usage, nullptr);
      break;
    }
    case EventKind::TurnInterrupted: {
      const auto& interrupted = events::get<EventKind::TurnInterrupted>(event);
      end_turn(interrupted.turn_id, interrupted.timestamp, interrupted.usage, nullptr);
      break;
    }
    default:
      break;
  }
}

void TurnProjection::add(TurnStep&& step) {
  using Kind = TurnStep::Kind;
  switch (step.kind) {
    case Kind::Started:
      ensure(step.turn_id(), step.timestamp);
      break;
    case Kind::ItemAppended: {
      TurnRecord& turn = ensure(step.turn_id(), step.timestamp);
      step_text_bytes_ = step.kept_text_bytes;
      step_text_keys_ = step.kept_text_keys;
      if (step.item) add_item(turn, std::move(*step.item));
      step_text_bytes_ = step_text_keys_ = 0;
      break;
    }
    case Kind::Completed:
      end_turn(step.turn_id(), step.timestamp, std::move(step.usage), &step.finish_reason);
      break;
    case Kind::Failed:
    case Kind::Interrupted:
      end_turn(step.turn_id(), step.timestamp, std::move(step.usage), nullptr);
      break;
    case Kind::Other:
      break;
  }
}

TurnStep turn_step(events::EventEnvelope&& envelope) {
  using events::EventKind;
  using Kind = TurnStep::Kind;
  TurnStep step;
  const auto take = [&](Kind kind, auto& payload) {
    step.kind = kind;
    step.turn_held.emplace(std::move(payload.turn_id));
    step.timestamp = payload.timestamp;
  };
  // The payload is the envelope's own (a read's), so it is not copied to be moved from.
  events::KelvoEvent& event = envelope.event;
  switch (event.variant()) {
    case EventKind::TurnStarted:
      take(Kind::Started, *events::get_if<EventKind::TurnStarted>(event));
      break;
    case EventKind::TranscriptItemAppended: {
      auto& appended = *events::get_if<EventKind::TranscriptItemAppended>(event);
      take(Kind::ItemAppended, appended);
      step.item = std::move(appended.item);
      break;
    }
    case EventKind::TurnCompleted: {
      auto& completed = *events::get_if<EventKind::TurnCompleted>(event);
      take(Kind::Completed, completed);
      step.usage = std::move(completed.usage);
      step.finish_reason = std::move(completed.finish_reason);
      break;
    }
    case EventKind::TurnFailed: {
      auto& failed = *events::get_if<EventKind::TurnFailed>(event);
      take(Kind::Failed, failed);
      step.usage = std::move(failed.usage);
      break;
    }
    case EventKind::TurnInterrupted: {
      auto& interrupted = *events::get_if<EventKind::TurnInterrupted>(event);
      take(Kind::Interrupted, interrupted);
      step.usage = std::move(interrupted.usage);
      break;
    }
    default:
      break;
  }
  return step;
}

std::vector<TurnRecord> project_turns_from_events(std::string_view thread_id,
                                                  std::span<const events::EventEnvelope> events) {
  TurnProjection projection{std::string(thread_id)};
  for (const events::EventEnvelope& envelope : events) projection.add(envelope);
  return std::move(projection).take();
}

std::vector<ThreadItemTurnRecord> project_thread_item_events(std::span<const ThreadItemEvent> events) {
  return project_thread_item_events_where(events, nullptr);
}

std::vector<ThreadItemTurnRecord> project_thread_item_events_where(
    std::span<const ThreadItemEvent> events, const std::function<bool(const ThreadItemEvent&)>& keep) {
  std::vector<ThreadItemTurnRecord> turns;
  TextBuilders builders;
  for (const ThreadItemEvent& event : events) {
    if (keep && !keep(event)) continue;
    ThreadItemTurnRecord& turn = ensure_item_turn(turns, event);
    const auto turn_index = static_cast<std::size_t>(&turn - turns.data());
    std::visit(Overloaded{
                   [&](const ItemStarted& e) { fold_started(turn, e.item); },
                   [&](const ItemCompleted& e) { fold_item(turn, e.item); },
                   [&](const ItemDelta& e) { fold_delta(turn, turn_index, e, builders); },
               },
               event.event);
  }
  return turns;
}

namespace {
std::string_view event_item_id(const ThreadItemEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string_view {
        if constexpr (requires { e.item_id; }) {
          return e.item_id;
        } else {
          return item_id(e.item);
        }
      },
      event.event);
}
}  // namespace

ShownItemEvents::ShownItemEvents(std::span<const TurnRecord> turns, std::span<const ThreadItemEvent> events) {
  std::set<std::string_view, std::less<>> open;
  for (const auto& record : turns) {
    if (record.completed_at) {
      completed_.insert(record.turn_id);
    } else {
      open.insert(record.turn_id);
    }
  }
  for (std::string_view turn : open) {
    if (auto found = completed_.find(turn); found != completed_.end()) completed_.erase(found);
  }
  if (completed_.empty()) return;
  for (const auto& event : events) {
    const ThreadItem* shown = nullptr;
    if (const auto* started = std::get_if<ItemStarted>(&event.event)) shown = &started->item;
    if (const auto* done = std::get_if<ItemCompleted>(&event.event)) shown = &done->item;
    if (shown != nullptr && std::holds_alternative<RoutingDecision>(*shown)) {
      routing_.emplace(event.turn_id, std::string(item_id(*shown)));
    }
  }
}

bool ShownItemEvents::folds(std::string_view turn_id, std::string_view item_id) const {
  if (!completed_.contains(turn_id)) return true;
  return routing_.contains(std::pair<std::string_view, std::string_view>(turn_id, item_id));
}

bool ShownItemEvents::folds(const ThreadItemEvent& event) const { return folds(event.turn_id, event_item_id(event)); }

}  // namespace kelvo_api::thread::projection
