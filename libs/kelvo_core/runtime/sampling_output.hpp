// What one round gathers from its stream and commits to the thread: the
// message text by phase, reasoning, completed output items, and the check
// that a completed tool call is not a replay of an answered one.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/inference_events.hpp"
#include "kelvo_api/inference_request.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/shared_text.hpp"
#include "kelvo_core/runtime/sampling_host.hpp"
#include "kelvo_core/runtime/turn_state.hpp"

namespace kelvo_core::runtime::turn_engine {

// Whose items a round persists.
struct SamplingTurnContext {
  std::string thread_id;
  std::string turn_id;
  std::string provider;
  std::string model;
  std::optional<kelvo_api::inference_request::ModelHarnessProfile> harness_profile;
};

// Adds a message delta to the final-answer text or to the segment of its
// phase.
void add_message_delta(StreamRoundOutput& out, std::string text, std::optional<std::string> phase);

// item[key] as text: a string itself, or the "text" of the array elements
// whose "type" is `block_type`, joined without separator.
std::string text_blocks(const kelvo_base::Json& item, std::string_view key, std::string_view block_type);

// The part of `text` not yet committed; consumes what it matched.
std::string consume_committed(std::string_view text, std::string& committed);

// The committed text of a phase as the committed messages' own texts, shared
// with them: an output item's long answer is not held a second time.
class CommittedText {
 public:
  void append(const kelvo_base::SharedText& text);
  bool empty() const noexcept { return size_ == 0; }
  // As consume_committed does with the joined text.
  std::string consume(std::string_view text);

 private:
  // Whether `text` starts with the first `count` committed bytes (count at
  // most size_).
  bool prefix_equals(std::string_view text, std::size_t count) const;
  void drop_front(std::size_t count);

  std::vector<kelvo_base::SharedText> pieces_;
  std::size_t skip_ = 0;  // bytes of pieces_.front() already consumed
  std::size_t size_ = 0;  // committed bytes not yet consumed
};

// True when the transcript already answers a call with this id (and the
// same name and arguments); throws a Protocol provider failure when the id
// was answered for a different call.
bool completed_call_replayed(const TranscriptItems& transcript,
                             const kelvo_api::inference_events::ToolCallCompleted& call);

// Persists the item, and for an assistant message its segment metadata,
// then appends the item to the transcript.
kelvo_base::Task<void> persist_round_item(TurnItemStore& items, const SamplingTurnContext& context,
                                          TurnTranscript& transcript, kelvo_api::transcript::TranscriptItem item);

// The output a round has already committed, so that streamed text is never
// persisted twice.
class SamplingOutput {
 public:
  // `streamed` is the round's final-answer text so far, shared with the
  // item's message when it is that same text.
  kelvo_base::Task<void> complete_item(const kelvo_base::Json& item, TurnItemStore& items,
                                       const SamplingTurnContext& context, TurnTranscript& transcript,
                                       RoundText* streamed = nullptr);
  // The final-answer text, when none of it was committed yet, is shared
  // with its transcript message instead of copied.
  kelvo_base::Task<void> finish(RoundText& text, const std::string& reasoning,
                                const std::vector<MessageSegment>& segments, TurnItemStore& items,
                                const SamplingTurnContext& context, TurnTranscript& transcript);

 private:
  kelvo_base::Task<void> commit_message(const std::string& entry, const std::optional<std::string>& phase,
                                        TurnItemStore& items, const SamplingTurnContext& context,
                                        TurnTranscript& transcript);

  std::map<std::string, CommittedText, std::less<>> committed_messages_;
  std::string committed_reasoning_;
  std::set<std::string, std::less<>> seen_item_ids_;
};

}  // namespace kelvo_core::runtime::turn_engine
