// The "messages" array of a Chat Completions request, with the model's
// reasoning of earlier turns written back onto the assistant messages it
// belongs to (under the field name the provider used).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_api/inference_request.hpp"
#include "kelvo_api/tool_name_mapper.hpp"
#include "kelvo_api/transcript_replay.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_http_kit/http_client.hpp"

namespace kelvo_ext_openai_chat_completions {

// Reasoning waiting to be attached to an assistant message.
struct PendingReasoningMetadata {
  std::vector<kelvo_base::Json> details;  // sent back as "reasoning_details"
  std::optional<std::string> opaque;      // "reasoning_opaque"
  std::optional<std::string> field;       // "reasoning", "reasoning_text" or "reasoning_content"
  std::optional<std::string> text;

  // Read from a recorded provider-metadata value.
  static PendingReasoningMetadata from_provider_metadata(const kelvo_base::Json& value);
  bool has_content() const { return !details.empty() || opaque || text; }
  void merge_from(PendingReasoningMetadata other);
};

std::vector<kelvo_base::Json> chat_messages(const kelvo_api::inference_request::AgentInferenceRequest& request,
                                            const kelvo_api::tool_schema::ToolNameMapper& tool_names);
// Appends the bytes of to_json_string of chat_messages' array, written as the
// messages are made rather than from a tree of them all. With `spans`, a
// text of kSpannedText bytes or more (a call's arguments; the content of a
// message written as a role and its text: a pasted prompt, a long answer, a
// compaction's summary) is left in the transcript's buffer as a span of
// `out`, a body (HttpRequest::body_spans): a huge text is neither copied into
// each request nor kept a second time with the messages kept for the next.
void write_chat_messages(std::string& out, const kelvo_api::inference_request::AgentInferenceRequest& request,
                         const kelvo_api::tool_schema::ToolNameMapper& tool_names,
                         std::vector<kelvo_http_kit::BodySpan>* spans = nullptr);
inline constexpr std::size_t kSpannedText = std::size_t{64} << 10;
// The bytes of an item's texts that write_chat_messages with spans leaves
// in their buffers (at most: a message that takes reasoning is written in).
std::size_t item_spanned_bytes(const kelvo_api::transcript::TranscriptItem& item) noexcept;

// The bytes of an item's texts that a request's size is told by (with
// `images`, its images' too).
std::size_t item_text_bytes(const kelvo_api::transcript::TranscriptItem& item, bool images) noexcept;

// A long thread's items point at texts and boxes all over the heap, and a
// pass over thousands of them would wait on memory at each one: a pass asks
// for the item kPrefetchAhead places on first (its text's string, its box
// or its metadata's value), and for the bytes of that text when it is half
// as far.
inline constexpr std::size_t kPrefetchAhead = 16;
void prefetch_item(const kelvo_api::transcript::TranscriptItem& item) noexcept;
// Reads the string prefetch_item asked for: only when it was asked for first.
void prefetch_item_text(const kelvo_api::transcript::TranscriptItem& item) noexcept;
// Both, for item `i` of a pass going forward over `items`.
void prefetch_ahead(std::span<const kelvo_api::transcript::TranscriptItem> items, std::size_t i) noexcept;

struct WrittenPrefix;

// The messages a request's first items were written as by an earlier
// request of the same conversation (a long thread's next request repeats
// its whole history and adds a few items); nothing when none is kept.
class KeptMessages {
 public:
  KeptMessages() noexcept;
  explicit KeptMessages(std::shared_ptr<WrittenPrefix> prefix) noexcept;
  KeptMessages(KeptMessages&&) noexcept;
  KeptMessages& operator=(KeptMessages&&) noexcept;
  ~KeptMessages();

  // How many of the request's first items they stand for (0: none kept).
  std::size_t items() const noexcept;
  // item_text_bytes of those items, and item_spanned_bytes.
  std::size_t text_bytes(bool images) const noexcept;
  std::size_t spanned_bytes() const noexcept;
  // The bytes of their written messages (their spans apart), as copied.
  std::size_t written_bytes() const noexcept;
  std::shared_ptr<WrittenPrefix> take() noexcept;

 private:
  std::shared_ptr<WrittenPrefix> prefix_;
};

// The messages kept for the request's first items (`kept_by` owns the tool
// names the request's calls are written with), taken for it.
KeptMessages take_kept_messages(const kelvo_api::inference_request::AgentInferenceRequest& request,
                                const std::shared_ptr<const void>& kept_by);
class SpreadWrite;

// A long transcript's messages being written in pieces (see
// writes_in_pieces), begun before its request's tool names are known: the
// pieces' items are looked through meanwhile. Let go of unwritten, it ends
// what was begun before it goes.
class PiecesAhead {
 public:
  PiecesAhead() noexcept;
  explicit PiecesAhead(std::shared_ptr<SpreadWrite> spread) noexcept;
  PiecesAhead(PiecesAhead&&) noexcept;
  PiecesAhead& operator=(PiecesAhead&& other) noexcept;
  ~PiecesAhead();

  explicit operator bool() const noexcept { return spread_ != nullptr; }
  std::shared_ptr<SpreadWrite> take() noexcept;

 private:
  std::shared_ptr<SpreadWrite> spread_;
};
// Begun for a long transcript on a runtime's worker when no kept messages
// may serve its request (whatever its tools): nothing otherwise. The
// request must outlive it.
PiecesAhead begin_pieces_ahead(const kelvo_api::inference_request::AgentInferenceRequest& request);

// write_chat_messages with spans, the messages of `kept`'s items copied
// from it; the request's messages up to its last user message are then kept
// for the next request of the conversation. Written in pieces (see
// writes_in_pieces; `ahead`, begun for `request`, takes the place of
// `kept`), it sets `counted_texts` to item_text_bytes of the items, images
// left out, counted on the way.
void write_chat_messages(std::string& out, const kelvo_api::inference_request::AgentInferenceRequest& request,
                         const kelvo_api::tool_schema::ToolNameMapper& tool_names,
                         std::vector<kelvo_http_kit::BodySpan>& spans, const std::shared_ptr<const void>& kept_by,
                         KeptMessages kept, std::size_t* counted_texts = nullptr, PiecesAhead ahead = {});
// Whether that writes the messages in pieces on a few threads at once: a
// long transcript with no kept messages (a fresh process's first request
// of a long thread), on a runtime's worker.
bool writes_in_pieces(const kelvo_api::inference_request::AgentInferenceRequest& request, const KeptMessages& kept);

// A transcript of this many items or more, written with no kept messages
// on a runtime's worker, is written in pieces on a few threads at once.
inline std::atomic<std::size_t> spread_messages_from{4096};
// That writer, its pieces beginning at `starts` (0, then indices of user
// messages, rising), written on the calling thread and, on a runtime's
// thread, a few of its blocking pool's: for tests, which compare it with
// the one walk.
void write_chat_messages_in_pieces(std::string& out, const kelvo_api::inference_request::AgentInferenceRequest& request,
                                   const kelvo_api::tool_schema::ToolNameMapper& tool_names,
                                   std::vector<kelvo_http_kit::BodySpan>& spans,
                                   const std::shared_ptr<const void>& kept_by, const std::vector<std::size_t>& starts);

void apply_reasoning_to_assistant(kelvo_base::Json& message, const std::optional<std::string>& text,
                                  const std::optional<PendingReasoningMetadata>& metadata);

std::pair<std::optional<std::string>, std::optional<PendingReasoningMetadata>>
extract_existing_reasoning_from_assistant(const kelvo_base::Json& message);

// The text of a tool message whose call has no recorded result.
inline constexpr const char* kNoToolResultText = kelvo_api::transcript::kMissingToolResultText;

}  // namespace kelvo_ext_openai_chat_completions
