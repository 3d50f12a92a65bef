// The turn fold of project_turns_from_events (thread_projection.hpp) kept
// open, for readers that keep a thread's turns in memory and add the
// envelopes appended since, rather than folding the whole log again.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/events/envelope.hpp"
#include "kelvo_api/thread_projection.hpp"
#include "kelvo_base/boxed_optional.hpp"
#include "kelvo_base/shared_json.hpp"
#include "kelvo_base/shared_text.hpp"

namespace kelvo_api::thread::projection {

// The turn id in the payload of a turn event (the envelopes that
// project_turns_from_events reads); null for any other event.
const std::string* turn_event_id(const events::EventEnvelope& envelope) noexcept;

// What a turn fold reads of one event: which of the five turn events it is,
// its payload's turn id and time stamp, and by kind the transcript item, the
// token usage and the finish reason. A reader that takes a stored line
// straight into a step folds it without building the line's envelope.
struct TurnStep {
  enum class Kind : std::uint8_t { Other, Started, ItemAppended, Completed, Failed, Interrupted };
  Kind kind = Kind::Other;  // Other: no turn event, which a fold passes over
  // The turn id where it lies in the text being read (good while that text
  // is), else held here.
  std::string_view turn_view;
  std::optional<std::string> turn_held;
  kelvo_base::DateTime timestamp;
  std::optional<transcript::TranscriptItem> item;     // ItemAppended
  std::optional<inference_events::TokenUsage> usage;  // Completed, Failed, Interrupted
  std::optional<std::string> finish_reason;           // Completed
  // For provider metadata kept as its stored text: that text's size and
  // its top-level key count (else 0), which tell a fold whether to spool it.
  std::size_t kept_text_bytes = 0;
  std::size_t kept_text_keys = 0;

 private:
  std::array<char, 47> turn_near_{};
  std::uint8_t turn_near_size_ = 0;

 public:

  std::string_view turn_id() const noexcept {
    if (turn_held) return *turn_held;
    if (turn_near_size_ != 0) return {turn_near_.data(), turn_near_size_};
    return turn_view;
  }
  // Copies the turn id out of the text, which may go before the step does.
  void hold() {
    if (!turn_held) turn_held.emplace(turn_id());
    turn_view = {};
    turn_near_size_ = 0;
  }
  // Copies a short turn id viewed in the text into the step itself: a
  // step parsed on one thread and folded on another is then read from the
  // step's own bytes, beside its other fields, not from the line's.
  void hold_near() noexcept {
    if (turn_held || turn_view.empty() || turn_view.size() > turn_near_.size()) return;
    std::memcpy(turn_near_.data(), turn_view.data(), turn_view.size());
    turn_near_size_ = static_cast<std::uint8_t>(turn_view.size());
    turn_view = {};
  }
  friend bool operator==(const TurnStep& a, const TurnStep& b) {
    return a.kind == b.kind && a.turn_id() == b.turn_id() && a.timestamp == b.timestamp && a.item == b.item &&
           a.usage == b.usage && a.finish_reason == b.finish_reason;
  }
};

// The step of an envelope: what a fold reads of it, moved out of it (its
// turn id held).
TurnStep turn_step(events::EventEnvelope&& envelope);

// Turns are found by id in constant time; the answers are those of
// project_turns_from_events over the envelopes added, in order.
class TurnProjection {
 public:
  explicit TurnProjection(std::string thread_id) : thread_id_(std::move(thread_id)) {}
  void add(const events::EventEnvelope& envelope);
  // As add, its transcript item moved rather than copied.
  void add(events::EventEnvelope&& envelope);
  // As add of the envelope the step was read from.
  void add(TurnStep&& step);
  const std::vector<TurnRecord>& turns() const noexcept { return turns_; }
  // Provider metadata folded from now on from steps that keep it as its
  // stored text, long and of few keys (a streamed answer's record, not a
  // profile of many short fields) and not the value before it again, is
  // kept in `spool` instead: its compact bytes there (in the spool's file
  // once that is long), its keys in memory. A long thread's streamed
  // answers are read again only by the few readers that ask for a whole
  // record. Null: kept as read.
  static constexpr std::size_t kSpooledFrom = 512;
  static constexpr std::size_t kSpooledBytesPerKey = 128;
  void spool_metadata(std::shared_ptr<kelvo_base::WrittenSpool> spool) noexcept { spool_ = std::move(spool); }
  std::vector<TurnRecord> take() && { return std::move(turns_); }

 private:
  TurnRecord& ensure(std::string_view turn_id, const kelvo_base::DateTime& timestamp);
  // Failures and interruptions end the turn but say nothing about how the
  // model finished, so they leave the finish reason alone (`finish` null);
  // a completion's is moved in.
  void end_turn(std::string_view turn_id, const kelvo_base::DateTime& timestamp,
                std::optional<inference_events::TokenUsage> usage, std::optional<std::string>* finish);
  // How many items the turn before `turn` (one of turns_) holds.
  std::size_t items_before(const TurnRecord& turn) const noexcept;
  void add_item(TurnRecord& turn, const transcript::TranscriptItem& item);
  void add_item(TurnRecord& turn, transcript::TranscriptItem&& item);
  // `value`, in the spool where it is one to keep there.
  kelvo_base::SharedJson spooled(const kelvo_base::SharedJson& value) const;
  // What the step being folded says of its kept text (TurnStep).
  std::size_t step_text_bytes_ = 0;
  std::size_t step_text_keys_ = 0;

  // The position of the turn with this id, else npos; `hash` its id's hash.
  std::size_t find_turn(std::string_view turn_id, std::size_t hash) const noexcept;
  void index_turn(std::size_t position, std::size_t hash);

  kelvo_base::SharedText thread_id_;  // each turn shares it
  std::vector<TurnRecord> turns_;
  // Provider metadata folded lately: the same value in a later turn (the
  // model profile every answer records) shares its tree. A value kept as
  // text is matched by its text, its tree not built for that. A tool round
  // records a profile of its own between the answers' streams, so the last
  // value alone missed most repeats: the long values (streamed answers, each
  // its own) keep one slot, so that they do not push out the short ones
  // that recur, which keep the others, the least lately used given up.
  struct RecentMetadata {
    kelvo_base::SharedJson read;  // as read: compared as read, a text against a text
    kelvo_base::SharedJson kept;  // what it was kept as
    std::uint64_t used = 0;       // 0: an empty slot
  };
  static constexpr std::size_t kRecentShort = 4;
  // The slots of the values as long as the step being folded.
  std::span<RecentMetadata> recent_of_its_length() noexcept;
  // The kept value of a recent one the same as `value`, else null.
  const kelvo_base::SharedJson* recent_kept(const kelvo_base::SharedJson& value);
  void remember(kelvo_base::SharedJson read, kelvo_base::SharedJson kept);
  std::array<RecentMetadata, 1 + kRecentShort> recent_;  // [0]: the long values' slot
  std::uint64_t recent_uses_ = 0;
  std::size_t last_ = 1;  // the slot of the value last folded (kept or shared)
  // An answer's phase is one of a few words, boxed: an answer shares the box
  // of an earlier one of the same phase, not one of its own per turn.
  void share_phase(transcript::TranscriptItem& item);
  std::array<kelvo_base::BoxedOptional<std::string>, 4> phases_;
  std::size_t next_phase_ = 0;  // the slot a new phase takes once all are taken
  std::shared_ptr<kelvo_base::WrittenSpool> spool_;
  // Turn id -> position, by open addressing: a slot holds a position of
  // turns_ plus one (0: empty), and the id is read from the turn itself. A
  // long thread keeps no second copy of each id nor a node per turn.
  std::vector<std::uint32_t> index_;
};

}  // namespace kelvo_api::thread::projection
