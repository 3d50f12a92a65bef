#include "kelvo_core/threads/item_cache.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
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

namespace {

// Ids are short: compared in place, not through an outlined compare.
bool same_text(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// Whether `item_id` begins with the turn's id and "-", as the ids the
// runtime gives a turn's items do.
bool in_turn(std::string_view turn_id, std::string_view item_id) noexcept {
  return item_id.size() > turn_id.size() && item_id[turn_id.size()] == '-' &&
         same_text(item_id.substr(0, turn_id.size()), turn_id);
}

// What is kept of `item_id`: what follows the turn's id and "-" when
// `ours`, or the whole id.
std::string_view kept_part(std::string_view turn_id, std::string_view item_id, bool ours) noexcept {
  return ours ? item_id.substr(turn_id.size() + 1) : item_id;
}

}  // namespace

namespace {

constexpr std::string_view kNumberedPrefix = "item-";
// At most 18 digits: every such number fits below the word's flags.
constexpr std::size_t kNumberDigits = 18;

// The number of a kept id that is "item-" and a number in plain digits
// (no leading zero), which the word holds in place of the text; none for
// any other id, which is kept as text.
std::optional<std::uint64_t> item_number(std::string_view part) noexcept {
  if (!part.starts_with(kNumberedPrefix)) return std::nullopt;
  const std::string_view digits = part.substr(kNumberedPrefix.size());
  if (digits.empty() || digits.size() > kNumberDigits || (digits[0] == '0' && digits.size() > 1)) return std::nullopt;
  std::uint64_t number = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return number;
}

// The ids nearly every turn holds, as kept (after the turn's id and "-"):
// a word names one by its index.
constexpr std::array<std::string_view, 4> kKnownIds = {"user", "agent-final_answer", "agent-commentary", "reasoning"};

std::optional<std::uint64_t> known_id(std::string_view part) noexcept {
  for (std::size_t i = 0; i < kKnownIds.size(); ++i) {
    if (same_text(kKnownIds[i], part)) return i;
  }
  return std::nullopt;
}

}  // namespace

std::string_view ThreadItemCacheEntry::TurnItems::kept_text(std::uint64_t word) const noexcept {
  if ((word & kKnown) != 0) return kKnownIds[word & kValue];
  const char* const start = block_end() - (word & kValue);
  std::uint32_t size = 0;
  std::memcpy(&size, start, sizeof size);
  return std::string_view(start + sizeof size, size);
}

std::string_view ThreadItemCacheEntry::TurnItems::kept(std::size_t place, Spelled& room) const noexcept {
  const std::uint64_t word = block_[place];
  if ((word & kNumbered) == 0) return kept_text(word);
  std::memcpy(room.bytes, kNumberedPrefix.data(), kNumberedPrefix.size());
  char* const digits = room.bytes + kNumberedPrefix.size();
  const auto written = std::to_chars(digits, std::end(room.bytes), word & kValue);
  return std::string_view(room.bytes, static_cast<std::size_t>(written.ptr - room.bytes));
}

std::optional<std::size_t> ThreadItemCacheEntry::TurnItems::find(std::string_view turn_id,
                                                                 std::string_view item_id) const {
  if (count_ == 0) return std::nullopt;
  const bool ours = in_turn(turn_id, item_id);
  const std::string_view part = kept_part(turn_id, item_id, ours);
  return find_hashed(ours, part, item_number(part), slots().empty() ? 0 : IdHash{}(part));
}

std::optional<std::size_t> ThreadItemCacheEntry::TurnItems::find_hashed(bool ours, std::string_view part,
                                                                        std::optional<std::uint64_t> number,
                                                                        std::size_t hash) const {
  const auto same = [&](std::uint64_t word) {
    if (((word & kInTurn) != 0) != ours || ((word & kNumbered) != 0) != number.has_value()) return false;
    return number ? (word & kValue) == *number : same_text(kept_text(word), part);
  };
  const std::vector<std::uint32_t>& table = slots();
  if (table.empty()) {
    // A turn of a few items: no table.
    for (std::size_t place = 0; place < count_; ++place) {
      if (same(block_[place])) return place;
    }
    return std::nullopt;
  }
  const std::size_t mask = table.size() - 1;
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t held = table[slot];
    if (held == 0) return std::nullopt;
    const std::size_t place = held - 1;
    if (same(block_[place])) return place;
  }
}

void ThreadItemCacheEntry::TurnItems::place_in(std::vector<std::uint32_t>& slots, std::size_t place,
                                               std::size_t hash) const {
  const std::size_t mask = slots.size() - 1;
  std::size_t slot = hash & mask;
  while (slots[slot] != 0) slot = (slot + 1) & mask;
  slots[slot] = static_cast<std::uint32_t>(place + 1);
}

namespace {

constexpr std::size_t kUsualItems = 8;
// A usual turn's ids kept as text, with their lengths: "user", "agent-final_answer", a call or two.
constexpr std::size_t kUsualIdBytes = 64;
// A turn this small is scanned rather than given a table.
constexpr std::size_t kScannedItems = 8;

}  // namespace

std::size_t ThreadItemCacheEntry::TurnItems::find_or_add(std::string_view turn_id, std::string_view item_id) {
  // Hashed once, and only where a table holds the items: the same hash
  // finds the item or places the new one.
  const bool ours = in_turn(turn_id, item_id);
  const std::string_view part = kept_part(turn_id, item_id, ours);
  const std::size_t hash = slots().empty() ? 0 : IdHash{}(part);
  const std::optional<std::uint64_t> number = item_number(part);
  if (auto found = find_hashed(ours, part, number, hash)) return *found;
  if (count_ >= std::numeric_limits<std::uint32_t>::max() - 1) {
    throw std::length_error("too many items in one turn");
  }
  if (!number && part.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("an item id too long to keep");
  }
  const std::uint64_t flags = ours ? kInTurn : 0;
  const std::optional<std::uint64_t> known = number ? std::nullopt : known_id(part);
  if (number) {
    make_room(0);
    block_[count_++] = *number | kNumbered | flags;
  } else if (known) {
    make_room(0);
    block_[count_++] = *known | kKnown | flags;
  } else {
    const std::size_t record = sizeof(std::uint32_t) + part.size();
    if (record > std::numeric_limits<std::uint32_t>::max() - text_) throw std::length_error("too many item ids to keep in one turn");
    make_room(record);
    text_ += static_cast<std::uint32_t>(record);
    char* const start = reinterpret_cast<char*>(block_.get() + room_) - text_;
    const auto size = static_cast<std::uint32_t>(part.size());
    std::memcpy(start, &size, sizeof size);
    if (!part.empty()) std::memcpy(start + sizeof size, part.data(), part.size());
    block_[count_++] = static_cast<std::uint64_t>(text_) | flags;
  }
  // A few items are scanned (most turns hold a prompt, a call or two, their
  // results and the answer); past them a table finds them.
  if (slots().empty() && count_ <= kScannedItems) return count_ - 1;
  if (std::size_t{count_} * 2 > slots().size()) {
    // Kept at most half full, so that a probe soon meets a free slot.
    std::size_t size = std::max<std::size_t>(16, slots().size() * 2);
    while (std::size_t{count_} * 2 > size) size *= 2;
    std::vector<std::uint32_t> slots(size, 0);
    Spelled room;
    for (std::size_t place = 0; place < count_; ++place) place_in(slots, place, IdHash{}(kept(place, room)));
    open().slots = std::move(slots);
  } else {
    place_in(open_->slots, count_ - 1, hash);
  }
  return count_ - 1;
}

void ThreadItemCacheEntry::TurnItems::make_room(std::size_t text) {
  const std::size_t bytes = (count_ + 1) * sizeof(std::uint64_t) + text_ + text;
  if (bytes <= room_ * sizeof(std::uint64_t)) return;
  // Room for a usual turn's items (a prompt, a call or two and their
  // results, the answer, their records) at once: a long thread's cache is
  // filled a turn at a time, and growing each turn's block step by step
  // cost a sixth of the fill.
  std::size_t room = std::max<std::size_t>(room_ * 2, kUsualItems + kUsualIdBytes / sizeof(std::uint64_t));
  room = std::max(room, (bytes + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  if (room > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("too many items in one turn");
  auto block = std::make_unique_for_overwrite<std::uint64_t[]>(room);
  if (count_ != 0) std::memcpy(block.get(), block_.get(), count_ * sizeof(std::uint64_t));
  if (text_ != 0) std::memcpy(reinterpret_cast<char*>(block.get() + room) - text_, block_end() - text_, text_);
  block_ = std::move(block);
  room_ = static_cast<std::uint32_t>(room);
}

std::unique_ptr<std::uint64_t[]> ThreadItemCacheEntry::TurnItems::fitted(std::uint32_t& room) const {
  // `room` may be this turn's own: set last, once the block is read.
  const std::size_t size = fitted_room();
  std::unique_ptr<std::uint64_t[]> block;
  if (size != 0) {
    block = std::make_unique_for_overwrite<std::uint64_t[]>(size);
    std::memcpy(block.get(), block_.get(), count_ * sizeof(std::uint64_t));
    if (text_ != 0) {
      // The few bytes between the words and the text are never read:
      // zeroed, so that the block holds no unset bytes.
      block[count_] = 0;
      std::memcpy(reinterpret_cast<char*>(block.get() + size) - text_, block_end() - text_, text_);
    }
  }
  room = static_cast<std::uint32_t>(size);  // at most room_
  return block;
}

std::string ThreadItemCacheEntry::TurnItems::id(std::string_view turn_id, std::size_t place) const {
  Spelled room;
  const std::string_view part = kept(place, room);
  if ((block_[place] & kInTurn) == 0) return std::string(part);
  std::string whole;
  whole.reserve(turn_id.size() + 1 + part.size());
  whole.append(turn_id).append(1, '-').append(part);
  return whole;
}

bool ThreadItemCacheEntry::TurnItems::agent(std::size_t place) const noexcept {
  const std::uint64_t word = block_[place];
  return (word & kInTurn) != 0 && (word & kNumbered) == 0 && kept_text(word).starts_with("agent-");
}

const std::optional<std::string> ThreadItemCacheEntry::TurnItems::kNoReasoning;

ThreadItemCacheEntry::TurnItems::TurnItems(const TurnItems& other)
    : transcript_count(other.transcript_count),
      count_(other.count_),
      text_(other.text_),
      open_(other.open_ ? std::make_unique<Open>(*other.open_) : nullptr) {
  block_ = other.fitted(room_);
}

ThreadItemCacheEntry::TurnItems& ThreadItemCacheEntry::TurnItems::operator=(const TurnItems& other) {
  if (this != &other) *this = TurnItems(other);
  return *this;
}

ThreadItemCacheEntry::TurnItems::TurnItems(TurnItems&& other) noexcept
    : transcript_count(std::exchange(other.transcript_count, 0)),
      block_(std::move(other.block_)),
      room_(std::exchange(other.room_, 0)),
      count_(std::exchange(other.count_, 0)),
      text_(std::exchange(other.text_, 0)),
      open_(std::move(other.open_)) {}

ThreadItemCacheEntry::TurnItems& ThreadItemCacheEntry::TurnItems::operator=(TurnItems&& other) noexcept {
  if (this == &other) return *this;
  transcript_count = std::exchange(other.transcript_count, 0);
  block_ = std::move(other.block_);
  room_ = std::exchange(other.room_, 0);
  count_ = std::exchange(other.count_, 0);
  text_ = std::exchange(other.text_, 0);
  open_ = std::move(other.open_);
  return *this;
}

const std::vector<std::uint32_t> ThreadItemCacheEntry::TurnItems::kNoSlots;

ThreadItemCacheEntry::TurnItems::Open& ThreadItemCacheEntry::TurnItems::open() {
  if (!open_) open_ = std::make_unique<Open>();
  return *open_;
}

void ThreadItemCacheEntry::TurnItems::drop_open_if_empty() noexcept {
  if (open_ && !open_->reasoning && open_->restart.empty() && open_->slots.empty()) open_.reset();
}

void ThreadItemCacheEntry::TurnItems::set_reasoning(std::string_view id) {
  open().reasoning = id;  // in place: a reasoning delta sets the same id again
}

void ThreadItemCacheEntry::TurnItems::clear_reasoning() noexcept {
  if (!open_) return;
  open_->reasoning.reset();
  drop_open_if_empty();
}

bool ThreadItemCacheEntry::TurnItems::restarts(std::string_view item_id) const noexcept {
  return open_ && std::find(open_->restart.begin(), open_->restart.end(), item_id) != open_->restart.end();
}

void ThreadItemCacheEntry::TurnItems::add_restart(std::string item_id) {
  if (restarts(item_id)) return;
  open().restart.push_back(std::move(item_id));
}

void ThreadItemCacheEntry::TurnItems::erase_restart(std::string_view item_id) {
  if (!open_ || open_->restart.empty()) return;
  std::erase(open_->restart, item_id);
  drop_open_if_empty();
}

void ThreadItemCacheEntry::TurnItems::compact() {
  if (room_ != fitted_room()) block_ = fitted(room_);
  if (!open_) return;
  if (count_ <= kScannedItems) open_->slots = {};
  open_->restart.shrink_to_fit();
  drop_open_if_empty();
}

void ThreadItemCacheEntry::TurnItems::take_compacted(TurnItems& built) {
  transcript_count = built.transcript_count;
  block_ = built.fitted(room_);
  count_ = built.count_;
  text_ = built.text_;
  open_.reset();
  if (built.open_) {
    Open& from = *built.open_;
    if (from.reasoning || !from.restart.empty() || (built.count_ > kScannedItems && !from.slots.empty())) {
      open_ = std::make_unique<Open>();
      open_->reasoning = std::move(from.reasoning);
      open_->restart = std::move(from.restart);
      open_->restart.shrink_to_fit();
      if (built.count_ > kScannedItems) open_->slots = from.slots;
    }
    // The builder keeps its table's room.
    from.reasoning.reset();
    from.restart.clear();
    from.slots.clear();
  }
  built.transcript_count = 0;
  built.count_ = 0;
  built.text_ = 0;
}

namespace {

// A lowercase hex digit's value; 16 for any other character.
constexpr std::array<unsigned char, 256> kHexValues = [] {
  std::array<unsigned char, 256> values{};
  values.fill(16);
  for (int c = '0'; c <= '9'; ++c) values[static_cast<std::size_t>(c)] = static_cast<unsigned char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) values[static_cast<std::size_t>(c)] = static_cast<unsigned char>(c - 'a' + 10);
  return values;
}();

// A UUID's 32 hex digits as 16 bytes, when `id` is one as the runtime writes
// its turn ids: lowercase, dashes after the 8th, 12th, 16th and 20th digit.
// A long thread's fill meets every turn's id: a table, not a branch a
// character.
bool pack_uuid(std::string_view id, char (&packed)[16]) noexcept {
  if (id.size() != 36 || id[8] != '-' || id[13] != '-' || id[18] != '-' || id[23] != '-') return false;
  constexpr std::array<unsigned char, 16> kAt = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  unsigned bad = 0;
  for (std::size_t i = 0; i < kAt.size(); ++i) {
    const unsigned high = kHexValues[static_cast<unsigned char>(id[kAt[i]])];
    const unsigned low = kHexValues[static_cast<unsigned char>(id[kAt[i] + 1])];
    bad |= (high | low) & 16u;
    packed[i] = static_cast<char>(((high & 15u) << 4) | (low & 15u));
  }
  return bad == 0;
}

std::string unpack_uuid(std::string_view packed) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < packed.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    const auto byte = static_cast<unsigned char>(packed[i]);
    id.push_back(kDigits[byte >> 4]);
    id.push_back(kDigits[byte & 0xf]);
  }
  return id;
}

}  // namespace

std::string_view ThreadItemCacheEntry::Turns::kept(std::size_t place) const noexcept {
  const std::size_t begin = place == 0 ? 0 : ends_[place - 1] & ~kPacked;
  return std::string_view(ids_).substr(begin, (ends_[place] & ~kPacked) - begin);
}

std::string ThreadItemCacheEntry::Turns::id(std::size_t place) const {
  const std::string_view part = kept(place);
  return (ends_[place] & kPacked) != 0 ? unpack_uuid(part) : std::string(part);
}

bool ThreadItemCacheEntry::Turns::is(std::size_t place, std::string_view turn_id) const noexcept {
  const std::string_view part = kept(place);
  if ((ends_[place] & kPacked) == 0) return same_text(part, turn_id);
  char packed[kPackedSize];
  return pack_uuid(turn_id, packed) && std::memcmp(packed, part.data(), kPackedSize) == 0;
}

void ThreadItemCacheEntry::Turns::keep(std::string_view turn_id, KeptId& kept) noexcept {
  kept.packed = pack_uuid(turn_id, kept.bytes);
  kept.text = kept.packed ? std::string_view(kept.bytes, kPackedSize) : turn_id;
}

std::uint32_t ThreadItemCacheEntry::Turns::slot_hash(std::string_view kept) noexcept {
  return static_cast<std::uint32_t>(IdHash{}(kept));
}

std::optional<std::size_t> ThreadItemCacheEntry::Turns::find(std::string_view turn_id) const {
  if (slots_.empty()) return std::nullopt;
  KeptId kept_id;
  keep(turn_id, kept_id);
  return find_hashed(kept_id, slot_hash(kept_id.text));
}

std::optional<std::size_t> ThreadItemCacheEntry::Turns::find_hashed(const KeptId& kept_id,
                                                                   std::uint32_t hash) const {
  if (slots_.empty()) return std::nullopt;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t held = slots_[slot];
    if (held == 0) return std::nullopt;
    const std::size_t place = held - 1;
    // A packed id's 16 bytes may spell another id kept as text.
    if (((ends_[place] & kPacked) != 0) == kept_id.packed && same_text(kept(place), kept_id.text)) return place;
  }
}

void ThreadItemCacheEntry::Turns::place_in(std::size_t place) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = slot_hash(kept(place)) & mask;
  while (slots_[slot] != 0) slot = (slot + 1) & mask;
  slots_[slot] = static_cast<std::uint32_t>(place + 1);
}

std::pair<std::size_t, bool> ThreadItemCacheEntry::Turns::find_or_add(std::string_view turn_id) {
  KeptId kept_id;
  keep(turn_id, kept_id);
  if (auto found = find_hashed(kept_id, slot_hash(kept_id.text))) return {*found, false};
  const std::size_t place = size();
  if (place >= std::numeric_limits<std::uint32_t>::max() - 1) throw std::length_error("too many turns in one thread");
  // Each step leaves what it could not finish as it found it: a failed add
  // adds nothing (a block made for it is the next add's).
  if (spot(place).first == blocks_.size()) {
    blocks_.push_back(std::make_unique<TurnItems[]>(block_turns(blocks_.size())));
  }
  std::vector<std::uint32_t> grown;
  if ((place + 1) * 2 > slots_.size()) {
    std::size_t room = std::max<std::size_t>(16, slots_.size() * 2);
    while ((place + 1) * 2 > room) room *= 2;
    grown.assign(room, 0);
  }
  if (kept_id.text.size() >= kPacked - ids_.size()) throw std::length_error("too many turn ids in one thread");
  ids_.append(kept_id.text);
  try {
    ends_.push_back(static_cast<std::uint32_t>(ids_.size()) | (kept_id.packed ? kPacked : 0));
  } catch (...) {
    ids_.resize(ids_.size() - kept_id.text.size());
    throw;
  }
  if (!grown.empty()) {
    slots_ = std::move(grown);
    for (std::size_t each = 0; each <= place; ++each) place_in(each);
  } else {
    place_in(place);
  }
  return {place, true};
}

ThreadItemCacheEntry::Turns::Turns(const Turns& other)
    : ids_(other.ids_), ends_(other.ends_), slots_(other.slots_) {
  blocks_.reserve(other.blocks_.size());
  for (std::size_t block = 0; block < other.blocks_.size(); ++block) {
    blocks_.push_back(std::make_unique<TurnItems[]>(block_turns(block)));
  }
  for (std::size_t place = 0; place < size(); ++place) at(place) = other.at(place);
}

ThreadItemCacheEntry::Turns& ThreadItemCacheEntry::Turns::operator=(const Turns& other) {
  if (this != &other) *this = Turns(other);
  return *this;
}

std::size_t ThreadItemCacheEntry::place_for(std::string_view turn_id) {
  const auto [place, added] = turns.find_or_add(turn_id);
  if (!added) return place;
  if (newest_turn_ < place) turns.at(newest_turn_).compact();
  newest_turn_ = place;
  return place;
}

const ThreadItemCacheEntry::TurnItems* ThreadItemCacheEntry::turn(std::string_view turn_id) const {
  auto found = turns.find(turn_id);
  return found ? &turns.at(*found) : nullptr;
}

namespace {

using Kind = kelvo_api::thread::ItemEventMark::Kind;

Kind kind_of(const ThreadItemEvent& event) {
  return std::holds_alternative<kelvo_api::thread::ItemStarted>(event.event)     ? Kind::Started
         : std::holds_alternative<kelvo_api::thread::ItemCompleted>(event.event) ? Kind::Completed
                                                                                 : Kind::Delta;
}

}  // namespace

void ThreadItemCacheEntry::record(const ThreadItemEvent& event) {
  record_in(turn_for(event.turn_id), event.seq, event.turn_id, event_item_id(event), kind_of(event),
            is_reasoning_event(event));
}

void ThreadItemCacheEntry::record(const kelvo_api::thread::ItemEventMark& mark) {
  record_in(turn_for(mark.turn_id), mark.seq, mark.turn_id, mark.item_id, mark.kind, mark.reasoning);
}

// A stored log's turns: each run of a new turn's records is folded in one
// reused room and the turn then made from it at its size. Made turn by
// turn, each took a list and a table sized for growth and then shrank them
// (a long thread's fill spent a third of its time allocating). A turn seen
// before, or one already here, takes its records as any later record does.
template <class Records, class Fold>
void ThreadItemCacheEntry::record_stored_runs(const Records& records, Fold fold) {
  TurnItems built;
  // The turn that was newest before these is compacted when the first new
  // one comes, as turn_for does; the ones made here are made compacted.
  bool newest_compacted = newest_turn_ >= turns.size();
  for (auto run = records.begin(); run != records.end();) {
    const std::string_view turn_id = run->turn_id;
    auto end = run;
    while (end != records.end() && end->turn_id == turn_id) ++end;
    const auto [place, added] = turns.find_or_add(turn_id);
    if (!added) {
      TurnItems& turn = turns.at(place);
      for (; run != end; ++run) fold(turn, *run);
      continue;
    }
    for (; run != end; ++run) fold(built, *run);
    turns.at(place).take_compacted(built);
    if (!newest_compacted) {
      turns.at(newest_turn_).compact();
      newest_compacted = true;
    }
    newest_turn_ = place;
  }
}

void ThreadItemCacheEntry::record_stored(const std::vector<ThreadItemEvent>& events) {
  record_stored_runs(events, [this](TurnItems& turn, const ThreadItemEvent& event) {
    record_in(turn, event.seq, event.turn_id, event_item_id(event), kind_of(event), is_reasoning_event(event));
  });
}

void ThreadItemCacheEntry::record_stored(const std::vector<kelvo_api::thread::ItemEventMark>& marks) {
  record_stored_runs(marks, [this](TurnItems& turn, const kelvo_api::thread::ItemEventMark& mark) {
    record_in(turn, mark.seq, mark.turn_id, mark.item_id, mark.kind, mark.reasoning);
  });
}

void ThreadItemCacheEntry::record_in(TurnItems& turn, std::uint64_t seq, std::string_view turn_id,
                                     std::string_view id, Kind kind, bool reasoning) {
  next_item_event_seq = std::max(next_item_event_seq, kelvo_base::saturating_add<std::uint64_t>(seq, 1));
  const std::size_t item = turn.find_or_add(turn_id, id);
  if (kind == Kind::Started) {
    turn.set_completed(item, false);
  } else if (kind == Kind::Completed) {
    turn.set_completed(item, true);
  }
  if (kind != Kind::Delta) turn.erase_restart(id);
  if (reasoning) {
    turn.set_reasoning(id);
  } else {
    turn.clear_reasoning();
  }
}

namespace {

// The state the stored item events (or their marks) imply.
template <class Events>
ThreadItemCacheEntry events_entry(const Events& events) {
  ThreadItemCacheEntry entry;
  entry.record_stored(events);
  // The number follows the last stored event, even when an earlier one
  // carried a larger number.
  if (!events.empty()) entry.next_item_event_seq = kelvo_base::saturating_add<std::uint64_t>(events.back().seq, 1);
  return entry;
}

std::pair<std::string_view, std::uint64_t> logged_count(const std::pair<kelvo_api::thread::MarkText, std::uint64_t>& turn) {
  return {turn.first.view(), turn.second};
}

ThreadItemCacheEntry unstored_entry() {
  ThreadItemCacheEntry entry;
  entry.stored = false;
  return entry;
}

}  // namespace

// Each turn's transcript item count; `count(turn)` gives a turn's id and
// count. The counts come in turn order, as the stored events added their
// turns: each turn is nearly always the one after the last one's, compared
// in place rather than looked up (a long thread's fill waits on this).
template <class TurnList, class Count>
void ThreadItemCacheEntry::add_turn_counts(const TurnList& list, Count count) {
  std::size_t next = 0;
  for (const auto& each : list) {
    auto [turn_id, items] = count(each);
    if (next < turns.size() && turns.is(next, turn_id)) {
      turns.at(next++).transcript_count = items;
    } else if (auto found = turns.find(turn_id)) {
      turns.at(*found).transcript_count = items;
      next = *found + 1;
    } else {
      turn_for(turn_id).transcript_count = items;  // a turn without item events
    }
  }
}

ThreadItemCacheEntry ThreadItemCacheEntry::from_snapshot(const kelvo_api::thread::ThreadSnapshot* snapshot) {
  if (snapshot == nullptr) return unstored_entry();
  ThreadItemCacheEntry entry = events_entry(snapshot->item_events);
  entry.add_turn_counts(snapshot->turns, [](const kelvo_api::thread::TurnRecord& turn) {
    return std::pair<const std::string&, std::uint64_t>(turn.turn_id, turn.items.size());
  });
  return entry;
}

ThreadItemCacheEntry ThreadItemCacheEntry::from_item_log(const kelvo_api::thread::ThreadItemLog* log) {
  if (log == nullptr) return unstored_entry();
  ThreadItemCacheEntry entry = events_entry(log->item_events);
  entry.add_turn_counts(log->turn_item_counts, logged_count);
  return entry;
}

ThreadItemCacheEntry ThreadItemCacheEntry::from_item_marks(const std::vector<kelvo_api::thread::ItemEventMark>& marks) {
  return events_entry(marks);
}

ThreadItemCacheEntry ThreadItemCacheEntry::with_turn_counts(const kelvo_api::thread::ThreadItemLog& log) && {
  add_turn_counts(log.turn_item_counts, logged_count);
  return std::move(*this);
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
  return turn != nullptr && turn->find(turn_id, item_id).has_value();
}

bool ThreadItemCache::thread_item_completed(std::string_view thread_id, std::string_view turn_id,
                                            std::string_view item_id) {
  touch(thread_id);
  const auto* entry = find(thread_id);
  const auto* turn = entry == nullptr ? nullptr : entry->turn(turn_id);
  if (turn == nullptr) return false;
  const auto item = turn->find(turn_id, item_id);
  return item && turn->completed(*item);
}

bool ThreadItemCache::thread_item_streaming(std::string_view thread_id, std::string_view turn_id,
                                            std::string_view item_id) {
  touch(thread_id);
  const auto* entry = find(thread_id);
  const auto* turn = entry == nullptr ? nullptr : entry->turn(turn_id);
  if (turn == nullptr || !turn->find(turn_id, item_id)) return false;
  return !turn->restarts(item_id);
}

void ThreadItemCache::restart_agent_items(std::string_view thread_id, std::string_view turn_id) {
  touch(thread_id);
  auto entry = threads_.find(thread_id);
  if (entry == threads_.end()) return;
  const auto place = entry->second.turns.find(turn_id);
  if (!place) return;
  ThreadItemCacheEntry::TurnItems& items = entry->second.turns.at(*place);
  for (std::size_t place = 0; place < items.size(); ++place) {
    // The ids the item stream gives streamed text: the turn's id, "-agent-"
    // and a phase (or "reasoning"). A completed one is marked too: ids carry
    // no round, so a later round's text would otherwise run on in the item
    // an earlier round completed.
    if (!items.agent(place)) continue;
    items.add_restart(items.id(turn_id, place));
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
  return turn->reasoning();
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
  auto& count = entry_of(thread_id).turn_for(turn_id).transcript_count;
  count = std::max(count, kelvo_base::saturating_add<std::uint64_t>(index, 1));
}

}  // namespace kelvo_core::threads
