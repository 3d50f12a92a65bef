// A turn's transcript with its prompt price kept beside it. A long thread's
// every round prices the whole history (the compaction check, the context
// report); the price is kept as items are appended, so that a round prices
// only what it added. Every other change goes through edit() or a
// replacement, which drops the price: the next read prices the items
// afresh, so no write can leave a stale price behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kelvo_api/transcript.hpp"
#include "kelvo_api/transcript_items.hpp"
#include "kelvo_core/runtime/history_cache.hpp"
#include "kelvo_core/runtime/prompt_accounting.hpp"

namespace kelvo_core::runtime {

// The price of a sequence of items, taken in pieces.
struct TranscriptTally {
  prompt_accounting::PromptTally prices;
  bool boundary = false;  // holds a compaction boundary

  void add(std::span<const kelvo_api::transcript::TranscriptItem> items);
  std::uint32_t extra_tokens(bool images_as_text) const noexcept { return prices.extra_tokens(images_as_text); }
  std::uint32_t estimated_tokens(bool images_as_text) const noexcept {
    return prices.estimated_tokens(images_as_text);
  }
};

class TurnTranscript {
 public:
  using Items = std::vector<kelvo_api::transcript::TranscriptItem>;
  using value_type = kelvo_api::transcript::TranscriptItem;
  using const_iterator = Items::const_iterator;

  TurnTranscript() = default;
  // Items priced by `tally` (the price of exactly these items), or
  // unpriced; `history` says where they hold a kept history's items.
  explicit TurnTranscript(Items items, std::optional<TranscriptTally> tally = std::nullopt,
                          std::optional<KeptHistorySpan> history = std::nullopt)
      : items_(std::move(items)), tally_(std::move(tally)), history_(std::move(history)) {}
  // As above, in the buffer `items` writes (a finished turn's, whose copies
  // a provider's kept messages know).
  explicit TurnTranscript(kelvo_api::transcript::SharedItems items, std::optional<TranscriptTally> tally,
                          std::optional<KeptHistorySpan> history)
      : items_(own_items(std::move(items))), tally_(std::move(tally)), history_(std::move(history)) {}
  // A copy writes a buffer of its own: a handle that only reads another's
  // has no list to give items() and the iterators.
  TurnTranscript(const TurnTranscript& other)
      : items_(own_items(other.items_)), tally_(other.tally_), history_(other.history_) {}
  TurnTranscript& operator=(const TurnTranscript& other) {
    if (this != &other) *this = TurnTranscript(other);
    return *this;
  }
  TurnTranscript(TurnTranscript&&) noexcept = default;
  TurnTranscript& operator=(TurnTranscript&&) noexcept = default;
  TurnTranscript& operator=(Items items) {
    items_ = std::move(items);
    tally_.reset();
    history_.reset();
    return *this;
  }

  const Items& items() const noexcept { return items_.items(); }
  operator const Items&() const& noexcept { return items(); }  // NOLINT(google-explicit-constructor)
  operator std::span<const value_type>() const& noexcept { return items_; }  // NOLINT(google-explicit-constructor)
  // A moved transcript is taken (take()), never copied by a conversion.
  operator const Items&() && = delete;
  operator std::span<const value_type>() && = delete;

  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  const value_type* data() const noexcept { return items_.data(); }
  const_iterator begin() const noexcept { return items().begin(); }
  const_iterator end() const noexcept { return items().end(); }
  const value_type& front() const { return items_.front(); }
  const value_type& back() const { return items_.back(); }
  const value_type& operator[](std::size_t i) const { return items_[i]; }

  // Appends are priced as they come.
  void push_back(value_type item);
  template <class... Args>
  void emplace_back(Args&&... args) {
    push_back(value_type(std::forward<Args>(args)...));
  }

  // The items as they are now, for a round's request: they share this
  // transcript's buffer, which appends leave as the request reads it.
  kelvo_api::transcript::SharedItems share() const noexcept { return items_; }

  // Any other change: the kept price is dropped.
  Items& edit() {
    tally_.reset();
    history_.reset();
    return items_.edit();
  }
  // The items, moved out; the transcript is left empty.
  Items take() {
    tally_.reset();
    history_.reset();
    return items_.take();
  }
  // The items in their buffer, moved out (a finished turn's, kept for the
  // thread's next); the transcript is left empty.
  kelvo_api::transcript::SharedItems take_shared() noexcept {
    tally_.reset();
    history_.reset();
    return std::move(items_);
  }
  // The items with their price and where they hold a kept history, moved
  // out: both stay true of the items while nothing changes them. The
  // transcript keeps its buffer for give_back().
  struct Taken {
    Items items;
    TranscriptTally tally;
    std::optional<KeptHistorySpan> history;
  };
  Taken take_all();
  // The items after take_all(), priced by `tally` when they came back as
  // they went (a request's kept messages then still know them by their
  // buffer), unpriced otherwise.
  void give_back(Items items, std::optional<TranscriptTally> tally, std::optional<KeptHistorySpan> history);
  // Where the items hold a kept history (nothing once they were changed
  // other than by appends).
  const std::optional<KeptHistorySpan>& history() const noexcept { return history_; }

  // The price of the items as they are now (priced afresh when a change
  // dropped it).
  const TranscriptTally& tally() const;
  bool priced() const noexcept { return tally_.has_value(); }

 private:
  // The transcript writes its buffer: a copy handed in gets one of its own.
  static kelvo_api::transcript::SharedItems own_items(kelvo_api::transcript::SharedItems items) {
    if (!items.writer() && !items.empty()) (void)items.edit(items.size());
    return items;
  }

  kelvo_api::transcript::SharedItems items_;
  mutable std::optional<TranscriptTally> tally_;
  std::optional<KeptHistorySpan> history_;
};

}  // namespace kelvo_core::runtime
