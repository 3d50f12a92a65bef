#include "kelvo_core/threads/item_cache.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "kelvo_api/thread_item_log.hpp"
#include "kelvo_api/thread_store.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_core::threads {

namespace {

using kelvo_api::thread::ThreadItemEvent;

const std::string& event_item_id(const ThreadItemEvent& event) {
  return std::visit(
      [](const auto& kind) -> const std::string& {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, kelvo_api::thread::ItemDelta>) {
          return kind.item_id;
        } else {
          return kelvo_api::thread::item_id(kind.item);
        }
      },
      event.event);
}

bool is_reasoning_event(const ThreadItemEvent& event) {
  return std::visit(
      [](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, kelvo_api::thread::ItemDelta>) {
          return !std::holds_alternative<kelvo_api::thread::AgentMessageText>(kind.delta);
        } else {
          return std::holds_alternative<kelvo_api::thread::Reasoning>(kind.item);
        }
      },
      event.event);
}

}  // namespace

const std::pair<std::string, bool>* ThreadItemCacheEntry::TurnItems::find(std::string_view item_id) const {
  if (items.size() < kIndexedFrom) {
    for (const auto& item : items) {
      if (item.first == item_id) return &item;
    }
    return nullptr;
  }
  auto [first, last] = index.equal_range(IdHash{}(item_id));
  for (; first != last; ++first) {
    if (items[first->second].first == item_id) return &items[first->second];
  }
  return nullptr;
}

template <class Id>
std::pair<std::string, bool>& ThreadItemCacheEntry::TurnItems::find_or_add_id(Id&& item_id) {
  if (items.size() < kIndexedFrom) {
    for (auto& item : items) {
      if (item.first == item_id) return item;
    }
    auto& added = items.emplace_back(std::forward<Id>(item_id), false);
    if (items.size() == kIndexedFrom) {
      for (std::size_t at = 0; at < items.size(); ++at) index.emplace(IdHash{}(items[at].first), at);
    }
    return added;
  }
  // One hash serves the look-up and the new item's index entry.
  const std::size_t hash = IdHash{}(item_id);
  auto [first, last] = index.equal_range(hash);
  for (; first != last; ++first) {
    if (items[first->second].first == item_id) return items[first->second];
  }
  index.emplace(hash, items.size());
  return items.emplace_back(std::forward<Id>(item_id), false);
}

std::pair<std::string, bool>& ThreadItemCacheEntry::TurnItems::find_or_add(const std::string& item_id) {
  return find_or_add_id(item_id);
}

std::pair<std::string, bool>& ThreadItemCacheEntry::TurnItems::find_or_add(std::string&& item_id) {
  return find_or_add_id(std::move(item_id));
}

const ThreadItemCacheEntry::TurnItems* ThreadItemCacheEntry::turn(std::string_view turn_id) const {
  auto found = turns.find(turn_id);
  return found == turns.end() ? nullptr : &found->second;
}

void ThreadItemCacheEntry::record(const ThreadItemEvent& event) {
  using Kind = kelvo_api::thread::ItemEventMark::Kind;
  const Kind kind = std::holds_alternative<kelvo_api::thread::ItemStarted>(event.event)     ? Kind::Started
                    : std::holds_alternative<kelvo_api::thread::ItemCompleted>(event.event) ? Kind::Completed
                                                                                            : Kind::Delta;
  record_in(turns[event.turn_id], event.seq, event_item_id(event), kind, is_reasoning_event(event));
}

void ThreadItemCacheEntry::record(const kelvo_api::thread::ItemEventMark& mark) {
  record_in(turns[mark.turn_id], mark.seq, mark.item_id, mark.kind, mark.reasoning);
}

template <class Id>
void ThreadItemCacheEntry::record_in(TurnItems& turn, std::uint64_t seq, Id&& item_id,
                                     kelvo_api::thread::ItemEventMark::Kind kind, bool reasoning) {
  using Kind = kelvo_api::thread::ItemEventMark::Kind;
  next_item_event_seq = std::max(next_item_event_seq, kelvo_base::saturating_add<std::uint64_t>(seq, 1));
  auto& item = turn.find_or_add(std::forward<Id>(item_id));
  const std::string& id = item.first;  // the caller's id may have been moved from
  if (kind == Kind::Started) {
    item.second = false;
  } else if (kind == Kind::Completed) {
    item.second = true;
  }
  if (kind != Kind::Delta && !turn.restart.empty()) std::erase(turn.restart, id);
  if (reasoning) {
    turn.reasoning = id;
  } else {
    turn.reasoning.reset();
  }
}

namespace {

// The state the stored item events (or their marks) and each turn's
// transcript item count imply; `count(turn)` gives a turn's id and count.
template <class Events, class Turns, class Count>
ThreadItemCacheEntry stored_entry(const Events& events, const Turns& turns, Count count) {
  ThreadItemCacheEntry entry;
  for (const auto& event : events) entry.record(event);
  // The number follows the last stored event, even when an earlier one
  // carried a larger number.
  if (!events.empty()) entry.next_item_event_seq = kelvo_base::saturating_add<std::uint64_t>(events.back().seq, 1);
  for (const auto& turn : turns) {
    auto [turn_id, items] = count(turn);
    entry.turns[turn_id].transcript_count = items;
  }
  return entry;
}

ThreadItemCacheEntry unstored_entry() {
  ThreadItemCacheEntry entry;
  entry.stored = false;
  return entry;
}

}  // namespace

ThreadItemCacheEntry ThreadItemCacheEntry::from_snapshot(const kelvo_api::thread::ThreadSnapshot* snapshot) {
  if (snapshot == nullptr) return unstored_entry();
  return stored_entry(snapshot->item_events, snapshot->turns, [](const kelvo_api::thread::TurnRecord& turn) {
    return std::pair<const std::string&, std::uint64_t>(turn.turn_id, turn.items.size());
  });
}

template <class Log>
ThreadItemCacheEntry ThreadItemCacheEntry::from_marks(Log& log) {
  const auto take = [](auto& text) -> decltype(auto) {
    if constexpr (std::is_const_v<Log>) {
      return std::as_const(text);
    } else {
      return std::move(text);
    }
  };
  ThreadItemCacheEntry entry;
  // A turn's item events come one after another: the turn found for one
  // serves those after it, not a look-up each.
  TurnItems* turn = nullptr;
  const std::string* turn_id = nullptr;
  for (auto& mark : log.item_events) {
    if (turn == nullptr || *turn_id != mark.turn_id) {
      auto found = entry.turns.try_emplace(take(mark.turn_id)).first;
      turn_id = &found->first;
      turn = &found->second;
    }
    entry.record_in(*turn, mark.seq, take(mark.item_id), mark.kind, mark.reasoning);
  }
  // The number follows the last stored event, even when an earlier one
  // carried a larger number.
  if (!log.item_events.empty()) {
    entry.next_item_event_seq = kelvo_base::saturating_add<std::uint64_t>(log.item_events.back().seq, 1);
  }
  for (auto& [id, items] : log.turn_item_counts) {
    entry.turns.try_emplace(take(id)).first->second.transcript_count = items;
  }
  return entry;
}

ThreadItemCacheEntry ThreadItemCacheEntry::from_item_log(const kelvo_api::thread::ThreadItemLog* log) {
  if (log == nullptr) return unstored_entry();
  return from_marks(*log);
}

ThreadItemCacheEntry ThreadItemCacheEntry::from_item_log(std::optional<kelvo_api::thread::ThreadItemLog>&& log) {
  if (!log) return unstored_entry();
  return from_marks(*log);
}

void ThreadItemCache::touch(std::string_view thread_id) {
  // The thread a turn writes to is touched several times per streamed delta
  // and is nearly always the newest already (every queued id has an entry).
  if (!recent_.empty() && recent_.back() == thread_id) return;
  auto found = std::find(recent_.begin(), recent_.end(), thread_id);
  if (found != recent_.end()) recent_.erase(found);
  // An id without an entry frees nothing when evicted, so it is not queued:
  // queries about unknown threads must not grow the queue without bound.
  if (find(thread_id) != nullptr) recent_.emplace_back(thread_id);
}

void ThreadItemCache::evict() {
  while (threads_.size() > kMaxThreads && !recent_.empty()) {
    threads_.erase(recent_.front());
    recent_.pop_front();
  }
}

const ThreadItemCacheEntry* ThreadItemCache::find(std::string_view thread_id) const {
  auto found = threads_.find(thread_id);
  return found == threads_.end() ? nullptr : &found->second;
}

ThreadItemCacheEntry& ThreadItemCache::entry_of(std::string_view thread_id) {
  auto found = threads_.find(thread_id);
  if (found == threads_.end()) throw std::out_of_range("no item cache entry for thread " + std::string(thread_id));
  return found->second;
}

void ThreadItemCache::ensure_thread(std::string_view thread_id, ThreadItemCacheEntry candidate) {
  if (find(thread_id) == nullptr) threads_.emplace(std::string(thread_id), std::move(candidate));
  touch(thread_id);
  evict();
}

void ThreadItemCache::remove_thread(std::string_view thread_id) {
  if (auto found = threads_.find(thread_id); found != threads_.end()) threads_.erase(found);
  auto found = std::find(recent_.begin(), recent_.end(), thread_id);
  if (found != recent_.end()) recent_.erase(found);
}

bool ThreadItemCache::contains_thread(std::string_view thread_id) const { return find(thread_id) != nullptr; }

bool ThreadItemCache::thread_item_exists(std::string_view thread_id, std::string_view turn_id,
                                         std::string_view item_id) {
  touch(thread_id);
  const auto* entry = find(thread_id);
  const auto* turn = entry == nullptr ? nullptr : entry->turn(turn_id);
  return turn != nullptr && turn->find(item_id) != nullptr;
}

bool ThreadItemCache::thread_item_completed(std::string_view thread_id, std::string_view turn_id,
                                            std::string_view item_id) {
  touch(thread_id);
  const auto* entry = find(thread_id);
  const auto* turn = entry == nullptr ? nullptr : entry->turn(turn_id);
  const auto* item = turn == nullptr ? nullptr : turn->find(item_id);
  return item != nullptr && item->second;
}

bool ThreadItemCache::thread_item_streaming(std::string_view thread_id, std::string_view turn_id,
                                            std::string_view item_id) {
  touch(thread_id);
  const auto* entry = find(thread_id);
  const auto* turn = entry == nullptr ? nullptr : entry->turn(turn_id);
  if (turn == nullptr || turn->find(item_id) == nullptr) return false;
  return std::find(turn->restart.begin(), turn->restart.end(), item_id) == turn->restart.end();
}

void ThreadItemCache::restart_agent_items(std::string_view thread_id, std::string_view turn_id) {
  touch(thread_id);
  auto entry = threads_.find(thread_id);
  if (entry == threads_.end()) return;
  auto turn = entry->second.turns.find(turn_id);
  if (turn == entry->second.turns.end()) return;
  ThreadItemCacheEntry::TurnItems& items = turn->second;
  for (const auto& item : items.items) {
    const std::string& id = item.first;
    // The ids the item stream gives streamed text: the turn's id, "-agent-"
    // and a phase (or "reasoning"). A completed one is marked too: ids carry
    // no round, so a later round's text would otherwise run on in the item
    // an earlier round completed.
    const bool agent = id.size() > turn_id.size() && id.starts_with(turn_id) &&
                       std::string_view(id).substr(turn_id.size()).starts_with("-agent-");
    if (!agent) continue;
    if (std::find(items.restart.begin(), items.restart.end(), id) == items.restart.end()) items.restart.push_back(id);
  }
}

bool ThreadItemCache::thread_is_stored(std::string_view thread_id) const {
  const ThreadItemCacheEntry* entry = find(thread_id);
  return entry == nullptr || entry->stored;
}

std::uint64_t ThreadItemCache::next_item_event_seq(std::string_view thread_id) {
  touch(thread_id);
  const auto* entry = find(thread_id);
  return entry == nullptr ? 1 : entry->next_item_event_seq;
}

void ThreadItemCache::remember_item_event(const ThreadItemEvent& event) {
  ensure_thread(event.thread_id, ThreadItemCacheEntry{});
  entry_of(event.thread_id).record(event);
}

void ThreadItemCache::advance_item_event_seq(std::string_view thread_id, std::uint64_t next) {
  auto found = threads_.find(thread_id);
  if (found != threads_.end()) found->second.next_item_event_seq = std::max(found->second.next_item_event_seq, next);
}

std::optional<std::string> ThreadItemCache::current_reasoning_item_id(std::string_view thread_id,
                                                                      std::string_view turn_id) {
  touch(thread_id);
  const auto* entry = find(thread_id);
  const auto* turn = entry == nullptr ? nullptr : entry->turn(turn_id);
  if (turn == nullptr) return std::nullopt;
  return turn->reasoning;
}

std::uint64_t ThreadItemCache::next_transcript_item_index(std::string_view thread_id, std::string_view turn_id) {
  touch(thread_id);
  const auto* entry = find(thread_id);
  const auto* turn = entry == nullptr ? nullptr : entry->turn(turn_id);
  return turn == nullptr ? 0 : turn->transcript_count;
}

std::optional<std::uint64_t> ThreadItemCache::latest_transcript_item_index(std::string_view thread_id,
                                                                           std::string_view turn_id) {
  const std::uint64_t count = next_transcript_item_index(thread_id, turn_id);
  if (count == 0) return std::nullopt;
  return count - 1;
}

void ThreadItemCache::remember_transcript_item_index(std::string_view thread_id, std::string_view turn_id,
                                                     std::uint64_t index) {
  ensure_thread(thread_id, ThreadItemCacheEntry{});
  auto& turns = entry_of(thread_id).turns;
  auto turn = turns.find(turn_id);
  if (turn == turns.end()) turn = turns.emplace(std::string(turn_id), ThreadItemCacheEntry::TurnItems{}).first;
  auto& count = turn->second.transcript_count;
  count = std::max(count, kelvo_base::saturating_add<std::uint64_t>(index, 1));
}

}  // namespace kelvo_core::threads
