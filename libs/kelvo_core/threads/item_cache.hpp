// ThreadItemCache: the small per-thread item state that numbering and
// de-duplicating item events needs (next item-event number, known and
// completed items, the open reasoning item of each turn, the transcript item
// count of each turn), for at most kMaxThreads threads, least recently used
// evicted first. An evicted thread is rebuilt from the store's snapshot on
// its next use, so numbers continue from what was persisted.
//
// Not thread-safe: the runtime keeps its one cache behind an asynchronous
// lock, held only for single operations.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelvo_api/thread_item_log.hpp"
#include "kelvo_api/thread_items.hpp"
#include "kelvo_base/boxed_vector.hpp"

namespace kelvo_api::thread {
struct ThreadSnapshot;
}  // namespace kelvo_api::thread

namespace kelvo_core::threads {

// Ids are looked up as views: a lookup makes no string of the id.
struct IdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>{}(id); }
};
template <class T>
using IdMap = std::unordered_map<std::string, T, IdHash, std::equal_to<>>;

struct ThreadItemCacheEntry {
  // One turn's items: a turn id is kept once, not with each of its items (a
  // long-lived server keeps every turn of a long thread here). A turn can
  // hold hundreds of thousands of items (a provider's raw record per
  // streamed frame), so an item is a few bytes: its id without the turn's
  // id and "-" that item ids begin with, in one text, where it lies and
  // whether it completed in one word, and its place in an open-addressed
  // table by the hash of its id (a scan per event made a long answer
  // quadratic). The words and the text share one block.
  // The ids the runtime gives transcript items, "item-" and the item's
  // index, are nearly all of a long turn's: their word holds the index, and
  // the text holds none of them.
  class TurnItems {
   public:
    // The item's place, in the order started.
    std::optional<std::size_t> find(std::string_view turn_id, std::string_view item_id) const;
    std::size_t find_or_add(std::string_view turn_id, std::string_view item_id);
    std::size_t size() const noexcept { return count_; }
    std::string id(std::string_view turn_id, std::size_t place) const;
    // An id the item stream gives streamed text: the turn's id, "-agent-"
    // and a phase (or "reasoning").
    bool agent(std::size_t place) const noexcept;
    bool completed(std::size_t place) const noexcept { return (block_[place] & kCompleted) != 0; }
    void set_completed(std::size_t place, bool completed) noexcept {
      block_[place] = completed ? block_[place] | kCompleted : block_[place] & ~kCompleted;
    }

    // The open reasoning item.
    const std::optional<std::string>& reasoning() const noexcept { return open_ ? open_->reasoning : kNoReasoning; }
    void set_reasoning(std::string_view id);
    void clear_reasoning() noexcept;
    // Streamed items of an earlier response of the turn: an open one was
    // given up (a retry or a resample), a completed one ended an earlier
    // round whose ids the next round shares. The next response's text
    // starts them again, so that each holds one response's text, not every
    // response's joined.
    bool restarts(std::string_view item_id) const noexcept;
    void add_restart(std::string item_id);
    void erase_restart(std::string_view item_id);
    std::uint64_t transcript_count = 0;

    TurnItems() = default;
    TurnItems(const TurnItems& other);
    TurnItems& operator=(const TurnItems& other);
    TurnItems(TurnItems&& other) noexcept;
    TurnItems& operator=(TurnItems&& other) noexcept;
    ~TurnItems() = default;

    // Sheds the room kept for the turn's growth once a later turn has
    // begun (a long thread keeps every turn here): its block shrinks to what
    // it holds and a turn of a few items drops its table, found by a scan
    // until it grows again.
    void compact();
    // Becomes `built` compacted, in a block made once at its size, and
    // leaves `built` empty with its room kept: a stored log's turns are
    // built one after another in the same room.
    void take_compacted(TurnItems& built);

   private:
    static constexpr std::uint64_t kCompleted = std::uint64_t{1} << 63;
    static constexpr std::uint64_t kInTurn = std::uint64_t{1} << 62;  // the id begins with the turn's id and "-"
    static constexpr std::uint64_t kNumbered = std::uint64_t{1} << 61;  // what is kept is "item-" and this number
    // What is kept is one of a few ids nearly every turn holds ("user",
    // "agent-final_answer"), by its index among them: such a turn keeps no
    // text.
    static constexpr std::uint64_t kKnown = std::uint64_t{1} << 60;
    static constexpr std::uint64_t kValue = kKnown - 1;

    // Room for a numbered id's kept part, spelled out.
    struct Spelled {
      char bytes[32];
    };
    // What is kept of the item's id; a numbered one is spelled in `room`.
    std::string_view kept(std::size_t place, Spelled& room) const noexcept;
    std::string_view kept_text(std::uint64_t word) const noexcept;
    std::optional<std::size_t> find_hashed(bool ours, std::string_view part, std::optional<std::uint64_t> number,
                                           std::size_t hash) const;
    void place_in(std::vector<std::uint32_t>& slots, std::size_t place, std::size_t hash) const;
    const char* block_end() const noexcept { return reinterpret_cast<const char*>(block_.get() + room_); }
    // Room for one more item and `text` more bytes of ids.
    void make_room(std::size_t text);
    // The items in a block of just their size (none without items).
    std::unique_ptr<std::uint64_t[]> fitted(std::uint32_t& room) const;
    std::size_t fitted_room() const noexcept {
      return count_ + (text_ + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t);
    }

    // One block of `room_` words: each item's word (its flags with its
    // number, or where its kept id lies) from the start, and each other
    // item's id as kept, after its length in four bytes, from the end
    // back, the newest first; a larger block is made when they meet. A
    // word holds its id's distance from the block's end, which a larger
    // block keeps.
    // The sizes are narrow: a long thread keeps every turn here.
    std::unique_ptr<std::uint64_t[]> block_;
    std::uint32_t room_ = 0;
    std::uint32_t count_ = 0;  // items
    std::uint32_t text_ = 0;   // bytes of ids at the block's end
    // What only a turn being streamed or of many items holds, boxed: every
    // finished turn of a long thread, nearly all of a few items, stays here
    // without it.
    struct Open {
      std::optional<std::string> reasoning;
      std::vector<std::string> restart;
      // Place + 1 by hash, 0 when free; none for a turn of a few items.
      std::vector<std::uint32_t> slots;
    };
    static const std::optional<std::string> kNoReasoning;
    static const std::vector<std::uint32_t> kNoSlots;
    const std::vector<std::uint32_t>& slots() const noexcept { return open_ ? open_->slots : kNoSlots; }
    Open& open();
    void drop_open_if_empty() noexcept;
    std::unique_ptr<Open> open_;
  };
  // Every turn's items by its id, in the order added. A long thread's fill
  // adds thousands of turns at once: their ids are kept in one text and
  // their items in blocks, found through one open-addressed table, not a
  // map's node and key string each.
  class Turns {
   public:
    std::size_t size() const noexcept { return ends_.size(); }
    bool empty() const noexcept { return ends_.empty(); }
    std::string id(std::size_t place) const;
    // Whether the turn at `place` has this id.
    bool is(std::size_t place, std::string_view turn_id) const noexcept;
    TurnItems& at(std::size_t place) noexcept {
      const auto [block, index] = spot(place);
      return blocks_[block][index];
    }
    const TurnItems& at(std::size_t place) const noexcept {
      const auto [block, index] = spot(place);
      return blocks_[block][index];
    }
    std::optional<std::size_t> find(std::string_view turn_id) const;
    // The turn's place, and whether it was added (hashed once).
    std::pair<std::size_t, bool> find_or_add(std::string_view turn_id);

    // Each turn as its id and items, in the order added.
    class const_iterator {
     public:
      using value_type = std::pair<std::string, const TurnItems&>;
      const_iterator(const Turns* turns, std::size_t place) noexcept : turns_(turns), place_(place) {}
      value_type operator*() const { return {turns_->id(place_), turns_->at(place_)}; }
      const_iterator& operator++() noexcept {
        ++place_;
        return *this;
      }
      friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept { return a.place_ == b.place_; }

     private:
      const Turns* turns_;
      std::size_t place_;
    };
    const_iterator begin() const noexcept { return {this, 0}; }
    const_iterator end() const noexcept { return {this, size()}; }

    Turns() = default;
    Turns(const Turns& other);
    Turns& operator=(const Turns& other);
    Turns(Turns&&) noexcept = default;
    Turns& operator=(Turns&&) noexcept = default;
    ~Turns() = default;

   private:
    // A block's turns never move: a turn's items are changed in place
    // while others are added. The first blocks are small (the cache keeps
    // many threads of a few turns): 4, 8, 16 and 32 turns, then 64 each.
    static constexpr std::size_t kFirstBlockTurns = 4;
    static constexpr std::size_t kGrowingBlocks = 4;
    static constexpr std::size_t kBlockTurns = kFirstBlockTurns << kGrowingBlocks;
    static constexpr std::size_t kInGrowingBlocks = kFirstBlockTurns * ((std::size_t{1} << kGrowingBlocks) - 1);
    static constexpr std::size_t block_turns(std::size_t block) noexcept {
      return block < kGrowingBlocks ? kFirstBlockTurns << block : kBlockTurns;
    }
    // The block and the index in it of a turn's place.
    static std::pair<std::size_t, std::size_t> spot(std::size_t place) noexcept {
      if (place >= kInGrowingBlocks) {
        return {kGrowingBlocks + (place - kInGrowingBlocks) / kBlockTurns, (place - kInGrowingBlocks) % kBlockTurns};
      }
      const std::size_t block = static_cast<std::size_t>(std::bit_width(place / kFirstBlockTurns + 1)) - 1;
      return {block, place - kFirstBlockTurns * ((std::size_t{1} << block) - 1)};
    }
    // A turn id as kept: its 16 bytes when packed. Hashed and compared so.
    struct KeptId {
      char bytes[16];
      std::string_view text;
      bool packed = false;
    };
    static void keep(std::string_view turn_id, KeptId& kept) noexcept;
    static std::uint32_t slot_hash(std::string_view kept) noexcept;
    std::optional<std::size_t> find_hashed(const KeptId& kept, std::uint32_t hash) const;
    void place_in(std::size_t place);

    // A turn id that is a UUID as the runtime writes it (lowercase, with
    // its dashes) is kept as its 16 bytes, marked in its end.
    static constexpr std::uint32_t kPacked = std::uint32_t{1} << 31;
    static constexpr std::size_t kPackedSize = 16;
    std::string_view kept(std::size_t place) const noexcept;

    std::string ids_;                                 // every turn's id as kept, one after another
    std::vector<std::uint32_t> ends_;                 // each turn's id's end in ids_, and kPacked
    std::vector<std::unique_ptr<TurnItems[]>> blocks_;  // the turns' items, block_turns(block) a block
    std::vector<std::uint32_t> slots_;                // place + 1 by hash, 0 when free; at most half full
  };
  Turns turns;
  // The turn's items, added when new; the turn added before it is compacted.
  TurnItems& turn_for(std::string_view turn_id) { return turns.at(place_for(turn_id)); }
  std::uint64_t next_item_event_seq = 1;
  // False for a thread the store does not hold (one an agent backend runs
  // elsewhere): its item events are numbered and sent, not stored.
  bool stored = true;

  // A fresh entry without a snapshot; else the state the stored item events
  // and turns imply.
  static ThreadItemCacheEntry from_snapshot(const kelvo_api::thread::ThreadSnapshot* snapshot);
  // The same from the store's item log (thread_item_log.hpp).
  static ThreadItemCacheEntry from_item_log(const kelvo_api::thread::ThreadItemLog* log);
  // from_item_log in two steps: the marks' part first (while the turns'
  // counts are still being read), then `with_turn_counts` of the same log.
  static ThreadItemCacheEntry from_item_marks(const std::vector<kelvo_api::thread::ItemEventMark>& marks);
  ThreadItemCacheEntry with_turn_counts(const kelvo_api::thread::ThreadItemLog& log) &&;
  // Folds one item event in (sequence, known, completion, reasoning).
  void record(const kelvo_api::thread::ThreadItemEvent& event);
  void record(const kelvo_api::thread::ItemEventMark& mark);
  // Folds stored events in, in order, as record does one by one; a run of
  // one turn's events finds its turn once.
  void record_stored(const std::vector<kelvo_api::thread::ThreadItemEvent>& events);
  void record_stored(const std::vector<kelvo_api::thread::ItemEventMark>& marks);
  const TurnItems* turn(std::string_view turn_id) const;

 private:
  static constexpr std::size_t kNoTurn = static_cast<std::size_t>(-1);
  // The place of the turn added last, not yet compacted; none (or past the
  // turns, in an entry moved from) once compacted.
  std::size_t newest_turn_ = kNoTurn;

  std::size_t place_for(std::string_view turn_id);
  template <class Records, class Fold>
  void record_stored_runs(const Records& records, Fold fold);
  template <class TurnList, class Count>
  void add_turn_counts(const TurnList& list, Count count);

  void record_in(TurnItems& turn, std::uint64_t seq, std::string_view turn_id, std::string_view item_id,
                 kelvo_api::thread::ItemEventMark::Kind kind, bool reasoning);
};

class ThreadItemCache {
 public:
  static constexpr std::size_t kMaxThreads = 256;

  // Keeps an entry already there (discarding the candidate); touches; evicts.
  void ensure_thread(std::string_view thread_id, ThreadItemCacheEntry candidate);
  void remove_thread(std::string_view thread_id);
  // Does not touch.
  bool contains_thread(std::string_view thread_id) const;
  std::size_t size() const noexcept { return threads_.size(); }

  bool thread_item_exists(std::string_view thread_id, std::string_view turn_id, std::string_view item_id);
  bool thread_item_completed(std::string_view thread_id, std::string_view turn_id, std::string_view item_id);
  // Whether a streamed delta continues the item: it exists and is not to be
  // started again.
  bool thread_item_streaming(std::string_view thread_id, std::string_view turn_id, std::string_view item_id);
  // A new response of the turn begins: its agent items (messages and
  // reasoning) belong to an earlier response, given up or completed.
  void restart_agent_items(std::string_view thread_id, std::string_view turn_id);
  // 1 without an entry; reading does not advance it.
  std::uint64_t next_item_event_seq(std::string_view thread_id);
  // True without an entry.
  bool thread_is_stored(std::string_view thread_id) const;
  void remember_item_event(const kelvo_api::thread::ThreadItemEvent& event);
  // Numbers continue from at least `next` (the store numbered an event anew
  // because another process wrote to the thread). No entry: nothing.
  void advance_item_event_seq(std::string_view thread_id, std::uint64_t next);
  std::optional<std::string> current_reasoning_item_id(std::string_view thread_id, std::string_view turn_id);
  std::uint64_t next_transcript_item_index(std::string_view thread_id, std::string_view turn_id);
  std::optional<std::uint64_t> latest_transcript_item_index(std::string_view thread_id, std::string_view turn_id);
  void remember_transcript_item_index(std::string_view thread_id, std::string_view turn_id, std::uint64_t index);

 private:
  void touch(std::string_view thread_id);
  void evict();
  const ThreadItemCacheEntry* find(std::string_view thread_id) const;
  // The entry, which must be there (std::out_of_range otherwise).
  ThreadItemCacheEntry& entry_of(std::string_view thread_id);

  std::deque<std::string> recent_;  // least recently used first
  IdMap<ThreadItemCacheEntry> threads_;
};

}  // namespace kelvo_core::threads
