// Workspace event payloads about how a turn ends, what enters its transcript
// and which files it changes or is about to change.
//
// Shared by every workspace event payload: one JSON object (never an array)
// with the keys in field order; "timestamp" comes last and is when the event
// was built. The records here use snake_case keys. Readers take keys in any
// order, ignore unknown keys and refuse a key given twice; no key has a
// default, so every key that is not optional is required.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_api/inference_events.hpp"
#include "kelvo_api/transcript.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/shared_text.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::events::workspace_events {

// The error kinds the runtime gives a TurnFailed when the turn was stopped
// rather than failing on its own.
inline constexpr std::string_view kDeadlineTimeoutErrorKind = "deadline_timeout";
inline constexpr std::string_view kReliabilityLimitErrorKind = "reliability_limit";

// The change types of a FileChangePreviewReady: "create" when the file does
// not exist yet (and there is no before text), "modify" otherwise.
inline constexpr std::string_view kChangeTypeCreate = "create";
inline constexpr std::string_view kChangeTypeModify = "modify";

// "turn.completed": a turn ended normally.
struct TurnCompleted {
  std::string thread_id;
  std::string turn_id;
  std::optional<inference_events::TokenUsage> usage;
  std::optional<std::string> finish_reason;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const TurnCompleted&, const TurnCompleted&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TurnCompleted>) {
  using kelvo_base::field;
  using E = TurnCompleted;
  return kelvo_base::record<E>("TurnCompleted", field("thread_id", &E::thread_id), field("turn_id", &E::turn_id),
                               field("usage", &E::usage).skip_if_absent(),
                               field("finish_reason", &E::finish_reason).skip_if_absent(),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

// "turn.failed": a turn ended with an error.
struct TurnFailed {
  std::string thread_id;
  std::string turn_id;
  std::string error;
  std::optional<std::string> error_kind;  // a short class of the failure, e.g. kDeadlineTimeoutErrorKind
  std::optional<inference_events::TokenUsage> usage;  // up to the failure
  kelvo_base::DateTime timestamp;
  friend bool operator==(const TurnFailed&, const TurnFailed&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TurnFailed>) {
  using kelvo_base::field;
  using E = TurnFailed;
  return kelvo_base::record<E>("TurnFailed", field("thread_id", &E::thread_id), field("turn_id", &E::turn_id),
                               field("error", &E::error), field("error_kind", &E::error_kind).skip_if_absent(),
                               field("usage", &E::usage).skip_if_absent(), field("timestamp", &E::timestamp))
      .objects_only();
}

// "turn.partial_result": what a turn achieved before it was cut short.
struct TurnPartialResult {
  std::string thread_id;
  std::string turn_id;
  std::string summary;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const TurnPartialResult&, const TurnPartialResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TurnPartialResult>) {
  using kelvo_base::field;
  using E = TurnPartialResult;
  return kelvo_base::record<E>("TurnPartialResult", field("thread_id", &E::thread_id),
                               field("turn_id", &E::turn_id), field("summary", &E::summary),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

// "turn.deadline_exceeded": a turn ran past its deadline.
struct TurnDeadlineExceeded {
  std::string thread_id;
  std::string turn_id;
  kelvo_base::DateTime deadline;  // the deadline that passed
  std::string partial_result;     // what the turn had produced so far
  kelvo_base::DateTime timestamp;
  friend bool operator==(const TurnDeadlineExceeded&, const TurnDeadlineExceeded&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TurnDeadlineExceeded>) {
  using kelvo_base::field;
  using E = TurnDeadlineExceeded;
  return kelvo_base::record<E>("TurnDeadlineExceeded", field("thread_id", &E::thread_id),
                               field("turn_id", &E::turn_id), field("deadline", &E::deadline),
                               field("partial_result", &E::partial_result), field("timestamp", &E::timestamp))
      .objects_only();
}

// "turn.interrupted"
struct TurnInterrupted {
  std::string thread_id;
  std::string turn_id;
  std::optional<inference_events::TokenUsage> usage;  // up to the interruption
  kelvo_base::DateTime timestamp;
  friend bool operator==(const TurnInterrupted&, const TurnInterrupted&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TurnInterrupted>) {
  using kelvo_base::field;
  using E = TurnInterrupted;
  return kelvo_base::record<E>("TurnInterrupted", field("thread_id", &E::thread_id), field("turn_id", &E::turn_id),
                               field("usage", &E::usage).skip_if_absent(), field("timestamp", &E::timestamp))
      .objects_only();
}

// "turn.steered": a steer message was taken into the running turn.
struct TurnSteered {
  std::string thread_id;
  std::string turn_id;
  kelvo_base::SharedText message;  // shared with the queued steer: a mailed answer may be huge
  kelvo_base::DateTime timestamp;
  friend bool operator==(const TurnSteered&, const TurnSteered&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TurnSteered>) {
  using kelvo_base::field;
  using E = TurnSteered;
  return kelvo_base::record<E>("TurnSteered", field("thread_id", &E::thread_id), field("turn_id", &E::turn_id),
                               field("message", &E::message), field("timestamp", &E::timestamp))
      .objects_only();
}

// "turn.transcript_item_appended"
struct TranscriptItemAppended {
  std::string thread_id;
  std::string turn_id;
  std::string item_type;  // the item's kind, e.g. "user_message", "tool_result"
  std::optional<std::uint64_t> item_index;  // its position in the transcript
  std::optional<transcript::TranscriptItem> item;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const TranscriptItemAppended&, const TranscriptItemAppended&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TranscriptItemAppended>) {
  using kelvo_base::field;
  using E = TranscriptItemAppended;
  return kelvo_base::record<E>("TranscriptItemAppended", field("thread_id", &E::thread_id),
                               field("turn_id", &E::turn_id), field("item_type", &E::item_type),
                               field("item_index", &E::item_index).skip_if_absent(),
                               field("item", &E::item).skip_if_absent(), field("timestamp", &E::timestamp))
      .objects_only();
}

// "file.changed": a file of the workspace changed.
struct FileChanged {
  std::string thread_id;
  std::string turn_id;
  std::string path;
  std::string change_type;  // as the emitter names it
  kelvo_base::DateTime timestamp;
  friend bool operator==(const FileChanged&, const FileChanged&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<FileChanged>) {
  using kelvo_base::field;
  using E = FileChanged;
  return kelvo_base::record<E>("FileChanged", field("thread_id", &E::thread_id), field("turn_id", &E::turn_id),
                               field("path", &E::path), field("change_type", &E::change_type),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

// "file.change_preview_ready": the change a file-editing tool call is about
// to make. `before` is always written, null for a new file.
struct FileChangePreviewReady {
  std::string thread_id;
  std::string turn_id;
  std::string tool_id;
  std::string tool_name;
  std::string path;
  std::string change_type;  // kChangeTypeCreate or kChangeTypeModify
  std::optional<std::string> before;
  kelvo_base::KeptText after;     // shared with the call's arguments when it is their text
  bool supports_partial = false;  // whether the change can be taken in part
  kelvo_base::DateTime timestamp;
  friend bool operator==(const FileChangePreviewReady&, const FileChangePreviewReady&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<FileChangePreviewReady>) {
  using kelvo_base::field;
  using E = FileChangePreviewReady;
  return kelvo_base::record<E>("FileChangePreviewReady", field("thread_id", &E::thread_id),
                               field("turn_id", &E::turn_id), field("tool_id", &E::tool_id),
                               field("tool_name", &E::tool_name), field("path", &E::path),
                               field("change_type", &E::change_type), field("before", &E::before),
                               field("after", &E::after), field("supports_partial", &E::supports_partial),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

}  // namespace kelvo_api::events::workspace_events
