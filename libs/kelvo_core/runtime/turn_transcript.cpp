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

std::pair<TurnTranscript::Items, TranscriptTally> TurnTranscript::take_priced() {
  (void)this->tally();
  TranscriptTally tally = std::move(*tally_);
  tally_.reset();
  Items items = std::move(items_);
  items_.clear();
  return {std::move(items), std::move(tally)};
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
