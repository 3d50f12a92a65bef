// Each thread's stored history as the last turn to start assembled it, so
// that a turn of a long thread reads only the store's records added since
// and copies the rest from one block. The kept items' texts are held through
// one reference count per thread: a copy of the history (the turn's own, and
// every request's) then counts on one hot counter rather than on thousands
// of counters spread over the heap, which dominated a long thread's turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelvo_api/thread_projection.hpp"
#include "kelvo_api/transcript.hpp"
#include "kelvo_api/transcript_items.hpp"
#include "kelvo_core/compaction/compaction.hpp"
#include "kelvo_core/runtime/prompt_accounting.hpp"

namespace kelvo_core::runtime {

// Appends one synthetic failed result for every call of `items` from `from`
// on (one turn's) that has none, so that a turn cut off mid-call never shows
// the model a dangling call.
void close_unanswered_calls(std::vector<kelvo_api::transcript::TranscriptItem>& items, std::size_t from);

// `items` rounded up to the next of a few sizes per doubling (a quarter of
// the power of two below it). A long thread's history grows by a few items
// a turn: buffers sized this way are the same size for many turns, so the
// allocator hands the freed block back rather than a fresh one whose pages
// fault in again.
std::size_t roomy_capacity(std::size_t items) noexcept;

// Where a transcript holds a kept history, as append copied it: its items
// [from, from + count) are the first `count` items of the thread's kept
// history while `stamp` names it (a history taken afresh gets a new stamp).
struct KeptHistorySpan {
  std::string thread_id;
  std::uint64_t stamp = 0;
  std::size_t from = 0;
  std::size_t count = 0;
};

class HistoryCache {
 public:
  // Appends to `out` the items of `records[0, except)` (the turn being
  // prepared is at `except`; records.size() when it has none), each turn's
  // calls that have no result closed with a failed one. True when those
  // items hold a compaction boundary.
  //
  // What was kept is reused only while `records` is the same kept sequence
  // of the store (the same owner) and each kept turn still has the items it
  // had: the store folds appended events into its kept turns in place and
  // reads a log that changed in any other way (a rollback, a rewrite by a
  // compaction or by another process) into a new sequence.
  //
  // `prices`, when given, receives the prompt price of the items appended,
  // kept as the history grew.
  //
  // `held`, when given, says what `out` holds from `held->from` on (a
  // transcript this cache filled before, unchanged since): when that is
  // still a beginning of this thread's kept history, only the items the
  // history gained since are appended; otherwise `out` is cut back to
  // `held->from` and filled. It then describes what `out` holds, and (but
  // past a compaction boundary) `out` alone holds the items until
  // give_back: a later call whose transcript does not hold them all takes
  // the history afresh from the records.
  bool append(const std::string& thread_id, const std::shared_ptr<const std::vector<kelvo_api::thread::TurnRecord>>& records,
              std::size_t except, std::vector<kelvo_api::transcript::TranscriptItem>& out, std::size_t extra_reserve,
              prompt_accounting::PromptTally* prices = nullptr, KeptHistorySpan* held = nullptr);

  // A transcript append filled under `span` (unchanged since) that its turn
  // lets go: the cache takes the history's items back from it, when they
  // are the ones it handed over and holds no longer. `transcript` is left
  // empty then.
  void give_back(kelvo_api::transcript::SharedItems& transcript, const KeptHistorySpan& span);

  // Takes the history of `records[0, except)` ahead of the append that
  // prepares the turn at `except`, for a thread whose history is not kept:
  // that append then finds it taken, and a resumed long thread's turn does
  // not take it after the rest of its start. The cache's lock is not held
  // while the items are taken; a thread whose history came to be kept
  // meanwhile keeps that one.
  void take_ahead(const std::string& thread_id,
                  const std::shared_ptr<const std::vector<kelvo_api::thread::TurnRecord>>& records, std::size_t except);

  // Whether a thread's history is kept.
  bool keeps(const std::string& thread_id);

  // Forgets a thread's kept history.
  void forget(const std::string& thread_id);

  // Threads whose history is kept; the least recently used goes first.
  static constexpr std::size_t kMaxThreads = 4;

 private:
  // Holds the texts of a thread's kept items; the items reach them through
  // its one reference count.
  // In blocks: a long thread's texts, held as it grows, leave no doubled
  // room behind.
  struct Holder {
    std::deque<std::shared_ptr<const void>> held;
  };
  struct Entry {
    std::weak_ptr<const void> source;
    // Item counts of the kept records, in order; kUncounted for a record of
    // more items than a count holds, which is never reused.
    std::vector<std::uint32_t> counts;
    std::shared_ptr<Holder> holder;
    // The kept items from `base` on: those before are in the transcript
    // last filled, alone.
    std::vector<kelvo_api::transcript::TranscriptItem> items;
    std::size_t base = 0;
    prompt_accounting::PromptTally prices;  // of `items`
    compaction::BoundaryScan scan;
    bool boundary = false;
    std::uint64_t used = 0;
    std::uint64_t stamp = 0;  // new whenever the items are taken afresh
  };
  static constexpr std::uint32_t kUncounted = static_cast<std::uint32_t>(-1);
  static void take(Entry& entry, const kelvo_api::thread::TurnRecord& record);
  // Takes the turns of `turns` from those kept to `except`.
  static void take_turns(Entry& entry, const std::vector<kelvo_api::thread::TurnRecord>& turns, std::size_t except);
  // The thread's entry as a new one (the least recently used goes when as
  // many threads are kept as may be). Under the lock.
  Entry& fresh_entry(const std::string& thread_id);

  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::uint64_t clock_ = 0;
  std::uint64_t stamps_ = 0;
};

}  // namespace kelvo_core::runtime
