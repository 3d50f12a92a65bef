#include "kelvo_core/runtime/history_cache.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <iterator>
#include <set>
#include <span>
#include <utility>

namespace kelvo_core::runtime {

namespace {

namespace tr = kelvo_api::transcript;

constexpr std::string_view kUnansweredCallResult =
    "The previous turn ended before this tool result was recorded. Its outcome is unknown; side effects may "
    "already have happened. Do not repeat this call. Follow the latest user request.";

bool same_owner(const std::weak_ptr<const void>& kept, const std::shared_ptr<const void>& now) {
  return !kept.owner_before(now) && !now.owner_before(kept) && !kept.expired();
}

// A resumed thread's records were just read on the store's helper threads:
// the counts of their texts and boxes, which taking the items adds to, are
// in other caches or none. A record's are fetched while the one before it is
// taken, and its items a record earlier still, so that their misses overlap
// rather than come one after another. A text or box is made with its count
// just before it, in one block.
void fetch_counts(const kelvo_api::thread::TurnRecord& record) {
  const auto fetch = [](const void* at) {
    __builtin_prefetch(at, 1);
    __builtin_prefetch(static_cast<const char*>(at) - 2 * sizeof(void*), 1);
  };
  for (const tr::TranscriptItem& item : record.items) {
    if (const auto* message = std::get_if<tr::UserMessage>(&item); message != nullptr && message->text.shared()) {
      fetch(message->text.shared().get());
    } else if (const auto* answer = std::get_if<tr::AssistantMessage>(&item);
               answer != nullptr && answer->text.shared()) {
      fetch(answer->text.shared().get());
    } else if (const auto* call = tr::item_if<tr::ToolCallRecord>(&item)) {
      fetch(call);
    } else if (const auto* result = tr::item_if<tr::ToolResultRecord>(&item)) {
      fetch(result);
    }
  }
}

void fetch_items(const kelvo_api::thread::TurnRecord& record) {
  const auto* at = reinterpret_cast<const char*>(record.items.data());
  const std::size_t bytes = record.items.size() * sizeof(tr::TranscriptItem);
  for (std::size_t i = 0; i < bytes; i += 64) __builtin_prefetch(at + i);
}

}  // namespace

void close_unanswered_calls(std::vector<tr::TranscriptItem>& items, std::size_t from) {
  const auto turn_items = std::span<const tr::TranscriptItem>(items).subspan(from);
  // A call is closed unless a result of the turn, or a call before it, has
  // its id. Most turns hold a call or two: their ids are compared among a
  // few on the stack, rather than put in a set built anew for each turn of
  // a long thread's history.
  constexpr std::size_t kFewIds = 16;
  struct Id {
    const std::string* id;
    const tr::ToolCallRecord* call;  // null for a result
  };
  std::array<Id, kFewIds> few{};
  std::size_t ids = 0;
  bool calls = false;
  for (const auto& item : turn_items) {
    Id id{nullptr, nullptr};
    if (const auto* result = tr::item_if<tr::ToolResultRecord>(&item)) {
      id = {&result->id, nullptr};
    } else if (const auto* call = tr::item_if<tr::ToolCallRecord>(&item)) {
      id = {&call->id, call};
      calls = true;
    }
    if (id.id != nullptr && ids++ < kFewIds) few[ids - 1] = id;
  }
  if (!calls) return;
  std::vector<tr::TranscriptItem> synthetic;
  const auto close = [&synthetic](const tr::ToolCallRecord& call) {
    tr::ToolResultRecord result;
    result.id = call.id;
    result.name = call.name;
    result.result = std::string(kUnansweredCallResult);
    result.is_error = true;
    synthetic.emplace_back(std::move(result));
  };
  if (ids <= kFewIds) {
    for (std::size_t i = 0; i < ids; ++i) {
      if (few[i].call == nullptr) continue;
      bool answered = false;
      for (std::size_t j = 0; j < ids && !answered; ++j) {
        answered = j != i && (few[j].call == nullptr || j < i) && *few[j].id == *few[i].id;
      }
      if (!answered) close(*few[i].call);
    }
  } else {
    std::set<std::string_view, std::less<>> answered;
    for (const auto& item : turn_items) {
      if (const auto* result = tr::item_if<tr::ToolResultRecord>(&item)) answered.insert(result->id);
    }
    for (const auto& item : turn_items) {
      const auto* call = tr::item_if<tr::ToolCallRecord>(&item);
      if (call != nullptr && answered.insert(call->id).second) close(*call);
    }
  }
  for (auto& item : synthetic) items.push_back(std::move(item));
}

void HistoryCache::take(Entry& entry, const kelvo_api::thread::TurnRecord& record) {
  Holder& holder = *entry.holder;
  const std::size_t from = entry.items.size();
  // A turn can hold hundreds of thousands of items (a long answer's raw
  // frames): room for all of them at once, by a quarter more than the
  // items at least, rather than doubling as they come.
  const std::size_t needed = from + record.items.size();
  if (needed > entry.items.capacity()) {
    entry.items.reserve(std::max(needed, entry.items.capacity() + entry.items.capacity() / 4));
  }
  // The text held by the holder, reached through its count.
  const auto held_text = [&](const kelvo_base::SharedText& text) {
    holder.held.push_back(text.shared());
    return kelvo_base::SharedText(std::shared_ptr<const std::string>(entry.holder, text.shared().get()));
  };
  bool calls = false;
  for (const tr::TranscriptItem& item : record.items) {
    if (!entry.boundary) entry.boundary = entry.scan(item);
    if (const auto* message = std::get_if<tr::UserMessage>(&item); message != nullptr && message->text.shared()) {
      entry.items.emplace_back(tr::UserMessage{held_text(message->text), message->images});
    } else if (const auto* answer = std::get_if<tr::AssistantMessage>(&item);
               answer != nullptr && answer->text.shared()) {
      entry.items.emplace_back(tr::AssistantMessage{held_text(answer->text), answer->phase});
    } else if (const auto* metadata = std::get_if<tr::ProviderMetadata>(&item);
               metadata != nullptr && metadata->value.identity() != nullptr) {
      // The store shares one value among equal metadata: held once. A value
      // kept as text stays so (its tree is built only if a reader needs it).
      // A turn's few kinds of metadata recur turn after turn: one held among
      // the last few is not held again.
      std::shared_ptr<const void> keeper = metadata->value.keeper();
      constexpr std::size_t kRecentKeepers = 4;
      const auto recent = holder.held.end() - static_cast<std::ptrdiff_t>(std::min(holder.held.size(), kRecentKeepers));
      if (std::find(recent, holder.held.end(), keeper) == holder.held.end()) holder.held.push_back(std::move(keeper));
      entry.items.emplace_back(tr::ProviderMetadata{metadata->value.through(entry.holder)});
    } else {
      calls = calls || tr::is_item<tr::ToolCallRecord>(item);
      entry.items.push_back(item);
    }
  }
  if (calls) close_unanswered_calls(entry.items, from);
  entry.prices.add(std::span<const tr::TranscriptItem>(entry.items).subspan(from));
  entry.counts.push_back(record.items.size() < kUncounted ? static_cast<std::uint32_t>(record.items.size())
                                                          : kUncounted);
}

void HistoryCache::take_turns(Entry& entry, const std::vector<kelvo_api::thread::TurnRecord>& turns,
                              std::size_t except) {
  // Room for every turn taken now at once: grown turn by turn, a long
  // thread's first history moved its items several times over. Past the
  // first fill the room grows by a quarter at least: room for exactly the
  // next turn's few items moved the whole history again every turn.
  std::size_t taking = 0;
  for (std::size_t i = entry.counts.size(); i < except; ++i) taking += turns[i].items.size();
  if (entry.items.size() + taking > entry.items.capacity()) {
    entry.items.reserve(std::max(entry.items.size() + taking, entry.items.capacity() + entry.items.capacity() / 4));
  }
  for (std::size_t i = entry.counts.size(); i < except; ++i) {
    if (i + 2 < except) fetch_items(turns[i + 2]);
    if (i + 1 < except) fetch_counts(turns[i + 1]);
    take(entry, turns[i]);
  }
}

HistoryCache::Entry& HistoryCache::fresh_entry(const std::string& thread_id) {
  auto found = entries_.find(thread_id);
  if (found == entries_.end()) {
    if (entries_.size() >= kMaxThreads) {
      entries_.erase(std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.used < b.second.used;
      }));
    }
    found = entries_.emplace(thread_id, Entry{}).first;
  }
  found->second.used = ++clock_;
  return found->second;
}

bool HistoryCache::append(const std::string& thread_id,
                          const std::shared_ptr<const std::vector<kelvo_api::thread::TurnRecord>>& records,
                          std::size_t except, std::vector<tr::TranscriptItem>& out, std::size_t extra_reserve,
                          prompt_accounting::PromptTally* prices, KeptHistorySpan* held) {
  const std::vector<kelvo_api::thread::TurnRecord>& turns = *records;
  except = std::min(except, turns.size());
  std::lock_guard lock(mutex_);
  Entry& entry = fresh_entry(thread_id);
  bool reusable = entry.holder != nullptr && same_owner(entry.source, records) && entry.counts.size() <= except;
  for (std::size_t i = 0; reusable && i < entry.counts.size(); ++i) {
    reusable = entry.counts[i] != kUncounted && turns[i].items.size() == entry.counts[i];
  }
  // Whether `out` holds a beginning of the kept items from `held->from` on.
  const std::size_t from = held != nullptr ? std::min(held->from, out.size()) : out.size();
  const auto holds = [&] {
    return held != nullptr && held->stamp == entry.stamp && held->thread_id == thread_id &&
           out.size() == from + held->count;
  };
  // Items handed to a transcript alone are there only: one that does not
  // hold them all takes the history afresh.
  if (reusable && entry.base != 0 && !(holds() && held->count == entry.base)) reusable = false;
  if (!reusable) {
    entry = Entry{};
    entry.used = clock_;
    entry.stamp = ++stamps_;
    entry.source = records;
    entry.holder = std::make_shared<Holder>();
  }
  take_turns(entry, turns, except);
  const std::size_t count = entry.base + entry.items.size();
  // The kept items only grow while their stamp stands: a transcript that
  // holds a beginning of them under that stamp needs only the rest.
  std::size_t start = 0;
  if (held != nullptr) {
    if (holds() && held->count >= entry.base && held->count <= count) {
      start = held->count;
    } else {
      out.erase(out.begin() + static_cast<std::ptrdiff_t>(from), out.end());
    }
    *held = KeptHistorySpan{thread_id, entry.stamp, from, count};
  }
  // A transcript that says what it holds keeps the items alone, and hands
  // them back when it lets them go (give_back): a long thread's history is
  // then held once between turns, not twice, and is moved there rather than
  // copied. Past a compaction boundary the turn keeps only what follows it,
  // so the cache keeps the whole.
  const bool handed_over = held != nullptr && !entry.boundary;
  const auto first = entry.items.begin() + static_cast<std::ptrdiff_t>(start - entry.base);
  out.reserve(roomy_capacity(out.size() - start + count + extra_reserve));
  if (handed_over) {
    out.insert(out.end(), std::make_move_iterator(first), std::make_move_iterator(entry.items.end()));
  } else {
    out.insert(out.end(), first, entry.items.end());
  }
  if (prices != nullptr) *prices = entry.prices;
  if (handed_over) {
    entry.items = {};
    entry.base = count;
  }
  return entry.boundary;
}

void HistoryCache::give_back(tr::SharedItems& transcript, const KeptHistorySpan& span) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(span.thread_id);
  if (found == entries_.end()) return;
  Entry& entry = found->second;
  if (entry.stamp != span.stamp || entry.base != span.count || entry.base == 0 || !entry.items.empty() ||
      transcript.size() < span.from + span.count) {
    return;
  }
  std::vector<tr::TranscriptItem> items = transcript.take();
  entry.items.reserve(span.count);
  const auto begin = items.begin() + static_cast<std::ptrdiff_t>(span.from);
  entry.items.insert(entry.items.end(), std::make_move_iterator(begin),
                     std::make_move_iterator(begin + static_cast<std::ptrdiff_t>(span.count)));
  entry.base = 0;
}

std::size_t roomy_capacity(std::size_t items) noexcept {
  constexpr std::size_t kLeast = 64;
  if (items <= kLeast) return items;
  const std::size_t step = std::bit_floor(items) / 4;
  return (items + step - 1) / step * step;
}

void HistoryCache::take_ahead(const std::string& thread_id,
                              const std::shared_ptr<const std::vector<kelvo_api::thread::TurnRecord>>& records,
                              std::size_t except) {
  const std::vector<kelvo_api::thread::TurnRecord>& turns = *records;
  except = std::min(except, turns.size());
  if (keeps(thread_id)) return;
  // Declared before the lock below: one not kept is freed after it.
  Entry taken;
  taken.source = records;
  taken.holder = std::make_shared<Holder>();
  take_turns(taken, turns, except);
  std::lock_guard lock(mutex_);
  if (entries_.contains(thread_id)) return;
  const std::uint64_t stamp = ++stamps_;
  Entry& entry = fresh_entry(thread_id);
  const std::uint64_t used = entry.used;
  entry = std::move(taken);
  entry.used = used;
  entry.stamp = stamp;
}

bool HistoryCache::keeps(const std::string& thread_id) {
  std::lock_guard lock(mutex_);
  return entries_.contains(thread_id);
}

void HistoryCache::forget(const std::string& thread_id) {
  std::lock_guard lock(mutex_);
  if (auto found = entries_.find(thread_id); found != entries_.end()) entries_.erase(found);
}

}  // namespace kelvo_core::runtime
