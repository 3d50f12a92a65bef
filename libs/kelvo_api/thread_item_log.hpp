// What numbering and de-duplicating a thread's item events needs from its
// store: each stored item event's mark and how many transcript items each
// turn holds, without the rest of a ThreadSnapshot (the events' items and
// texts, envelopes, metadata and extension states), which a long thread
// makes costly to read. A store that can answer this more cheaply than
// load_thread also derives from ThreadItemLogSource; a caller that finds
// none loads the snapshot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelvo_api/thread_items.hpp"
#include "kelvo_base/async/task.hpp"

namespace kelvo_api::thread {

// A text a mark names (its turn's id, its item's id), read as a view. A long
// thread's item log is tens of thousands of marks, and the marks of one turn
// or one item name the same texts: a reader may have many marks view one
// copy, in a block of texts they share, instead of each owning a string.
class MarkText {
 public:
  MarkText() = default;
  MarkText(std::string_view text)  // NOLINT(google-explicit-constructor): a text is a text
      : size_(text.size()) {
    if (text.empty()) return;
    std::shared_ptr<char[]> room = std::make_shared_for_overwrite<char[]>(text.size());
    std::memcpy(room.get(), text.data(), text.size());
    room_ = std::shared_ptr<const char>(std::move(room), room.get());
  }
  MarkText(const std::string& text) : MarkText(std::string_view(text)) {}  // NOLINT(google-explicit-constructor)
  MarkText(const char* text) : MarkText(std::string_view(text)) {}          // NOLINT(google-explicit-constructor)
  // `text`, viewed where it lies: `room` keeps it alive.
  MarkText(std::shared_ptr<const char> room, std::string_view text) noexcept
      : room_(std::move(room), text.data()), size_(text.size()) {}

  std::string_view view() const noexcept { return size_ == 0 ? std::string_view() : std::string_view(room_.get(), size_); }
  operator std::string_view() const noexcept { return view(); }  // NOLINT(google-explicit-constructor)
  std::string str() const { return std::string(view()); }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  // What keeps the text alive, to view more of the same room.
  const std::shared_ptr<const char>& room() const noexcept { return room_; }

  friend bool operator==(const MarkText& a, const MarkText& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const MarkText& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const MarkText& a, const std::string& b) noexcept { return a.view() == b; }
  friend bool operator==(const MarkText& a, const char* b) noexcept { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& out, const MarkText& text) { return out << text.view(); }

 private:
  std::shared_ptr<const char> room_;
  std::size_t size_ = 0;
};

// What one item event does to its thread's item state: its number, the
// item it names and how, and whether it leaves the turn's reasoning item
// open (a reasoning item, or a delta other than answer text).
struct ItemEventMark {
  enum class Kind : std::uint8_t { Started, Delta, Completed };
  std::uint64_t seq = 0;
  MarkText turn_id;
  MarkText item_id;
  Kind kind = Kind::Started;
  bool reasoning = false;
  friend bool operator==(const ItemEventMark&, const ItemEventMark&) = default;
};

inline ItemEventMark item_event_mark(const ThreadItemEvent& event) {
  ItemEventMark mark;
  mark.seq = event.seq;
  mark.turn_id = event.turn_id;
  if (const auto* delta = std::get_if<ItemDelta>(&event.event)) {
    mark.kind = ItemEventMark::Kind::Delta;
    mark.item_id = delta->item_id;
    mark.reasoning = !std::holds_alternative<AgentMessageText>(delta->delta);
    return mark;
  }
  const ThreadItem& item = std::holds_alternative<ItemStarted>(event.event)
                               ? std::get<ItemStarted>(event.event).item
                               : std::get<ItemCompleted>(event.event).item;
  mark.kind = std::holds_alternative<ItemStarted>(event.event) ? ItemEventMark::Kind::Started
                                                               : ItemEventMark::Kind::Completed;
  mark.item_id = item_id(item);
  mark.reasoning = std::holds_alternative<Reasoning>(item);
  return mark;
}

// Each turn's id and how many transcript items it holds, in turn order. A
// reader may have the ids view one block of them (a long thread's thousands
// of turns then make no string each).
using TurnItemCounts = std::vector<std::pair<MarkText, std::uint64_t>>;

struct ThreadItemLog {
  std::vector<ItemEventMark> item_events;  // in stored order
  TurnItemCounts turn_item_counts;
  friend bool operator==(const ThreadItemLog&, const ThreadItemLog&) = default;
};

class ThreadItemLogSource {
 public:
  virtual ~ThreadItemLogSource() = default;
  // The marks of the item events and the turns' item counts of
  // load_thread's snapshot; nothing exactly when load_thread would find no
  // thread.
  virtual kelvo_base::Task<std::optional<ThreadItemLog>> load_item_log(std::string thread_id) = 0;
  // As load_item_log, handing the item log's marks to `ready` as soon as
  // they are read (the event log's read may still be under way), for work
  // that needs only them. Called within the load, before it answers (on any
  // thread: a long thread's marks may be handed over on the pool), and
  // only on marks read whole: when it was called, its last call's marks are
  // the answer's item events (where there is an answer). A store without it
  // never calls it.
  using MarksReady = std::function<void(const std::vector<ItemEventMark>&)>;
  virtual kelvo_base::Task<std::optional<ThreadItemLog>> load_item_log_with(std::string thread_id, MarksReady ready) {
    (void)ready;
    return load_item_log(std::move(thread_id));
  }
  // Starts a part of the next load_item_log's read now, to run beside other
  // work: that load then gives what the read found, with the warnings it
  // would have printed printed then, and reads again only what changed
  // meanwhile (and what was not begun). A store without it reads at the
  // load itself.
  enum class LogPart : std::uint8_t { Events, Items };
  virtual void read_item_log_ahead(std::string thread_id, LogPart part) {
    (void)thread_id;
    (void)part;
  }
  // Whether the item log's part of a read begun ahead waits for the next
  // load (none does for a thread whose logs the load reads in place).
  virtual bool item_log_read_ahead(const std::string& thread_id) const {
    (void)thread_id;
    return false;
  }
};

}  // namespace kelvo_api::thread
