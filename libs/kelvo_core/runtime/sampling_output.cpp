/*
 * Turns what a provider streams in a round into stored transcript items, without storing the same
 * text twice. Deltas gather in a StreamRoundOutput; complete_item stores finished items and
 * remembers the text they covered, by phase for messages and in one string for reasoning. finish
 * must come after them: it subtracts the remembered text from the streamed text and stores what is
 * left. Storing goes through persist_round_item, which also extends the turn's transcript.
 * Separately, completed_call_replayed tells whether a tool call repeats one that already has its
 * result.
 */
#include "kelvo_core/runtime/sampling_output.hpp"

#include <utility>

#include "kelvo_api/provider_error.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_core/runtime/model_policy.hpp"

namespace kelvo_core::runtime::turn_engine {

// Also the key under which text without a phase is remembered, so that marked and unmarked answers
// are compared with each other.
constexpr std::string_view kFinalAnswer = "final_answer";

namespace {

using kelvo_api::transcript::AssistantMessage;
using kelvo_api::transcript::ReasoningSummary;
using kelvo_api::transcript::ToolCallRecord;
using kelvo_api::transcript::ToolResultRecord;


// A missing phase and an empty one both count as the final answer.
bool is_final_answer_phase(const std::optional<std::string>& phase) {
  return !phase || phase->empty() || *phase == kFinalAnswer;
}

// Gives an empty view when the key is missing or its value is no string. The view points into
// item, which has to outlive it.
std::string_view string_or_empty(const kelvo_base::Json& item, std::string_view key) {
  const kelvo_base::Json* value = item.find(key);
  if (value == nullptr) return {};
  return value->as_str().value_or(std::string_view{});
}

// Equal texts skip parsing. Otherwise the parsed values decide, so {"a":1} and { "a": 1 } count as
// the same arguments.
bool same_arguments(const std::string& a, const std::string& b) {
  if (a == b) return true;
  try {
    return kelvo_base::parse_json(a) == kelvo_base::parse_json(b);
  } catch (const std::exception&) {
    // Texts that differ and do not both parse are different arguments.
    return false;
  }
}

}  // namespace

// Final-answer text goes into one buffer, other phases into segments in order of arrival. A final
// delta does not close a segment: "ab" in phase x, "c" as final, then "d" in x gives text "c" and
// one segment "abd". A different non-final phase in between would start a new segment.
void add_message_delta(StreamRoundOutput& out, std::string text, std::optional<std::string> phase) {
  if (is_final_answer_phase(phase)) {
    out.text += text;
    return;
  }
  if (!out.message_segments.empty() && out.message_segments.back().phase == phase) {
    out.message_segments.back().text += text;
    return;
  }
  out.message_segments.push_back(MessageSegment{std::move(text), std::move(phase)});
}

// Accepts either a plain string or an array of blocks. Blocks of another type or without a text
// string are skipped, and the rest are joined with no separator.
std::string text_blocks(const kelvo_base::Json& item, std::string_view key, std::string_view block_type) {
  const kelvo_base::Json* value = item.is_object() ? item.find(key) : nullptr;
  if (value == nullptr) return {};
  if (auto text = value->as_str()) return std::string(*text);
  std::string joined;
  if (const auto* blocks = value->if_array()) {
    for (const auto& block : *blocks) {
      if (!block.is_object() || string_or_empty(block, "type") != block_type) continue;
      const kelvo_base::Json* text = block.find("text");
      if (text != nullptr && text->is_string()) joined += text->get_string();
    }
  }
  return joined;
}

namespace {

// item[key]'s text when it is one piece (a string, or a single such block):
// a view into the item, read without joining.
std::optional<std::string_view> single_text_block(const kelvo_base::Json& item, std::string_view key,
                                                  std::string_view block_type) {
  const kelvo_base::Json* value = item.is_object() ? item.find(key) : nullptr;
  if (value == nullptr) return std::nullopt;
  if (auto text = value->as_str()) return *text;
  const auto* blocks = value->if_array();
  if (blocks == nullptr) return std::nullopt;
  std::optional<std::string_view> found;
  for (const auto& block : *blocks) {
    if (!block.is_object() || string_or_empty(block, "type") != block_type) continue;
    const kelvo_base::Json* text = block.find("text");
    // Empty blocks do not count as pieces, so an empty block followed by "Hi" still yields "Hi".
    if (text == nullptr || !text->is_string() || text->get_string().empty()) continue;
    // A second non-empty block means the text would need joining, which the caller leaves to
    // text_blocks.
    if (found) return std::nullopt;
    found = std::string_view(text->get_string());
  }
  return found;
}

}  // namespace

// Returns the part of text not yet committed and takes the matched part off committed. With "Hello
// " committed, "Hello world" returns "world" and leaves nothing; with "Hello world" committed,
// "Hello" returns nothing and leaves " world" for the next text. When neither is a prefix of the
// other, text comes back whole and committed stays as it was.
std::string consume_committed(std::string_view text, std::string& committed) {
  if (text.starts_with(committed)) {
    std::string rest(text.substr(committed.size()));
    committed.clear();
    return rest;
  }
  if (std::string_view(committed).starts_with(text)) {
    committed.erase(0, text.size());
    return {};
  }
  return std::string(text);
}

// size_ counts the bytes not yet consumed over all pieces; bytes before skip_ in the first piece
// are already out of it.
void CommittedText::append(const kelvo_base::SharedText& text) {
  if (text.str().empty()) return;
  pieces_.push_back(text);
  size_ += text.str().size();
}

// Compares piece by piece without joining. With pieces "abc" and "def", skip_ 1 and count 4, it
// checks "bc" and then "de". Count must not exceed size_, since running out of pieces ends the
// loop as a match.
bool CommittedText::prefix_equals(std::string_view text, std::size_t count) const {
  if (text.size() < count) return false;
  std::size_t skip = skip_;
  for (const auto& piece : pieces_) {
    if (count == 0) break;
    const std::string_view part = std::string_view(piece.str()).substr(skip, count);
    if (text.substr(0, part.size()) != part) return false;
    text.remove_prefix(part.size());
    count -= part.size();
    skip = 0;
  }
  return true;
}

// Count must not exceed size_, or the subtraction wraps around. With "abc", "def" and skip_ 1,
// dropping 3 removes the first piece whole and sets skip_ to 1 in the second, leaving "ef".
void CommittedText::drop_front(std::size_t count) {
  size_ -= count;
  while (count > 0) {
    const std::size_t left = pieces_.front().str().size() - skip_;
    if (count < left) {
      skip_ += count;
      return;
    }
    count -= left;
    skip_ = 0;
    pieces_.erase(pieces_.begin());
  }
  if (size_ == 0) {
    pieces_.clear();
    skip_ = 0;
  }
}

// The same three outcomes as consume_committed, over several pieces: after "A" and "B", the text
// "ABC" returns "C".
std::string CommittedText::consume(std::string_view text) {
  if (prefix_equals(text, size_)) {
    std::string rest(text.substr(size_));
    pieces_.clear();
    skip_ = 0;
    size_ = 0;
    return rest;
  }
  if (size_ >= text.size() && prefix_equals(text, text.size())) {
    drop_front(text.size());
    return {};
  }
  return std::string(text);
}

// Looks for a result first: a call without one is no replay, whatever its arguments. If the result
// is there but its call record is not, the id alone makes it a replay.
bool completed_call_replayed(const TranscriptItems& transcript,
                             const kelvo_api::inference_events::ToolCallCompleted& call) {
  bool answered = false;
  for (const auto& item : transcript) {
    const auto* result = kelvo_api::transcript::item_if<ToolResultRecord>(&item);
    if (result != nullptr && result->id == call.id) {
      answered = true;
      break;
    }
  }
  if (!answered) return false;
  for (const auto& item : transcript) {
    const auto* earlier = kelvo_api::transcript::item_if<ToolCallRecord>(&item);
    if (earlier == nullptr || earlier->id != call.id) continue;
    if (earlier->name == call.name && same_arguments(earlier->arguments, call.arguments)) return true;
    // Running the call would put a second result under an answered id, and skipping it would lose
    // a different request, so the round fails as a protocol error.
    throw kelvo_api::provider_error::ProviderFailureError(kelvo_api::provider_error::ProviderFailure::make(
        kelvo_api::provider_error::ProviderFailureKind::Protocol,
        "provider reused completed tool call id " + call.id + " with different arguments"));
  }
  return true;
}

kelvo_base::Task<void> persist_round_item(TurnItemStore& items, const SamplingTurnContext& context,
                                          TurnTranscript& transcript, kelvo_api::transcript::TranscriptItem item) {
  // Stored before it joins the transcript, so a failed store throws and leaves the in-memory
  // transcript unchanged. A copy is passed because item is still needed below.
  co_await items.persist_turn_item(context.thread_id, context.turn_id, item);
  if (std::holds_alternative<AssistantMessage>(item)) {
    // Stored beside the message for the model-switch summary; never sent.
    kelvo_api::transcript::TranscriptItem segment = kelvo_api::transcript::ProviderMetadata{
        model_policy::model_profile_segment_metadata(context.harness_profile, context.provider, context.model,
                                                     "assistant")};
    co_await items.persist_turn_item(context.thread_id, context.turn_id, std::move(segment));
  }
  transcript.push_back(std::move(item));
}

kelvo_base::Task<void> SamplingOutput::complete_item(const kelvo_base::Json& item, TurnItemStore& items,
                                                     const SamplingTurnContext& context, TurnTranscript& transcript,
                                                     RoundText* streamed) {
  const kelvo_base::Json* id = item.is_object() ? item.find("id") : nullptr;
  const bool has_id = id != nullptr && id->is_string();
  const std::string_view type = item.is_object() ? string_or_empty(item, "type") : std::string_view{};
  const bool assistant_message = type == "message" && string_or_empty(item, "role") == "assistant";
  // An assistant message without an id is never deduplicated: providers
  // that omit ids may legitimately send two equal messages.
  if (has_id || !assistant_message) {
    // Items without an id are keyed by their whole JSON text, so only an identical one is taken as
    // a repeat.
    std::string key = has_id ? id->get_string() : kelvo_base::to_json_string(item);
    if (!seen_item_ids_.insert(std::move(key)).second) co_return;
  }
  // This branch does not return: the summary is stored as readable text and the raw item follows
  // as provider metadata below.
  if (type == "reasoning") {
    std::string text = text_blocks(item, "summary", "summary_text");
    if (!text.empty()) {
      committed_reasoning_ += text;
      kelvo_api::transcript::TranscriptItem summary = ReasoningSummary{std::move(text)};
      co_await persist_round_item(items, context, transcript, std::move(summary));
    }
  } else if (assistant_message) {
    std::string phase(string_or_empty(item, "phase"));
    if (phase.empty()) phase = std::string(kFinalAnswer);
    // The message the round streamed as its whole answer so far shares the
    // round's buffer: a long answer is not held twice.
    kelvo_base::SharedText shared;
    const auto single = single_text_block(item, "content", "output_text");
    // Sharing needs the entire streamed text to match. If "OneTwo" was streamed and this item
    // holds "Two", the text is built anew.
    if (streamed != nullptr && phase == kFinalAnswer && single && *single == streamed->str()) {
      shared = streamed->share();
    } else {
      shared = kelvo_base::SharedText(text_blocks(item, "content", "output_text"));
    }
    if (!shared.empty()) {
      // Remembered before shared and phase are moved away, so that finish can subtract it.
      committed_messages_[phase].append(shared);
      kelvo_api::transcript::TranscriptItem message = AssistantMessage{std::move(shared), std::move(phase)};
      co_await persist_round_item(items, context, transcript, std::move(message));
    }
    co_return;
  }
  kelvo_base::Json wrapped = kelvo_base::Json::object();
  wrapped["output"] = kelvo_base::Json::array({item});
  kelvo_api::transcript::TranscriptItem metadata = kelvo_api::transcript::ProviderMetadata{std::move(wrapped)};
  co_await persist_round_item(items, context, transcript, std::move(metadata));
}

kelvo_base::Task<void> SamplingOutput::finish(RoundText& text, const std::string& reasoning,
                                              const std::vector<MessageSegment>& segments, TurnItemStore& items,
                                              const SamplingTurnContext& context, TurnTranscript& transcript) {
  // Segments go before the final answer, so other phases precede it in the transcript.
  for (const auto& segment : segments) {
    co_await commit_message(segment.text, segment.phase, items, context, transcript);
  }
  if (!text.empty()) {
    std::optional<std::string> final_phase(std::string{kFinalAnswer});
    // With nothing left to subtract, the whole buffer is shared instead of copied.
    if (auto committed = committed_messages_.find(kFinalAnswer);
        committed == committed_messages_.end() || committed->second.empty()) {
      kelvo_api::transcript::TranscriptItem message = AssistantMessage{text.share(), std::move(final_phase)};
      co_await persist_round_item(items, context, transcript, std::move(message));
    } else {
      co_await commit_message(text, final_phase, items, context, transcript);
    }
  }
  // Only reasoning beyond the completed summaries is stored; an exact match leaves nothing.
  std::string rest = consume_committed(reasoning, committed_reasoning_);
  if (rest.empty()) co_return;
  kelvo_api::transcript::TranscriptItem summary = ReasoningSummary{std::move(rest)};
  co_await persist_round_item(items, context, transcript, std::move(summary));
}

}  // namespace kelvo_core::runtime::turn_engine

namespace kelvo_core::runtime::turn_engine {

kelvo_base::Task<void> SamplingOutput::commit_message(const std::string& entry, const std::optional<std::string>& phase,
                                                      TurnItemStore& items, const SamplingTurnContext& context,
                                                      TurnTranscript& transcript) {
  std::string key = phase ? *phase : std::string(kFinalAnswer);
  // Each call uses up the text it matches, so order matters: with "ab" committed, segments "a" and
  // "b" both come out empty. A phase with no committed text gets an empty entry here and its text
  // is stored whole.
  std::string rest = committed_messages_[key].consume(entry);
  if (rest.empty()) co_return;
  kelvo_api::transcript::TranscriptItem message = AssistantMessage{std::move(rest), phase};
  co_await persist_round_item(items, context, transcript, std::move(message));
}

}  // namespace kelvo_core::runtime::turn_engine
