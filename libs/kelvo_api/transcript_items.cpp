#include "kelvo_api/transcript_items.hpp"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <type_traits>

#include "kelvo_base/growing_text.hpp"

namespace kelvo_api::transcript {

// The items move to a bigger buffer as reserve() would move them.
static_assert(std::is_nothrow_move_constructible_v<TranscriptItem>);

SharedItems::SharedItems(std::vector<TranscriptItem> items)
    : buffer_(std::make_shared<Buffer>(Buffer{std::move(items), 0, {}})), writer_(true) {}

const std::vector<TranscriptItem>& SharedItems::items() const noexcept {
  static const std::vector<TranscriptItem> none;
  return writer_ ? buffer_->items : none;
}

bool SharedItems::sole() const noexcept {
  if (buffer_.use_count() != 1) return false;
  // A copy let go on another thread: what it read happens before the
  // buffer is changed here.
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

void SharedItems::note_edit(Buffer& buffer, std::size_t kept) noexcept {
  buffer.kept[buffer.edits % kEditsKept] = kept;
  ++buffer.edits;
}

void SharedItems::own(std::size_t room) {
  const std::size_t count = size();
  auto fresh = std::make_shared<Buffer>();
  fresh->items.reserve(std::max(room, count));
  if (!buffer_) {
  } else if (!writer_ && sole()) {
    // The last reader of a buffer whose writer is gone: its beginning moves
    // over, as nothing else reads it.
    std::move(buffer_->items.begin(), buffer_->items.begin() + static_cast<std::ptrdiff_t>(count),
              std::back_inserter(fresh->items));
  } else {
    fresh->items.assign(data(), data() + count);
  }
  buffer_ = std::move(fresh);
  data_ = nullptr;
  size_ = 0;
  writer_ = true;
}

void SharedItems::push_back(TranscriptItem item) {
  if (writer_) {
    std::vector<TranscriptItem>& items = buffer_->items;
    // Within its room the buffer takes the item where no copy reads.
    if (items.size() < items.capacity()) {
      items.push_back(std::move(item));
      return;
    }
    if (sole()) {
      // A long answer's raw frames make a turn of hundreds of thousands of
      // items. While they move to a bigger buffer both buffers are
      // resident, and that moment sets the turn's peak; the new buffer's
      // room past the items is not resident until it is filled. So they
      // double: the last move is of half the items to all of them, and there
      // are a few moves, not dozens.
      constexpr std::size_t kReleasingFrom = 4096;
      if (items.size() >= kReleasingFrom) {
        std::vector<TranscriptItem> bigger;
        bigger.reserve(2 * items.size());
        std::move(items.begin(), items.end(), std::back_inserter(bigger));
        items.clear();
        // Freed, the old buffer would stay resident below the new one: every
        // step's buffer of a long answer would be kept, several times the
        // items.
        kelvo_base::release_pages(items.data(), items.capacity() * sizeof(TranscriptItem));
        items = std::move(bigger);
      }
      items.push_back(std::move(item));
      return;
    }
  }
  // Copies read this buffer (or it is theirs): the items go to one of this
  // handle's own, with the room a vector's growth would give.
  own(std::max<std::size_t>(2 * size(), 16));
  buffer_->items.push_back(std::move(item));
}

void SharedItems::clear() noexcept {
  if (writer_ && sole()) {
    buffer_->items.clear();
    note_edit(*buffer_, 0);
    return;
  }
  *this = SharedItems();
}

std::vector<TranscriptItem>& SharedItems::edit(std::size_t kept) {
  if (writer_ && sole()) {
    note_edit(*buffer_, kept);
  } else {
    // A new buffer: no mark taken before names it.
    own(size());
  }
  return buffer_->items;
}

std::vector<TranscriptItem> SharedItems::take() {
  std::vector<TranscriptItem> out;
  if (writer_ && sole()) {
    out = std::move(buffer_->items);
  } else {
    out.assign(begin(), end());
  }
  *this = SharedItems();
  return out;
}

SharedItems::Mark SharedItems::mark() const {
  if (!buffer_) return {};
  return Mark{buffer_, buffer_->edits};
}

bool SharedItems::holds_unchanged(const Mark& mark, std::size_t count) const noexcept {
  if (!buffer_ || count > size()) return false;
  // By the buffer's count block, which the mark keeps: a buffer made since
  // at a freed one's address is not taken for it.
  if (mark.buffer.owner_before(buffer_) || buffer_.owner_before(mark.buffer)) return false;
  const Buffer& buffer = *buffer_;
  if (buffer.edits < mark.edits || buffer.edits - mark.edits > kEditsKept) return false;
  for (std::uint64_t e = mark.edits; e < buffer.edits; ++e) {
    if (buffer.kept[e % kEditsKept] < count) return false;
  }
  return true;
}

bool operator==(const SharedItems& a, const SharedItems& b) {
  if (a.size() != b.size()) return false;
  return a.data() == b.data() || std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace kelvo_api::transcript
