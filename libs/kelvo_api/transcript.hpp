// Transcript items: the provider-neutral record of a conversation that the
// runtime hands to every inference engine and keeps with the thread.
//
// An item is written externally tagged, {"UserMessage": {...}}, and that form
// is stored inside "turn.transcript_item_appended" events and in compaction
// records, so key spelling, order and the left-out keys are a stored format.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kelvo_base/boxed.hpp"
#include "kelvo_base/boxed_optional.hpp"
#include "kelvo_base/boxed_vector.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/shared_box.hpp"
#include "kelvo_base/shared_json.hpp"
#include "kelvo_base/shared_text.hpp"

namespace kelvo_api::transcript {

// An image attached to a user message; inline images are data: URLs.
struct InputImage {
  std::string image_url;
  friend bool operator==(const InputImage&, const InputImage&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<InputImage>) {
  return kelvo_base::record<InputImage>("InputImage", kelvo_base::field("image_url", &InputImage::image_url));
}

struct UserMessage {
  // Shared by the transcript's many copies (a prompt may be megabytes).
  kelvo_base::SharedText text;
  // One pointer, none without images: the widest kind sets every item's
  // width, and copies of a message without images allocate nothing.
  kelvo_base::BoxedVector<InputImage> images;

  // A message of text alone, with no images.
  static UserMessage from_text(std::string text);

  friend bool operator==(const UserMessage&, const UserMessage&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<UserMessage>) {
  using kelvo_base::field;
  return kelvo_base::record<UserMessage>("UserMessage", field("text", &UserMessage::text),
                                         field("images", &UserMessage::images).skip_if_empty().with_default());
}

struct AssistantMessage {
  // Shared like a user message's: every turn's answer rides along in every
  // later request of the thread.
  kelvo_base::SharedText text;
  kelvo_base::BoxedOptional<std::string> phase;  // e.g. "final_answer"; boxed as it is rare
  friend bool operator==(const AssistantMessage&, const AssistantMessage&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AssistantMessage>) {
  using kelvo_base::field;
  return kelvo_base::record<AssistantMessage>("AssistantMessage", field("text", &AssistantMessage::text),
                                              field("phase", &AssistantMessage::phase).skip_if_absent());
}

// The text kinds share their text as a user message does: a copy of the
// transcript copies no text, and the item stays 32 bytes.
struct ReasoningSummary {
  kelvo_base::SharedText text;
  friend bool operator==(const ReasoningSummary&, const ReasoningSummary&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ReasoningSummary>) {
  return kelvo_base::record<ReasoningSummary>("ReasoningSummary", kelvo_base::field("text", &ReasoningSummary::text));
}

struct ToolCallRecord {
  std::string id;         // the call id the model gave
  std::string name;       // the tool name
  // JSON text, kept as a string (not a nested object). Shared: a call's
  // arguments may be a whole file, and the record rides along in the event
  // that stores it and in every later request of the thread.
  kelvo_base::SharedText arguments;
  friend bool operator==(const ToolCallRecord&, const ToolCallRecord&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ToolCallRecord>) {
  using kelvo_base::field;
  return kelvo_base::record<ToolCallRecord>("ToolCallRecord", field("id", &ToolCallRecord::id),
                                            field("name", &ToolCallRecord::name),
                                            field("arguments", &ToolCallRecord::arguments));
}

// Answers the ToolCallRecord with the same id. The name and the display
// payload are boxed: the widest kind sets every item's width, and a long
// answer's frames make hundreds of thousands of items.
struct ToolResultRecord {
  std::string id;
  kelvo_base::BoxedOptional<std::string> name;
  std::string result;                                           // what goes back to the model
  kelvo_base::BoxedOptional<kelvo_base::Json> display_payload;  // for user interfaces only
  bool is_error = false;
  friend bool operator==(const ToolResultRecord&, const ToolResultRecord&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ToolResultRecord>) {
  using kelvo_base::field;
  return kelvo_base::record<ToolResultRecord>(
      "ToolResultRecord", field("id", &ToolResultRecord::id),
      field("name", &ToolResultRecord::name),  // null when absent, never left out
      field("result", &ToolResultRecord::result),
      field("display_payload", &ToolResultRecord::display_payload).skip_if_absent(),
      // Required on read: a result without it is not taken as a success.
      field("is_error", &ToolResultRecord::is_error));
}

struct FileChangeRecord {
  std::string path;
  std::string change_type;
  friend bool operator==(const FileChangeRecord&, const FileChangeRecord&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<FileChangeRecord>) {
  using kelvo_base::field;
  return kelvo_base::record<FileChangeRecord>("FileChangeRecord", field("path", &FileChangeRecord::path),
                                              field("change_type", &FileChangeRecord::change_type));
}

struct ContextCompactionRecord {
  kelvo_base::SharedText summary;  // replaces the compacted part of the conversation
  friend bool operator==(const ContextCompactionRecord&, const ContextCompactionRecord&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ContextCompactionRecord>) {
  return kelvo_base::record<ContextCompactionRecord>("ContextCompactionRecord",
                                                     kelvo_base::field("summary", &ContextCompactionRecord::summary));
}

struct ErrorRecord {
  kelvo_base::SharedText message;
  friend bool operator==(const ErrorRecord&, const ErrorRecord&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ErrorRecord>) {
  return kelvo_base::record<ErrorRecord>("ErrorRecord", kelvo_base::field("message", &ErrorRecord::message));
}

// What an inference engine reported about a round in its own terms: any JSON
// value, null included, carried unchanged. Shared by the transcript's copies
// (one of these rides along with every turn of a thread).
struct ProviderMetadata {
  kelvo_base::SharedJson value;
  friend bool operator==(const ProviderMetadata&, const ProviderMetadata&) = default;
};
kelvo_base::Json json_write(const ProviderMetadata& v);
// The direct writers write the shared value itself, not a copy of it.
inline void json_append_compact(std::string& out, const ProviderMetadata& v) {
  kelvo_base::json_append_compact(out, v.value);
}
inline void json_append_pretty(std::string& out, const ProviderMetadata& v, std::size_t depth) {
  kelvo_base::json_append_pretty(out, v.value, depth);
}
ProviderMetadata json_read(kelvo_base::JsonTag<ProviderMetadata>, const kelvo_base::Json& j);
std::string json_expecting(kelvo_base::JsonTag<ProviderMetadata>);

// The wide records are boxed: every item is as wide as its widest kind, and
// a long answer in tiny deltas makes hundreds of thousands of frames. Their
// copies share the box, as the texts of the other kinds share theirs: a
// long thread's history, copied for every turn and request, then allocates
// nothing for its tool calls and results. Read an item through the helpers
// below, which see through the boxes.
using TranscriptItem =
    std::variant<UserMessage, AssistantMessage, ReasoningSummary, kelvo_base::SharedBox<ToolCallRecord>,
                 kelvo_base::SharedBox<ToolResultRecord>, kelvo_base::SharedBox<FileChangeRecord>,
                 ContextCompactionRecord, ErrorRecord, ProviderMetadata>;
// A long answer in tiny deltas keeps one item a frame: keep it this narrow.
static_assert(sizeof(TranscriptItem) <= 32);

namespace detail {
template <class T>
struct ItemSlot {
  using type = T;
};
template <>
struct ItemSlot<ToolCallRecord> {
  using type = kelvo_base::SharedBox<ToolCallRecord>;
};
template <>
struct ItemSlot<ToolResultRecord> {
  using type = kelvo_base::SharedBox<ToolResultRecord>;
};
template <>
struct ItemSlot<FileChangeRecord> {
  using type = kelvo_base::SharedBox<FileChangeRecord>;
};
}  // namespace detail
// The alternative of TranscriptItem that holds a T.
template <class T>
using ItemSlot = typename detail::ItemSlot<T>::type;

// As std::holds_alternative, std::get_if and std::get, with the record
// itself for a boxed kind.
template <class T>
bool is_item(const TranscriptItem& item) noexcept {
  return std::holds_alternative<ItemSlot<T>>(item);
}
template <class T>
const T* item_if(const TranscriptItem* item) noexcept {
  const auto* slot = std::get_if<ItemSlot<T>>(item);
  return slot ? &kelvo_base::unboxed(*slot) : nullptr;
}
template <class T>
T* item_if(TranscriptItem* item) {
  auto* slot = std::get_if<ItemSlot<T>>(item);
  return slot ? &kelvo_base::unboxed(*slot) : nullptr;
}
template <class T>
const T& item_as(const TranscriptItem& item) {
  return kelvo_base::unboxed(std::get<ItemSlot<T>>(item));
}
template <class T>
T& item_as(TranscriptItem& item) {
  return kelvo_base::unboxed(std::get<ItemSlot<T>>(item));
}
// As std::visit over one item: the visitor is handed the record itself,
// never its box.
namespace detail {
template <class F>
struct Unboxing {
  F&& visitor;
  template <class A>
  decltype(auto) operator()(A&& alt) const {
    return std::forward<F>(visitor)(kelvo_base::unboxed(std::forward<A>(alt)));
  }
};
}  // namespace detail
template <class F, class Item>
  requires std::is_same_v<std::remove_cvref_t<Item>, TranscriptItem>
decltype(auto) visit_item(F&& visitor, Item&& item) {
  return std::visit(detail::Unboxing<F>{std::forward<F>(visitor)}, std::forward<Item>(item));
}

// The tags drop the "Record" of the payload type names.
constexpr auto json_variant(kelvo_base::JsonTag<TranscriptItem>) {
  return kelvo_base::externally_tagged<TranscriptItem>(
      "TranscriptItem", {"UserMessage", "AssistantMessage", "ReasoningSummary", "ToolCall", "ToolResult", "FileChange",
                         "ContextCompaction", "Error", "ProviderMetadata"});
}

}  // namespace kelvo_api::transcript
