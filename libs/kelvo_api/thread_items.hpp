// Thread items: the renderable pieces of a thread's conversation (messages,
// reasoning, tool executions, routing decisions, compactions, errors, raw
// payloads), the deltas that stream into them and the stored item event that
// starts, changes or completes one item. The item-event log of a thread holds
// one `ThreadItemEvent` per line, so these JSON forms are a file format and a
// wire format at once. Keys are camelCase; unions are tagged by "type".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo_api/routing_decision_event.hpp"
#include "kelvo_api/tool_effect.hpp"
#include "kelvo_api/transcript.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/shared_json.hpp"
#include "kelvo_base/shared_text.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::thread {

enum class ThreadItemStatus { InProgress, Completed, Failed };
constexpr auto json_enum(kelvo_base::JsonTag<ThreadItemStatus>) {
  return kelvo_base::enum_names<ThreadItemStatus>("ThreadItemStatus", {{ThreadItemStatus::InProgress, "inProgress"},
                                                                       {ThreadItemStatus::Completed, "completed"},
                                                                       {ThreadItemStatus::Failed, "failed"}});
}

// ---------------------------------------------------------------------------
// ThreadItem. Every item has an `id`, unique within its thread, by which its
// start, deltas and completion find it.

struct UserMessage {
  std::string id;
  kelvo_base::SharedText text;  // shared with the transcript item it shows
  std::vector<transcript::InputImage> images;
  std::optional<ThreadItemStatus> status;
  friend bool operator==(const UserMessage&, const UserMessage&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<UserMessage>) {
  using kelvo_base::field;
  return kelvo_base::record<UserMessage>("ThreadItem::UserMessage",
                                         field("id", &UserMessage::id),
                                         field("text", &UserMessage::text),
                                         field("images", &UserMessage::images).skip_if_empty().with_default(),
                                         field("status", &UserMessage::status).skip_if_absent())
      .struct_variant();
}

struct AgentMessage {
  std::string id;
  kelvo_base::SharedText text;  // shared with the transcript item it shows
  std::optional<std::string> phase;  // e.g. "final_answer"
  std::optional<ThreadItemStatus> status;
  friend bool operator==(const AgentMessage&, const AgentMessage&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AgentMessage>) {
  using kelvo_base::field;
  return kelvo_base::record<AgentMessage>("ThreadItem::AgentMessage",
                                          field("id", &AgentMessage::id),
                                          field("text", &AgentMessage::text),
                                          field("phase", &AgentMessage::phase).skip_if_absent(),
                                          field("status", &AgentMessage::status).skip_if_absent())
      .struct_variant();
}

struct Reasoning {
  std::string id;
  std::vector<std::string> summary;  // one entry per summary part
  std::vector<std::string> content;  // one entry per content part
  std::optional<ThreadItemStatus> status;
  friend bool operator==(const Reasoning&, const Reasoning&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Reasoning>) {
  using kelvo_base::field;
  return kelvo_base::record<Reasoning>("ThreadItem::Reasoning",
                                       field("id", &Reasoning::id),
                                       field("summary", &Reasoning::summary).skip_if_empty().with_default(),
                                       field("content", &Reasoning::content).skip_if_empty().with_default(),
                                       field("status", &Reasoning::status).skip_if_absent())
      .struct_variant();
}

struct ToolExecution {
  std::string id;
  std::string tool_call_id;
  std::string tool_name;
  // Always written, even while the call runs.
  ThreadItemStatus status = ThreadItemStatus::InProgress;
  // The call's arguments; shared, not copied: they may be a whole file.
  std::optional<kelvo_base::SharedJson> input;
  std::optional<std::string> output;
  std::optional<std::string> error;
  // The tool's declared effect, for clients to tell a command from its name
  // alone; none when not known (a backend's own tool, an older thread).
  std::optional<tools::ToolEffect> effect;
  friend bool operator==(const ToolExecution&, const ToolExecution&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ToolExecution>) {
  using kelvo_base::field;
  return kelvo_base::record<ToolExecution>("ThreadItem::ToolExecution",
                                           field("id", &ToolExecution::id),
                                           field("toolCallId", &ToolExecution::tool_call_id),
                                           field("toolName", &ToolExecution::tool_name),
                                           field("status", &ToolExecution::status),
                                           field("input", &ToolExecution::input).skip_if_absent(),
                                           field("output", &ToolExecution::output).skip_if_absent(),
                                           field("error", &ToolExecution::error).skip_if_absent(),
                                           field("effect", &ToolExecution::effect)
                                               .skip_if_absent()
                                               .with_codec(&tools::write_announced_effect,
                                                           &tools::read_announced_effect))
      .struct_variant();
}

struct RoutingDecision {
  std::string id;
  events::core_events::InferenceRoutingDecisionEvent decision;
  std::optional<ThreadItemStatus> status;
  friend bool operator==(const RoutingDecision&, const RoutingDecision&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RoutingDecision>) {
  using kelvo_base::field;
  return kelvo_base::record<RoutingDecision>("ThreadItem::RoutingDecision",
                                             field("id", &RoutingDecision::id),
                                             field("decision", &RoutingDecision::decision),
                                             field("status", &RoutingDecision::status).skip_if_absent())
      .struct_variant();
}

struct Compaction {
  std::string id;
  std::string summary;
  std::optional<ThreadItemStatus> status;
  friend bool operator==(const Compaction&, const Compaction&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Compaction>) {
  using kelvo_base::field;
  return kelvo_base::record<Compaction>("ThreadItem::Compaction",
                                        field("id", &Compaction::id),
                                        field("summary", &Compaction::summary),
                                        field("status", &Compaction::status).skip_if_absent())
      .struct_variant();
}

// An error shown in the conversation; a value, not the failure type
// kelvo_base::Error.
struct Error {
  std::string id;
  std::string message;
  std::optional<ThreadItemStatus> status;
  friend bool operator==(const Error&, const Error&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Error>) {
  using kelvo_base::field;
  return kelvo_base::record<Error>("ThreadItem::Error",
                                   field("id", &Error::id),
                                   field("message", &Error::message),
                                   field("status", &Error::status).skip_if_absent())
      .struct_variant();
}

// A raw item's payload: any JSON value, null included. A transcript item
// shown raw (a stream's chunks, as long as a huge answer) keeps the
// transcript's own tree under its kind's tag instead of a copy: it reads and
// writes as the object {"<tag>": tree}, byte for byte, without that object
// being built.
class RawPayload {
 public:
  RawPayload() = default;                                            // null
  RawPayload(std::nullptr_t) {}                                      // NOLINT(google-explicit-constructor)
  RawPayload(kelvo_base::Json value) : plain_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  // {"<tag>": value}, sharing the value.
  static RawPayload tagged(std::string tag, kelvo_base::SharedJson value);

  // The payload as one tree: a tagged one's tree is copied into it (a long
  // one is shared, as json_write shares it).
  kelvo_base::Json json() const&;
  kelvo_base::Json json() &&;

  bool is_null() const noexcept { return !tagged_ && plain_.is_null(); }
  bool is_object() const noexcept { return tagged_ || plain_.is_object(); }
  bool is_array() const noexcept { return !tagged_ && plain_.is_array(); }
  bool is_string() const noexcept { return !tagged_ && plain_.is_string(); }
  // A tagged payload's tag and shared tree; null for a plain one.
  const std::string* tag() const noexcept { return tagged_ ? &tagged_->tag : nullptr; }
  const kelvo_base::SharedJson* shared() const noexcept { return tagged_ ? &tagged_->value : nullptr; }
  // As kelvo_base::Json's, errors included.
  const std::string& get_string() const;
  const kelvo_base::Json* find(std::string_view key) const noexcept;
  // About its written size, as kelvo_base::json_text_estimate gives it.
  std::size_t text_estimate() const;
  // Appends its text as the tree writer would, `depth` levels inside
  // (pretty), spilling through the direct writer that writes into `out`.
  void append_json(std::string& out, bool pretty, std::size_t depth) const;

  friend bool operator==(const RawPayload& a, const RawPayload& b);

 private:
  struct Tagged {
    std::string tag;
    kelvo_base::SharedJson value;
  };
  kelvo_base::Json plain_;  // null when tagged
  std::optional<Tagged> tagged_;
};
kelvo_base::Json json_write(const RawPayload& payload);
RawPayload json_read(kelvo_base::JsonTag<RawPayload>, const kelvo_base::Json& json);
std::string_view json_expecting(kelvo_base::JsonTag<RawPayload>) noexcept;
// The direct writers write a tagged tree in place, not a copy of it.
void json_append_compact(std::string& out, const RawPayload& payload);
void json_append_pretty(std::string& out, const RawPayload& payload, std::size_t depth);

struct Raw {
  std::string id;
  RawPayload payload;
  std::optional<ThreadItemStatus> status;
  friend bool operator==(const Raw&, const Raw&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Raw>) {
  using kelvo_base::field;
  return kelvo_base::record<Raw>("ThreadItem::Raw",
                                 field("id", &Raw::id),
                                 field("payload", &Raw::payload),
                                 field("status", &Raw::status).skip_if_absent())
      .struct_variant();
}

using ThreadItem =
    std::variant<UserMessage, AgentMessage, Reasoning, ToolExecution, RoutingDecision, Compaction, Error, Raw>;
constexpr auto json_variant(kelvo_base::JsonTag<ThreadItem>) {
  return kelvo_base::internally_tagged<ThreadItem>(
      "ThreadItem", "type",
      {"userMessage", "agentMessage", "reasoning", "toolExecution", "routingDecision", "compaction", "error", "raw"});
}

// The id of whichever kind of item this is.
const std::string& item_id(const ThreadItem& item) noexcept;

// Folds streamed deltas into a shared text (an agent message's, as long as a
// huge answer) without a copy per delta. An append writes into the buffer
// this builder made while the text is its only holder; a text someone else
// shares too, or one replaced meanwhile, is copied once into a new buffer
// first, so no other holder sees its text change. The builder keeps no
// buffer alive: a replaced text is freed as before.
class SharedTextBuilder {
 public:
  void append(kelvo_base::SharedText& text, std::string_view more);

 private:
  std::weak_ptr<std::string> buffer_;
};

// ---------------------------------------------------------------------------
// ThreadItemDelta: the change one delta event applies to one item.

struct AgentMessageText {
  std::string delta;  // text to append
  std::optional<std::string> phase;
  friend bool operator==(const AgentMessageText&, const AgentMessageText&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AgentMessageText>) {
  using kelvo_base::field;
  return kelvo_base::record<AgentMessageText>("ThreadItemDelta::AgentMessageText",
                                              field("delta", &AgentMessageText::delta),
                                              field("phase", &AgentMessageText::phase).skip_if_absent())
      .struct_variant();
}

struct ReasoningText {
  std::string delta;
  std::uint64_t content_index = 0;  // which content part
  friend bool operator==(const ReasoningText&, const ReasoningText&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ReasoningText>) {
  using kelvo_base::field;
  return kelvo_base::record<ReasoningText>("ThreadItemDelta::ReasoningText",
                                           field("delta", &ReasoningText::delta),
                                           field("contentIndex", &ReasoningText::content_index))
      .struct_variant();
}

struct ReasoningSummaryPartAdded {
  std::uint64_t summary_index = 0;  // which summary part begins
  friend bool operator==(const ReasoningSummaryPartAdded&, const ReasoningSummaryPartAdded&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ReasoningSummaryPartAdded>) {
  return kelvo_base::record<ReasoningSummaryPartAdded>(
             "ThreadItemDelta::ReasoningSummaryPartAdded",
             kelvo_base::field("summaryIndex", &ReasoningSummaryPartAdded::summary_index))
      .struct_variant();
}

struct ReasoningSummaryText {
  std::string delta;
  std::uint64_t summary_index = 0;
  friend bool operator==(const ReasoningSummaryText&, const ReasoningSummaryText&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ReasoningSummaryText>) {
  using kelvo_base::field;
  return kelvo_base::record<ReasoningSummaryText>("ThreadItemDelta::ReasoningSummaryText",
                                                  field("delta", &ReasoningSummaryText::delta),
                                                  field("summaryIndex", &ReasoningSummaryText::summary_index))
      .struct_variant();
}

using ThreadItemDelta = std::variant<AgentMessageText, ReasoningText, ReasoningSummaryPartAdded, ReasoningSummaryText>;
constexpr auto json_variant(kelvo_base::JsonTag<ThreadItemDelta>) {
  return kelvo_base::internally_tagged<ThreadItemDelta>(
      "ThreadItemDelta", "type",
      {"agentMessageText", "reasoningText", "reasoningSummaryPartAdded", "reasoningSummaryText"});
}

// ---------------------------------------------------------------------------
// Item events.

struct ItemStarted {
  ThreadItem item;  // as first seen
  friend bool operator==(const ItemStarted&, const ItemStarted&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ItemStarted>) {
  return kelvo_base::record<ItemStarted>("ThreadItemEventKind::ItemStarted",
                                         kelvo_base::field("item", &ItemStarted::item))
      .struct_variant();
}

struct ItemDelta {
  std::string item_id;
  ThreadItemDelta delta;
  friend bool operator==(const ItemDelta&, const ItemDelta&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ItemDelta>) {
  using kelvo_base::field;
  return kelvo_base::record<ItemDelta>("ThreadItemEventKind::ItemDelta",
                                       field("itemId", &ItemDelta::item_id),
                                       field("delta", &ItemDelta::delta))
      .struct_variant();
}

struct ItemCompleted {
  ThreadItem item;  // in its final form
  friend bool operator==(const ItemCompleted&, const ItemCompleted&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ItemCompleted>) {
  return kelvo_base::record<ItemCompleted>("ThreadItemEventKind::ItemCompleted",
                                           kelvo_base::field("item", &ItemCompleted::item))
      .struct_variant();
}

using ThreadItemEventKind = std::variant<ItemStarted, ItemDelta, ItemCompleted>;
constexpr auto json_variant(kelvo_base::JsonTag<ThreadItemEventKind>) {
  return kelvo_base::internally_tagged<ThreadItemEventKind>("ThreadItemEventKind", "type",
                                                            {"itemStarted", "itemDelta", "itemCompleted"});
}

// One stored item event: a line of the thread's item-event log.
struct ThreadItemEvent {
  std::uint64_t seq = 0;  // sequence number among the thread's item events
  std::string event_id;
  std::string thread_id;
  std::string turn_id;
  kelvo_base::DateTime timestamp;
  ThreadItemEventKind event;
  friend bool operator==(const ThreadItemEvent&, const ThreadItemEvent&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadItemEvent>) {
  using kelvo_base::field;
  return kelvo_base::record<ThreadItemEvent>("ThreadItemEvent",
                                             field("seq", &ThreadItemEvent::seq),
                                             field("eventId", &ThreadItemEvent::event_id),
                                             field("threadId", &ThreadItemEvent::thread_id),
                                             field("turnId", &ThreadItemEvent::turn_id),
                                             field("timestamp", &ThreadItemEvent::timestamp),
                                             field("event", &ThreadItemEvent::event));
}

}  // namespace kelvo_api::thread
