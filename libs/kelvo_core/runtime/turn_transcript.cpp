#include "kelvo_core/runtime/turn_transcript.hpp"

#include <algorithm>

#include "kelvo_core/compaction/compaction.hpp"

namespace kelvo_core::runtime {

void TranscriptTally::add(std::span<const kelvo_api::transcript::TranscriptItem> items) {
  prices.add(items);
  // A scan of its own each time: its memo is an address, which a value
  // freed since could share.
  if (!boundary) boundary = std::any_of(items.begin(), items.end(), compaction::BoundaryScan{});
}

void TurnTranscript::push_back(value_type item) {
  items_.push_back(std::move(item));
  if (tally_) tally_->add(std::span<const value_type>(&items_.back(), 1));
}

TurnTranscript::Taken TurnTranscript::take_all() {
  (void)this->tally();
  // Moved out of the buffer, which stays this transcript's: the price
  // comes back only with the items as they went, which give_back() then
  // tells the buffer.
  Taken taken{{}, std::move(*tally_), std::move(history_)};
  taken.items.swap(items_.edit(items_.size()));
  tally_.reset();
  history_.reset();
  return taken;
}

void TurnTranscript::give_back(Items items, std::optional<TranscriptTally> tally,
                               std::optional<KeptHistorySpan> history) {
  const std::size_t kept = tally ? items.size() : 0;
  if (items_.writer() && items_.empty()) {
    items_.edit(kept) = std::move(items);
  } else {
    items_ = std::move(items);
  }
  tally_ = std::move(tally);
  history_ = std::move(history);
}

const TranscriptTally& TurnTranscript::tally() const {
  if (!tally_) {
    TranscriptTally fresh;
    fresh.add(items_);
    tally_ = std::move(fresh);
  }
  return *tally_;
}

}  // namespace kelvo_core::runtime
