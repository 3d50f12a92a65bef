/*
 * Keeps a conversation as a vector of items and applies incoming events to it: prompts, streamed
 * deltas, tool calls, turn ends, folds, focus and scrolling. Streamed text goes to the last item,
 * whose StreamAnimator reveals it over later ticks, and animating_ holds the index of the one item
 * being revealed. Tool events find their row through tool_index_, so code that removes items has
 * to keep that index, the focus, the fold keys and the image previews in step. After an edit,
 * changed(), appended() or full() records from which index the render cache and the native cache
 * are stale.
 */
#include "kelvo_tui/app/timeline/model.hpp"
#include "kelvo_tui/app/timeline/fold_keys.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <utility>

#include "kelvo_base/json.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/images/sources.hpp"
#include "kelvo_tui/app/stored_images.hpp"
#include "kelvo_tui/app/timeline/layout.hpp"
#include "kelvo_tui/app/tool_timeline/tools.hpp"

namespace kelvo_tui::app::timeline {

namespace {

// UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts code points:
// "é" is C3 A9, and only C3 counts.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Empty text is blank too, which lets callers treat a missing and a blank name, argument or output
// alike. Non-ASCII spaces are not blank.
bool ascii_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
}

std::string placeholder_name(std::string_view id) {
  // The cut after eight bytes is made only where byte 8 starts a character; otherwise the whole id
  // is shown rather than half a character. "call_abc123" gives "tool call_abc".
  if (id.size() > 8 && !is_continuation(static_cast<unsigned char>(id[8]))) {
    return "tool " + std::string(id.substr(0, 8));
  }
  return "tool " + std::string(id);
}

std::atomic<std::uint64_t> g_source_ids{0};

}  // namespace

// The first id is 1, as fetch_add returns the value before the addition. Relaxed order is enough
// because only the uniqueness of the number matters, not what other threads wrote before it.
std::uint64_t next_source_id() { return g_source_ids.fetch_add(1, std::memory_order_relaxed) + 1; }

// Counts code points, not graphemes or terminal cells, and reads the whole text, so the streaming
// code adds the counts of deltas instead of calling it on the full text.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) {
    if (!is_continuation(static_cast<unsigned char>(c))) ++n;
  }
  return n;
}

// Finds the byte where character `n` (from 0) starts by counting lead bytes. In "aéb" with n = 2
// the lead bytes are at 0, 1 and 3, so the result is 3.
std::size_t char_prefix_bytes(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_continuation(static_cast<unsigned char>(text[i]))) {
      if (seen == n) return i;
      ++seen;
    }
  }
  // Reached when the text has `n` characters or fewer: the prefix is then the whole text.
  return text.size();
}

// --- Local time -------------------------------------------------------------

std::chrono::nanoseconds operator-(const LocalTime& a, const LocalTime& b) {
  // The nanosecond part may come out negative and then corrects the seconds: 5.1 s minus 3.9 s is
  // 2 s plus -800 ms, so 1.2 s. The zone offsets play no part.
  return std::chrono::seconds(a.unix_seconds - b.unix_seconds) + std::chrono::nanoseconds(a.nanos - b.nanos);
}

LocalTime local_time_from(std::chrono::system_clock::time_point when) {
  const auto since = when.time_since_epoch();
  // Floor instead of truncation keeps `nanos` from going negative before the epoch: -0.5 s becomes
  // -1 s and 500,000,000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  LocalTime t;
  t.unix_seconds = secs.count();
  t.nanos = static_cast<std::int32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  const std::time_t raw = static_cast<std::time_t>(t.unix_seconds);
  std::tm tm{};
  std::int64_t offset = 0;
  // When the local conversion fails or reports an offset of a day or more, the fields are filled
  // again in UTC and the offset stays 0, so both always describe the same zone.
  if (localtime_r(&raw, &tm) != nullptr && tm.tm_gmtoff > -86400 && tm.tm_gmtoff < 86400) {
    offset = tm.tm_gmtoff;
  } else {
    gmtime_r(&raw, &tm);
  }
  t.offset_seconds = static_cast<std::int32_t>(offset);
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  return t;
}

LocalTime local_now() { return local_time_from(std::chrono::system_clock::now()); }

// Reads the clock given to the constructor, not the system clock directly, so the times on tool
// rows follow whichever clock the state was built with.
LocalTime TimelineState::wall_now() const { return local_time_from(clock_->wall_now()); }

// --- Streaming animation ----------------------------------------------------

void StreamAnimator::sync_to_text(std::string_view full) {
  // Equal text returns early, so a reveal under way goes on. Different text replaces the old and
  // is shown whole at once.
  if (full == text) return;
  text.assign(full);
  // The remembered place belongs to the old text and could fall inside a character of the new one.
  known_chars = known_bytes = 0;
  total_chars = revealed_chars = char_count(text);
  tail_frames = 0;
  carry = 0.0F;
  clock.reset();
  last_delta.reset();
  hold_until.reset();
}

// Finds the byte end of the revealed characters, going on from the place found last time, so that
// a long message is not counted from its start at each frame.
std::string_view StreamAnimator::visible_text() const {
  const std::string_view all(text);
  std::size_t chars = 0;
  std::size_t bytes = 0;
  // The remembered place counts only when it is not past the reveal and lies on the start of a
  // character inside the text; otherwise the count starts from 0.
  if (known_chars <= revealed_chars && known_bytes < all.size() &&
      !is_continuation(static_cast<unsigned char>(all[known_bytes]))) {
    chars = known_chars;
    bytes = known_bytes;
  }
  // With 120 characters revealed and character 100 known to start at byte 130, only 20 characters
  // are walked, from byte 130 on.
  bytes += char_prefix_bytes(all.substr(bytes), revealed_chars - chars);
  // At the end of the text the place is not known yet: appended bytes may
  // still continue the last character.
  if (bytes < all.size()) {
    known_chars = revealed_chars;
    known_bytes = bytes;
  }
  return all.substr(0, bytes);
}

// Moves the reveal on by the time since the last tick, and returns whether the drawing changes, be
// it by new characters or by a step of the tail's pulse.
bool StreamAnimator::tick(Instant now, std::uint16_t width) {
  const std::size_t tail_before = tail_frames;
  if (tail_frames > 0) --tail_frames;
  if (revealed_chars >= total_chars) {
    // The clock keeps running while nothing is hidden, so that idle time is not paid out as a
    // burst of characters once more text comes.
    clock = now;
    carry = 0.0F;
    return tail_frames != tail_before;
  }
  const double w = std::max<double>(width, 1);
  const std::size_t backlog = total_chars - revealed_chars;
  // The pace in characters per second grows with the backlog, so a fast stream does not leave the
  // reveal far behind. At width 100 it is about 161 below 240 hidden characters, 526 from 240 and
  // 1053 from 960.
  const double rate = backlog >= 960 ? 4 * w / 0.38 : backlog >= 240 ? 2 * w / 0.38 : std::max(w / 0.62, 1.0);
  // Without a clock the interval is 0 and this tick only starts it; a clock that went backwards
  // counts as 0 too.
  const double interval = clock ? std::max(0.0, std::chrono::duration<double>(now - *clock).count()) : 0.0;
  carry += static_cast<float>(rate * interval);
  // Only whole characters are shown and the fraction is kept for the next tick. At 161 per second
  // a 16 ms tick earns 2.58: two are shown and 0.58 stays in `carry`.
  std::size_t reveal = std::min(static_cast<std::size_t>(std::floor(carry)), backlog);
  carry -= static_cast<float>(reveal);
  // Once no delta has come for 620 ms, a tick that earned less than one character still shows one,
  // so the end of a text does not crawl at short ticks.
  if (reveal == 0 && interval > 0 && last_delta && now - *last_delta >= std::chrono::milliseconds(620)) {
    reveal = 1;
  }
  clock = now;
  if (reveal > 0) {
    revealed_chars += reveal;
    // The pulse starts at most once in ten seconds, however many characters are revealed in
    // between.
    if (!hold_until || now >= *hold_until) {
      tail_frames = kTailFrames;
      hold_until = now + std::chrono::seconds(10);
    }
  }
  return reveal > 0 || tail_frames != tail_before;
}

// --- Items ------------------------------------------------------------------

void AssistantMessage::mark_completed(MessageCompletion done) {
  // Only the final answer takes a completion; a message with no phase or an empty one counts as
  // final, while any other phase is silently left as it was.
  if (phase && !phase->empty() && *phase != "final_answer") return;
  // A message of nothing but white space is not marked either.
  if (ascii_blank(text)) return;
  completion = std::move(done);
}

// Shell items give their command or output, other kinds their `text` member if they have one, the
// rest an empty view. The view owns nothing, so it must not be kept across a change to the item.
std::string_view TimelineItem::text() const {
  return visit(
      [](const auto& v) -> std::string_view {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ShellCommand>) {
          return v.command;
        } else if constexpr (std::is_same_v<T, ShellOutput>) {
          return v.output;
        } else if constexpr (requires { v.text; }) {
          return v.text;
        } else {
          return {};
        }
      });
}

// Arguments may be a JSON value with a command field or a bare command line, and may still be
// streaming in.
std::optional<std::string> ToolTimelineTool::shell_command(std::string_view arguments) {
  const std::string_view trimmed = kelvo_base::trim(arguments);
  if (trimmed.empty()) return std::nullopt;
  kelvo_base::Json parsed;
  try {
    parsed = kelvo_base::parse_json(trimmed);
  } catch (const std::exception&) {
    // Text that starts as an object but does not parse is taken for unfinished JSON and gives
    // nothing: {"command":"ls gives no command, while ls -la is returned as it stands.
    if (trimmed.front() == '{') return std::nullopt;
    return std::string(trimmed);
  }
  if (auto field = tool_timeline::command_field(parsed)) return std::string(field->command);
  return std::nullopt;
}

std::shared_ptr<const std::optional<std::string>> ToolTimelineTool::command() const {
  // The result is kept under the revision, but it also depends on `name` and `effect`. Code that
  // changes either has to raise `revision`, as record_tool_requested does, or the old command goes
  // on being used.
  return kept_command.get(revision, arguments, [this] {
    return tool_timeline::is_shell_like_tool(name, effect) ? shell_command(arguments) : std::optional<std::string>();
  });
}

kelvo_base::SharedText ToolTimelineTool::native_input() const {
  return *kept_input.get(revision, arguments, [this]() -> kelvo_base::SharedText {
    // A shell call shows its command after "$ "; other tools show their trimmed arguments, and an
    // empty object shows as nothing.
    if (const auto kept = command(); *kept) return "$ " + **kept;
    const std::string_view trimmed = kelvo_base::trim(arguments);
    return trimmed == "{}" ? kelvo_base::SharedText() : kelvo_base::SharedText(trimmed);
  });
}

void ToolTimelineTool::set_arguments(std::string text) {
  arguments = std::move(text);
  ++revision;
}

void ToolTimelineTool::append_arguments(std::string_view delta) {
  arguments.append(delta);
  // The arguments are edited in place, so the revision is what tells command() and native_input()
  // that their kept results are old.
  ++revision;
}

void ToolTimelineTool::set_output(std::optional<std::string> text) {
  output = std::move(text);
  // Output has a revision of its own, so that growing output does not make the command be parsed
  // again.
  ++output_revision;
}

void ToolTimelineTool::append_output(std::string_view chunk) {
  // No output and empty output are different states; the first chunk turns the one into the other.
  if (!output) output.emplace();
  output->append(chunk);
  ++output_revision;
}

void TranscriptFoldState::toggle(std::string_view key) {
  auto found = entries.find(key);
  if (found == entries.end()) {
    // A key without an entry counts as collapsed, as in expanded(), so its first toggle opens it.
    entries.emplace(std::string(key), true);
  } else {
    found->second = !found->second;
  }
  changed = true;
}

bool TranscriptFoldState::expanded(std::string_view key) const {
  auto found = entries.find(key);
  return found != entries.end() && found->second;
}

void TimelineState::set_image_origin(std::optional<std::string> origin) {
  if (origin == image_origin_) return;
  image_origin_ = std::move(origin);
  // Read before the previews are replaced below; the native cache is marked stale only if there
  // were previews for its rows to lose.
  const bool had_previews = !image_previews_.entries.empty();
  image_previews_ = ImagePreviews();
  drop_render_cache();
  if (had_previews) native_cache_.mark_dirty_from(0);
}

void TimelineState::attach_image_previews(std::size_t item, const std::vector<std::filesystem::path>& paths) {
  const auto& entries = image_previews_.entries;
  // The first key is noted before attaching, since attaching may drop it. With previews on items 3
  // and 9, adding some to item 12 may cost item 3 its own, and then rows are stale from 3.
  const std::optional<std::size_t> first = entries.empty() ? std::nullopt : std::optional(entries.begin()->first);
  image_previews_.attach(item, paths);
  // Past the total the earliest items give their previews up: their rows
  // change too.
  std::size_t from = item;
  if (first && !entries.contains(*first)) from = std::min(from, *first);
  changed(from, false);
}

// Returns whether a redraw is needed. Only the render cache is dropped; the native cache is left
// as it is.
bool TimelineState::update_image_previews(std::uint16_t width) {
  if (!image_previews_.update(width)) return false;
  drop_render_cache();
  return true;
}

bool TimelineState::set_image_previews_visible(bool visible) {
  if (!image_previews_.set_visible(visible)) return false;
  drop_render_cache();
  return true;
}

NativeCacheState::NativeCacheState(NativeCacheState&& other) noexcept {
  // Only the source is locked, as no other thread can reach an object still being constructed. The
  // mutex is not moved; each object keeps its own.
  std::lock_guard lock(other.mutex_);
  state_ = other.state_;
  dirty_from_ = other.dirty_from_;
  item_offset_ = other.item_offset_;
  snapshot_ = std::move(other.snapshot_);
}

NativeCacheState& NativeCacheState::operator=(NativeCacheState&& other) noexcept {
  // The self-check is required, because locking one mutex twice is undefined. For two objects,
  // scoped_lock takes both without deadlock even when two threads assign in opposite directions.
  if (this != &other) {
    std::scoped_lock lock(mutex_, other.mutex_);
    state_ = other.state_;
    dirty_from_ = other.dirty_from_;
    item_offset_ = other.item_offset_;
    snapshot_ = std::move(other.snapshot_);
  }
  return *this;
}

// Records the lowest stale index: dirty from 7, a mark at 4 moves it to 4 and a later one at 9
// leaves it there. With no cache there is nothing to mark.
void NativeCacheState::mark_dirty_from(std::size_t index) {
  std::lock_guard lock(mutex_);
  if (state_ == State::None) return;
  if (state_ == State::Dirty) {
    dirty_from_ = std::min(dirty_from_, index);
  } else {
    state_ = State::Dirty;
    dirty_from_ = index;
  }
}
void NativeCacheState::shift_for_prepend(std::size_t count) {
  std::lock_guard lock(mutex_);
  if (state_ == State::None) return;
  // Items put in front move the known ones back, so the offset and a pending stale index move
  // together: with 5 new items, dirty from 7 becomes dirty from 12.
  item_offset_ += count;
  if (state_ == State::Dirty) dirty_from_ += count;
}
void NativeCacheState::set_clean() {
  std::lock_guard lock(mutex_);
  state_ = State::Clean;
}
void NativeCacheState::drop() {
  std::lock_guard lock(mutex_);
  state_ = State::None;
  item_offset_ = 0;
  snapshot_.reset();
}
NativeCacheState::State NativeCacheState::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}
std::optional<std::size_t> NativeCacheState::dirty_from() const {
  std::lock_guard lock(mutex_);
  // `dirty_from_` keeps its last value after set_clean() and drop(), so it means something only in
  // the Dirty state.
  if (state_ != State::Dirty) return std::nullopt;
  return dirty_from_;
}
std::size_t NativeCacheState::item_offset() const {
  std::lock_guard lock(mutex_);
  return item_offset_;
}

// --- Timeline state ---------------------------------------------------------

TimelineState::TimelineState() : TimelineState(true, false, 10.0F) {}

TimelineState::TimelineState(bool scroll_acceleration, bool message_folding, float scroll_speed,
                             const TuiClock& clock)
    : clock_(&clock), message_folding_(message_folding) {
  scroll_accel_.base_step = scroll_speed;
  scroll_accel_.step = scroll_speed;
  scroll_accel_.enabled = scroll_acceleration;
}

TimelineState::~TimelineState() = default;

TimelineState::TimelineState(TimelineState&&) noexcept = default;
TimelineState& TimelineState::operator=(TimelineState&&) noexcept = default;

void TimelineState::drop_render_cache() {
  render_cache_.reset();
  // The stale index only describes a kept cache, so it goes together with it.
  render_dirty_from_.reset();
}

void TimelineState::mark_render_dirty(std::size_t index) {
  // Without a cache the next frame lays out the whole timeline anyway. With one, the lowest index
  // wins, since rows from there on are redone.
  if (render_cache_ && index < items_.size()) {
    render_dirty_from_ = render_dirty_from_ ? std::min(*render_dirty_from_, index) : index;
  }
}

// The cache keeps the items before the new one; the frame works out which
// of them the new item changes (the tool run it joins, the blank line
// before it).
void TimelineState::appended() {
  // Callers add the item first, so the last index is that of the new item.
  if (!items_.empty()) mark_render_dirty(items_.size() - 1);
  if (!items_.empty()) native_cache_.mark_dirty_from(items_.size() - 1);
  // A user who has moved the focus or scrolled stays where they are; otherwise the view goes to
  // the tail.
  if (!focus_follows_) follow_tail_ = true;
}

// Marks both caches stale from `index`. `follow` is false for edits that should not pull the view
// to the tail, such as a new name for an older tool row.
void TimelineState::changed(std::size_t index, bool follow) {
  native_cache_.mark_dirty_from(index);
  mark_render_dirty(index);
  if (follow && !focus_follows_) follow_tail_ = true;
}

// For edits that can touch rows anywhere or shift the indexes, where one lowest index is not
// enough.
void TimelineState::full() {
  native_cache_.mark_dirty_from(0);
  drop_render_cache();
}

void TimelineState::invalidate_render_cache() { full(); }

void TimelineState::set_settings(bool message_folding) {
  // The setting also decides which messages is_focusable() accepts.
  message_folding_ = message_folding;
  drop_render_cache();
}

// The render cache stays: it is keyed by the focused item and rebuilt when
// that changes, and the scroll position is worked out at each frame. Dropping
// it here made every typed key lay out the whole timeline again.
void TimelineState::reset_view() {
  focused_.reset();
  focus_follows_ = false;
  follow_tail_ = true;
}

void TimelineState::append_item(TimelineItem item) {
  if (items_.size() == items_.capacity()) {
    // Grows by an eighth, at least 16, which keeps the spare room small: 800 items get room for
    // 100 more, 40 items for 16. Growing moves the items, so pointers into `items_` do not survive
    // an append.
    items_.reserve(items_.size() + std::max<std::size_t>(items_.size() / 8, 16));
  }
  items_.push_back(std::move(item));
}

void TimelineState::push_item(TimelineItem item) {
  append_item(std::move(item));
  appended();
}

void TimelineState::push_prompt(kelvo_base::SharedText text, UserOrigin origin) {
  // Set here directly because appended() leaves it alone while `focus_follows_` holds; a new
  // prompt is shown even to a user who had scrolled away.
  follow_tail_ = true;
  focused_.reset();
  append_item(User{std::move(origin), std::move(text), {}});
  appended();
}

void TimelineState::restore_user(std::string text, const std::vector<std::string>& images,
                                 std::shared_ptr<const std::string> turn_id, StoredImages* stored) {
  std::vector<std::filesystem::path> paths;
  if (stored != nullptr) {
    for (const auto& image : images) {
      // An image that cannot be materialized is left out and the text is restored without it.
      // Without a store no image is tried.
      if (auto path = stored->materialize(image)) paths.push_back(std::move(*path));
    }
  }
  follow_tail_ = true;
  focused_.reset();
  append_item(User{UserOrigin::restored(std::move(turn_id)), std::move(text), {}});
  appended();
  if (!paths.empty()) {
    const std::size_t index = items_.size() - 1;
    items_.back().get<User>()->image_paths = paths;
    image_previews_.attach(index, paths);
    // Attaching can take previews from earlier items, so marking only the new item would not do.
    full();
  }
}

// Puts back a finished message with its reveal complete, so that restored history is not animated.
void TimelineState::restore_assistant(std::string text, std::optional<std::string> phase,
                                      std::optional<MessageCompletion> completion) {
  AssistantMessage message;
  message.animator->text = text;
  // Has to come before the move of `text` on the next line.
  message.animator->total_chars = message.animator->revealed_chars = char_count(text);
  message.text = std::move(text);
  message.phase = std::move(phase);
  message.source_id = next_source_id();
  // mark_completed() tests the phase and the text, so both must be set by now.
  if (completion) message.mark_completed(std::move(*completion));
  append_item(std::move(message));
  appended();
}

// Brings `animating_` in line with the last item's animator and marks its rows stale. The index is
// cleared only if it names this item.
void TimelineState::refresh_last_message() {
  if (items_.empty()) return;
  const std::size_t i = items_.size() - 1;
  const StreamAnimator* animator = nullptr;
  if (const auto* a = items_[i].get<AssistantMessage>()) animator = &*a->animator;
  if (const auto* r = items_[i].get<Reasoning>()) animator = &*r->animator;
  if (animator != nullptr) {
    if (animator->animating()) {
      animating_ = i;
    } else if (animating_ == i) {
      animating_.reset();
    }
  }
  changed(i, false);
}

namespace {

// A delta that finds the reveal caught up shows its first character in the
// frame drawn on its arrival; the pace takes over from there. Waiting for
// the next animation step would hold it back by up to a whole step.
// One character revealed as a tick reveals it (with the tail's pulse).
void reveal_on_arrival(StreamAnimator& animator, Instant now) {
  // The caller has to make sure that a hidden character exists, or the revealed count would pass
  // the total.
  ++animator.revealed_chars;
  if (!animator.hold_until || now >= *animator.hold_until) {
    animator.tail_frames = StreamAnimator::kTailFrames;
    animator.hold_until = now + std::chrono::seconds(10);
  }
}

void start_animator(StreamAnimator& animator, std::string_view delta, Instant now) {
  animator.text.assign(delta);
  animator.known_chars = animator.known_bytes = 0;
  animator.total_chars = char_count(delta);
  animator.revealed_chars = 0;
  animator.tail_frames = 0;
  // An empty first delta has no character to show, so clock and pulse stay unset until real text
  // comes.
  if (!delta.empty()) {
    animator.clock = now;
    animator.last_delta = now;
    reveal_on_arrival(animator, now);
  }
}

void extend_animator(StreamAnimator& animator, std::string_view delta, Instant now) {
  // Must be read before the delta is counted, since afterwards a complete reveal looks unfinished.
  const bool caught_up = animator.revealed_chars >= animator.total_chars;
  animator.text.append(delta);
  animator.total_chars += char_count(delta);
  // The second test matters when a delta holds only the remaining bytes of a split character: it
  // adds no character, so there is none to reveal.
  if (caught_up && animator.revealed_chars < animator.total_chars) reveal_on_arrival(animator, now);
  animator.last_delta = now;
  animator.clock = now;
}

}  // namespace

// Shared by messages and reasoning: `continues` says whether the last item takes the delta, `make`
// builds the item when it does not. `Item` needs a `text` and an `animator`.
template <class Item, class Continues, class Make>
void TimelineState::push_streaming_delta(std::string_view delta, Continues continues, Make make) {
  const Instant now = clock_->now();
  Item* last = items_.empty() ? nullptr : items_.back().get<Item>();
  if (last != nullptr && continues(*last)) {
    if (!delta.empty()) {
      // An item whose reveal was given up shows whole: it goes on from there.
      if (last->animator->total_chars == 0 && !last->text.empty()) last->animator->sync_to_text(last->text);
      // The sync above has to come before this append; after it, the animator would already hold
      // the delta and extend_animator would add it a second time.
      last->text.append(delta);
      extend_animator(*last->animator, delta, now);
    }
    refresh_last_message();
    if (!focus_follows_) follow_tail_ = true;
    return;
  }
  // `animating_` can name only one item, so the previous reveal is completed before another item
  // starts; otherwise it would stop halfway.
  flush_streaming_animation();
  Item item = make();
  item.text.assign(delta);
  start_animator(*item.animator, delta, now);
  append_item(std::move(item));
  appended();
  // This is the call that enters the new item in `animating_`; without it no tick would reveal the
  // rest.
  refresh_last_message();
}

// A delta continues the last message only in the same phase and while it is neither completed nor
// ended; otherwise it opens a new one with its own source id.
void TimelineState::push_assistant_delta_streaming(std::string_view delta, const std::optional<std::string>& phase) {
  push_streaming_delta<AssistantMessage>(
      delta, [&](const AssistantMessage& last) { return last.phase == phase && !last.completion && !last.ended; },
      [&] {
        AssistantMessage message;
        message.phase = phase;
        message.source_id = next_source_id();
        return message;
      });
}

void TimelineState::push_reasoning_delta_streaming(std::string_view delta) {
  push_streaming_delta<Reasoning>(delta, [](const Reasoning&) { return true; }, [] {
    Reasoning reasoning;
    reasoning.source_id = next_source_id();
    return reasoning;
  });
}

// Adds reasoning that is shown at once, without a paced reveal, also when the item was streamed up
// to now.
void TimelineState::push_reasoning_delta(std::string_view text) {
  Reasoning* last = items_.empty() ? nullptr : items_.back().get<Reasoning>();
  if (last != nullptr) {
    StreamAnimator& animator = *last->animator;
    // A reveal that showed the text whole shows it whole with the delta: it
    // is appended, not the whole text copied and counted again.
    const bool whole = !animator.animating() && animator.text == last->text;
    last->text.append(text);
    if (whole) {
      animator.text.append(text);
      // Both counts move together, so nothing is left hidden: 40 characters and a delta of 5 give
      // 45 for each.
      animator.total_chars = animator.revealed_chars = animator.total_chars + char_count(text);
      animator.carry = 0.0F;
      animator.clock.reset();
      animator.last_delta.reset();
      animator.hold_until.reset();
    } else {
      // A half-shown or given-up reveal takes over the item's full text and shows it.
      animator.sync_to_text(last->text);
    }
    // The reveal is complete now, so this also clears `animating_` if it named this item.
    refresh_last_message();
    if (!focus_follows_) follow_tail_ = true;
    return;
  }
  flush_streaming_animation();
  Reasoning reasoning;
  reasoning.source_id = next_source_id();
  reasoning.text.assign(text);
  reasoning.animator->text.assign(text);
  reasoning.animator->total_chars = reasoning.animator->revealed_chars = char_count(text);
  append_item(std::move(reasoning));
  appended();
  if (!focus_follows_) follow_tail_ = true;
}

namespace {

// The reveal state of a streamed message or reasoning item; null for others.
StreamAnimator* animator_of(TimelineItem& item) {
  if (auto* a = item.get<AssistantMessage>()) return &*a->animator;
  if (auto* r = item.get<Reasoning>()) return &*r->animator;
  return nullptr;
}

}  // namespace

bool TimelineState::tick_streaming_animation(Instant now, std::uint16_t width) {
  // The index is taken out first and put back only while the item still animates, so a finished
  // reveal or an index without an item is forgotten.
  const std::optional<std::size_t> taken = std::exchange(animating_, std::nullopt);
  if (!taken || *taken >= items_.size()) return false;
  const std::size_t i = *taken;
  StreamAnimator* animator = animator_of(items_[i]);
  if (animator == nullptr) return false;
  const bool moved = animator->tick(now, width);
  // Comes before the return below: a tick that earned no whole character changes no row, but the
  // reveal has to go on.
  if (animator->animating()) animating_ = i;
  if (!moved) return false;
  changed(i);
  return true;
}

// Ends the running reveal by showing its text whole. Returns true only if something was still
// hidden or pulsing, and does not move the view to the tail.
bool TimelineState::flush_streaming_animation() {
  const std::optional<std::size_t> taken = std::exchange(animating_, std::nullopt);
  if (!taken || *taken >= items_.size()) return false;
  const std::size_t i = *taken;
  StreamAnimator* animator = animator_of(items_[i]);
  if (animator == nullptr) return false;
  const bool had = animator->animating();
  animator->revealed_chars = animator->total_chars;
  animator->tail_frames = 0;
  animator->carry = 0.0F;
  animator->clock.reset();
  animator->hold_until.reset();
  if (!had) return false;
  native_cache_.mark_dirty_from(i);
  mark_render_dirty(i);
  return true;
}

void TimelineState::push_turn_completed(TurnSummary summary) {
  flush_streaming_animation();
  // Looks back for the turn's last message. A user item, an error or an earlier summary ends the
  // search, so a message before an error is not marked as completed.
  for (std::size_t i = items_.size(); i-- > 0;) {
    const auto kind = items_[i].kind();
    if (kind == TimelineItem::Kind::TurnSummary || kind == TimelineItem::Kind::Error ||
        kind == TimelineItem::Kind::User) {
      break;
    }
    if (auto* message = items_[i].get<AssistantMessage>()) {
      // The reported duration is preferred; the measured one stands in when there is none.
      message->mark_completed(MessageCompletion{nullptr, summary.reported_elapsed.value_or(summary.elapsed)});
      changed(i, false);
      // Only the nearest message is tried, even if mark_completed() refuses it for its phase.
      break;
    }
  }
  // The turn's streamed texts are whole and nothing streams into them again
  // (the summary follows them): the room their appends left goes, and so
  // does the reveal of a text shown whole, which draws the item's own text.
  for (std::size_t i = items_.size(); i-- > 0;) {
    const auto kind = items_[i].kind();
    if (kind == TimelineItem::Kind::TurnSummary || kind == TimelineItem::Kind::User) break;
    const auto settle = [](std::string& text, kelvo_base::Boxed<StreamAnimator>& animator) {
      text.shrink_to_fit();
      if (std::as_const(animator)->animating()) {
        animator->text.shrink_to_fit();
      } else {
        // An empty animator beside a non-empty text means that the text is shown whole;
        // push_streaming_delta recognises this state by its count of 0.
        animator = kelvo_base::Boxed<StreamAnimator>();
      }
    };
    if (auto* message = items_[i].get<AssistantMessage>()) {
      settle(message->text, message->animator);
    } else if (auto* reasoning = items_[i].get<Reasoning>()) {
      settle(reasoning->text, reasoning->animator);
    }
  }
  append_item(summary);
  appended();
}

bool TimelineState::is_focusable(std::size_t index) const {
  if (index >= items_.size()) return false;
  switch (items_[index].kind()) {
    case TimelineItem::Kind::Error:
    case TimelineItem::Kind::ShellCommand:
    case TimelineItem::Kind::Tool:
    case TimelineItem::Kind::SubagentTrace:
    case TimelineItem::Kind::PlanReview:
      return true;
    case TimelineItem::Kind::TurnSummary:
      return false;
    default:
      // Other kinds, messages among them, can take the focus only when folding is on and there is
      // something to fold.
      return message_folding_ && item_is_foldable_message(items_[index]);
  }
}

void TimelineState::focus_latest() {
  focus_follows_ = true;
  focused_.reset();
  for (std::size_t i = items_.size(); i-- > 0;) {
    if (is_focusable(i)) {
      focused_ = i;
      break;
    }
  }
  // The tail is followed when nothing can be focused or the focus is on the last item: of 10
  // items, index 9 follows and index 6 does not.
  follow_tail_ = !focused_ || *focused_ + 1 == items_.size();
  drop_render_cache();
}

void TimelineState::focus_item(std::optional<std::size_t> index) {
  focus_follows_ = true;
  // `kMaxIndex` is let through although no item has it; any other index past the end clears the
  // focus.
  focused_ = index && (*index < items_.size() || *index == kMaxIndex) ? index : std::nullopt;
  follow_tail_ = false;
}

void TimelineState::scroll_rows(std::ptrdiff_t rows) {
  focus_follows_ = true;
  focused_.reset();
  follow_tail_ = false;
  if (rows < 0) {
    const auto up = static_cast<std::size_t>(-rows);
    // The subtraction is unsigned, so it is guarded: 10 rows up from row 4 stops at 0 instead of
    // wrapping round.
    scroll_top_ = scroll_top_ > up ? scroll_top_ - up : 0;
  } else {
    scroll_top_ += static_cast<std::size_t>(rows);
  }
}

// --- Tool calls -------------------------------------------------------------

std::optional<std::size_t> TimelineState::tool_item(std::string_view call_id) const {
  auto found = tool_index_.find(std::string(call_id));
  if (found == tool_index_.end()) return std::nullopt;
  return found->second;
}

// Gives a call whose request has not been seen a row under a placeholder name; a later
// record_tool_requested finds that row and puts in the real name.
std::size_t TimelineState::ensure_tool(std::string_view call_id) {
  if (auto index = tool_item(call_id)) return *index;
  record_tool_requested(call_id, placeholder_name(call_id), "");
  return *tool_item(call_id);
}

// Adds a row for a new call or completes the one already there. A blank name, blank arguments or a
// missing effect leave the known values alone, so a sparse event erases nothing.
void TimelineState::record_tool_requested(std::string_view call_id, std::string_view name, std::string arguments,
                                          std::optional<kelvo_api::tools::ToolEffect> effect) {
  flush_streaming_animation();
  if (auto index = tool_item(call_id)) {
    if (auto* tool = items_[*index].get<ToolTimelineTool>()) {
      if (!ascii_blank(name)) {
        tool->name.assign(name);
        ++tool->revision;  // what is derived depends on the tool too
      }
      if (effect && tool->effect != effect) {
        tool->effect = effect;
        ++tool->revision;
      }
      if (!ascii_blank(arguments)) tool->set_arguments(std::move(arguments));
      changed(*index, false);
    }
    return;
  }
  // A new shell call folds up the shell calls still open, so only rows without an open entry are
  // left untouched.
  if (tool_timeline::is_shell_like_tool(name, effect)) {
    bool collapsed = false;
    for (const auto& item : items_) {
      const auto* tool = item.get<ToolTimelineTool>();
      if (tool == nullptr || !tool_timeline::is_shell_like_tool(tool->name, tool->effect)) continue;
      auto entry = fold_state_.entries.find(tool->call_id);
      if (entry != fold_state_.entries.end() && entry->second) {
        entry->second = false;
        fold_state_.changed = true;
        collapsed = true;
      }
    }
    // The folded rows may be anywhere above, so both caches start afresh.
    if (collapsed) full();
  }
  ToolTimelineTool tool;
  tool.call_id.assign(call_id);
  tool.name.assign(name);
  tool.effect = effect;
  tool.arguments = std::move(arguments);
  tool.started_at = wall_now();
  append_item(std::move(tool));
  appended();
  // Runs after the append, when the last index is the new row's.
  tool_index_.emplace(std::string(call_id), items_.size() - 1);
}

void TimelineState::record_tool_delta(std::string_view call_id, std::string_view delta) {
  const std::size_t index = ensure_tool(call_id);
  if (auto* tool = items_[index].get<ToolTimelineTool>()) {
    tool->append_arguments(delta);
    changed(index);
  }
}

void TimelineState::record_tool_output_delta(std::string_view call_id, std::string_view chunk) {
  if (chunk.empty()) return;
  auto index = tool_item(call_id);
  // Unlike argument deltas, output for an unknown call is dropped and creates no row.
  if (!index) return;
  if (auto* tool = items_[*index].get<ToolTimelineTool>()) {
    tool->append_output(chunk);
    changed(*index);
  }
}

void TimelineState::record_tool_completed(std::string_view call_id, bool is_error, std::optional<std::string> output) {
  const std::size_t index = ensure_tool(call_id);
  auto* tool = items_[index].get<ToolTimelineTool>();
  if (tool == nullptr) return;
  tool->status = is_error ? ToolStatus::Failed : ToolStatus::Succeeded;
  // Only the approval note is outdated by a result; other notes, such as a declined call's, stay.
  if (tool->note == ToolNote::AwaitingApproval) tool->note = ToolNote::None;
  if (!tool->completed_at) tool->completed_at = wall_now();
  // The final output replaces what was streamed; a missing or blank one leaves the tool without
  // output.
  tool->set_output(output && !ascii_blank(*output) ? std::move(output) : std::nullopt);
  if (!is_error && image_origin_) {
    const std::optional<media::ImageOrigin> origin = media::ImageOrigin::from_cwd(*image_origin_);
    // Comes after set_output(), because the paths are looked for in the output as well.
    attach_image_previews(index, media::tool_image_paths(origin, tool->name, tool->arguments, tool->output));
  }
  changed(index);
}

void TimelineState::record_tool_session_update(std::string_view call_id, bool is_error,
                                               std::optional<std::string> output, bool running) {
  auto index = tool_item(call_id);
  if (!index) return;
  auto* tool = items_[*index].get<ToolTimelineTool>();
  if (tool == nullptr) return;
  // An error outranks `running`: a call reported as both is Failed and keeps or gets a completion
  // time.
  tool->status = is_error ? ToolStatus::Failed : running ? ToolStatus::Running : ToolStatus::Succeeded;
  if (running && !is_error) {
    // A session that runs on after an earlier result is open again, so its completion time goes.
    tool->completed_at.reset();
  } else if (!tool->completed_at) {
    tool->completed_at = wall_now();
  }
  if (output && !ascii_blank(*output)) tool_timeline::append_tool_output(tool->output, *output);
  changed(*index);
}

bool TimelineState::remove_tool(std::string_view call_id) {
  auto found = tool_index_.find(std::string(call_id));
  if (found == tool_index_.end()) return false;
  const std::size_t removed = found->second;
  tool_index_.erase(found);
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(removed));
  if (animating_ && *animating_ > removed) --*animating_;
  image_previews_.remove_item(removed);
  // Message fold keys contain the item's position, so those behind the removed row move down by
  // one: "message-7" becomes "message-6".
  folds::move_message_keys(fold_state_, removed + 1, -1);
  full();
  for (auto* index : {&tool_index_, &trace_index_, &plan_review_index_}) {
    // The three maps hold positions in `items_`; after removing item 4, an entry for 7 must point
    // to 6, or later events would reach the wrong row.
    for (auto& [key, value] : *index) {
      if (value > removed) --value;
    }
  }
  if (focused_ && *focused_ == removed) {
    focused_.reset();
  } else if (focused_ && *focused_ > removed) {
    --*focused_;
  }
  // These rows were recorded for the old positions and would lead clicks to the wrong items.
  visible_hit_rows_.clear();
  if (!focus_follows_) follow_tail_ = true;
  return true;
}

const ToolTimelineTool* TimelineState::tool(std::string_view call_id) const {
  auto index = tool_item(call_id);
  return index ? items_[*index].get<ToolTimelineTool>() : nullptr;
}

void TimelineState::record_tool_awaiting_approval(std::string_view call_id, std::string_view name) {
  if (!tool_item(call_id)) record_tool_requested(call_id, name, "");
  const std::size_t index = *tool_item(call_id);
  // The note is set only while the call runs, so a late approval request does not alter a finished
  // one.
  if (auto* tool = items_[index].get<ToolTimelineTool>(); tool != nullptr && tool->status == ToolStatus::Running) {
    tool->note = ToolNote::AwaitingApproval;
    changed(index);
  }
}

void TimelineState::record_tool_approved(std::string_view call_id) {
  auto index = tool_item(call_id);
  if (!index) return;
  if (auto* tool = items_[*index].get<ToolTimelineTool>(); tool != nullptr && tool->note == ToolNote::AwaitingApproval) {
    tool->note = ToolNote::None;
    changed(*index);
  }
}

void TimelineState::record_tool_declined(std::string_view call_id) {
  // For an unknown call this creates the row, already failed; the note is set below, since
  // completion does not set it.
  if (!tool_item(call_id)) record_tool_completed(call_id, true, std::nullopt);
  const std::size_t index = *tool_item(call_id);
  if (auto* tool = items_[index].get<ToolTimelineTool>()) {
    tool->status = ToolStatus::Failed;
    if (!tool->completed_at) tool->completed_at = wall_now();
    tool->note = ToolNote::Declined;
    changed(index);
  }
}

void TimelineState::interrupt_running_tools(const std::function<bool(std::string_view)>& keep) {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    auto* tool = items_[i].get<ToolTimelineTool>();
    // Calls that `keep` accepts go on running; an empty `keep` spares none.
    if (tool == nullptr || tool->status != ToolStatus::Running || (keep && keep(tool->call_id))) continue;
    tool->status = ToolStatus::Failed;
    tool->note = ToolNote::Interrupted;
    if (!tool->completed_at) tool->completed_at = wall_now();
    changed(i);
  }
}

void TimelineState::end_assistant_message() {
  response_open_ = false;
  if (items_.empty()) return;
  // The flag makes the next assistant delta open a new message instead of growing this one.
  if (auto* message = items_.back().get<AssistantMessage>()) message->ended = true;
}

// A second start for the same turn while its response is still open means a new attempt: what the
// first one streamed last is removed before the new text arrives. end_assistant_message() closes
// the response and so prevents this.
void TimelineState::begin_response(std::string_view turn_id) {
  if (response_open_ && response_turn_ == turn_id) {
    // Only what the given-up response streamed last, from the end: a row
    // it is followed by (a tool call, a note) stays, and so does its text.
    bool dropped = false;
    // Items from before this response lie below `response_start_` and are never removed.
    while (items_.size() > response_start_) {
      const TimelineItem& last = items_.back();
      const auto* message = last.get<AssistantMessage>();
      const bool streamed = last.get<Reasoning>() != nullptr ||
                            (message != nullptr && !message->completion && !message->ended);
      if (!streamed) break;
      const std::size_t removed = items_.size() - 1;
      // Both indexes would otherwise name an item that no longer exists. The tool maps need no
      // correction, as only messages and reasoning are removed, from the end.
      if (animating_ == removed) animating_.reset();
      if (focused_ == removed) focused_.reset();
      image_previews_.remove_item(removed);
      items_.pop_back();
      dropped = true;
    }
    if (dropped) {
      full();
      visible_hit_rows_.clear();
      refresh_last_message();
      if (!focus_follows_) follow_tail_ = true;
    }
  }
  response_turn_ = std::string(turn_id);
  // Taken after the removal, so that it marks where the new attempt begins.
  response_start_ = items_.size();
  response_open_ = true;
}

void TimelineState::record_hunk(const kelvo_api::plan_review::HunkRecord& /*hunk*/) {
  // Hunks are kept by the review views, not drawn in the timeline.
}

// --- Folds ------------------------------------------------------------------

std::optional<std::string> TimelineState::fold_key_for_index(std::size_t index) const {
  // Gives the key under which an item's fold state is kept: tools, traces and plan reviews have
  // ids of their own, while other foldable items use their position, which remove_tool() has to
  // correct.
  if (index >= items_.size()) return std::nullopt;
  const auto& item = items_[index];
  switch (item.kind()) {
    case TimelineItem::Kind::Tool:
      return item.get<ToolTimelineTool>()->call_id;
    case TimelineItem::Kind::SubagentTrace:
      return item.get<SubagentTraceRow>()->trace_id;
    case TimelineItem::Kind::PlanReview:
      return item.get<kelvo_api::plan_review::PlanReview>()->id;
    // These kinds have no fold, so toggle_expansion() does nothing for them.
    case TimelineItem::Kind::Reasoning:
    case TimelineItem::Kind::TurnSummary:
      return std::nullopt;
    default:
      return "message-" + std::to_string(index);
  }
}

void TimelineState::toggle_expansion(std::size_t index) {
  auto key = fold_key_for_index(index);
  if (!key) return;
  fold_state_.toggle(*key);
  drop_render_cache();
}

namespace messages {

// Drops a leading bold heading line: "**Plan**" followed by a blank line and "Read it" gives "Read
// it". Text without such a heading comes back unchanged.
std::string_view reasoning_visible_body(std::string_view text) {
  // Looks only at the lines up to the body: streamed reasoning asks this of
  // its whole text at every frame.
  const auto line_end = [&](std::size_t start) {
    const std::size_t feed = text.find('\n', start);
    return feed == std::string_view::npos ? text.size() : feed;
  };
  // The first line at or after `start` that is not blank, from its start;
  // empty when there is none.
  const auto from_first_filled = [&](std::size_t start) -> std::optional<std::size_t> {
    for (;;) {
      const std::size_t end = line_end(start);
      if (!ascii_blank(text.substr(start, end - start))) return start;
      // A blank line that ends with the text has no line after it, so the search stops here.
      if (end == text.size()) return std::nullopt;
      start = end + 1;
    }
  };
  const std::optional<std::size_t> first = from_first_filled(0);
  if (!first) return {};
  const std::size_t first_end = line_end(*first);
  const std::string_view head = kelvo_base::trim(text.substr(*first, first_end - *first));
  // Four characters are the least for two separate pairs of stars: "***" would let them overlap.
  // "****" is long enough but has nothing between them, so it is no heading.
  const bool heading = char_count(head) >= 4 && head.starts_with("**") && head.ends_with("**") &&
                       !ascii_blank(head.substr(2, head.size() - 4));
  if (!heading) return text;
  // While only the heading has streamed in there is no body yet. This also keeps the search below
  // from starting past the end of the text.
  if (first_end == text.size()) return {};
  const std::optional<std::size_t> body = from_first_filled(first_end + 1);
  return body ? text.substr(*body) : std::string_view();
}

}  // namespace messages

}  // namespace kelvo_tui::app::timeline
