#include "kelvo_core/runtime/turn_transcript.hpp"

#include <algorithm>
#include <iterator>
#include <type_traits>

#include "kelvo_base/growing_text.hpp"
#include "kelvo_core/compaction/compaction.hpp"

namespace kelvo_core::runtime {

void TranscriptTally::add(std::span<const kelvo_api::transcript::TranscriptItem> items) {
  prices.add(items);
  // A scan of its own each time: its memo is an address, which a value
  // freed since could share.
  if (!boundary) boundary = std::any_of(items.begin(), items.end(), compaction::BoundaryScan{});
}

// The items are moved to a bigger buffer as reserve() would move them.
static_assert(std::is_nothrow_move_constructible_v<TurnTranscript::value_type>);

void TurnTranscript::push_back(value_type item) {
  // A long answer's raw frames make a turn of hundreds of thousands of
  // items. While they move to a bigger buffer both buffers are resident, and
  // that moment sets the turn's peak; the new buffer's room past the items
  // is not resident until it is filled. So they double: the last move is of
  // half the items to all of them (growing by a quarter moved at least four
  // fifths), and there are a few moves, not dozens.
  constexpr std::size_t kReleasingFrom = 4096;
  if (items_.size() == items_.capacity() && items_.size() >= kReleasingFrom) {
    Items bigger;
    bigger.reserve(2 * items_.size());
    std::move(items_.begin(), items_.end(), std::back_inserter(bigger));
    items_.clear();
    // Freed, the old buffer would stay resident below the new one: every
    // step's buffer of a long answer would be kept, several times the items.
    kelvo_base::release_pages(items_.data(), items_.capacity() * sizeof(value_type));
    items_ = std::move(bigger);
  }
  items_.push_back(std::move(item));
  if (tally_) tally_->add(std::span<const value_type>(&items_.back(), 1));
}

TurnTranscript::Taken TurnTranscript::take_all() {
  (void)this->tally();
  Taken taken{std::move(items_), std::move(*tally_), std::move(history_)};
  tally_.reset();
  history_.reset();
  items_.clear();
  return taken;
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
