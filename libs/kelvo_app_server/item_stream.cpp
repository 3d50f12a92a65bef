/*
 * Turns streamed inference events and finished transcript entries into thread item events, and
 * formats token counts and compaction summaries. For the live stream, item_id_for_inference_event
 * gives the id that item_event_kinds_from_inference_event then takes, along with whether the item
 * has started. Finished entries go through item_event_kind_from_transcript_item, which builds
 * agent and reasoning ids of the same form. Nothing is kept between calls.
 */
#include "kelvo_app_server/item_stream.hpp"

#include <cstdio>

#include "kelvo_app_server/contract.hpp"

namespace kelvo_app_server {
namespace {

namespace ie = kelvo_api::inference_events;
namespace it = kelvo_api::thread;

// Text that does not parse gives nullopt instead of an exception, so a hosted tool call with
// broken arguments still gets its completion event.
std::optional<kelvo_base::Json> parse_arguments(const std::string& text) {
  try {
    return kelvo_base::parse_json(text);
  } catch (const std::exception&) {
    // arguments that are not JSON: none
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> item_id_for_inference_event(std::string_view turn_id, const ie::InferenceEvent& event) {
  if (const auto* delta = std::get_if<ie::MessageDelta>(&event)) {
    // Deltas of one phase share an id and so build up one item: in turn T, a delta without a phase
    // goes to T-agent-final_answer.
    return std::string(turn_id) + "-agent-" + delta->phase.value_or("final_answer");
  }
  if (std::holds_alternative<ie::ReasoningDelta>(event)) return std::string(turn_id) + "-agent-reasoning";
  if (const auto* started = std::get_if<ie::HostedToolCallStarted>(&event)) return started->id;
  if (const auto* done = std::get_if<ie::HostedToolCallCompleted>(&event)) return done->id;
  return std::nullopt;
}

std::vector<it::ThreadItemEventKind> item_event_kinds_from_inference_event(const ie::InferenceEvent& event,
                                                                           const std::string& item_id, bool started) {
  std::vector<it::ThreadItemEventKind> out;
  if (const auto* delta = std::get_if<ie::MessageDelta>(&event)) {
    // The first delta gives two events, the start and then the text; later ones give the text
    // alone. The started item is empty because its text arrives in the deltas.
    if (!started) {
      out.push_back(it::ItemStarted{it::AgentMessage{item_id, "", delta->phase, it::ThreadItemStatus::InProgress}});
    }
    out.push_back(it::ItemDelta{item_id, it::AgentMessageText{delta->text, delta->phase}});
  } else if (const auto* reasoning = std::get_if<ie::ReasoningDelta>(&event)) {
    if (!started) out.push_back(it::ItemStarted{it::Reasoning{item_id, {}, {""}, it::ThreadItemStatus::InProgress}});
    out.push_back(it::ItemDelta{item_id, it::ReasoningText{reasoning->text, 0}});
  } else if (const auto* hosted = std::get_if<ie::HostedToolCallStarted>(&event)) {
    if (!started) {
      out.push_back(it::ItemStarted{it::ToolExecution{item_id, hosted->id, hosted->name,
                                                      it::ThreadItemStatus::InProgress, std::nullopt, std::nullopt,
                                                      std::nullopt, std::nullopt}});
    }
  } else if (const auto* done = std::get_if<ie::HostedToolCallCompleted>(&event)) {
    // Sent whether or not a start went out before, so `started` plays no part here.
    out.push_back(it::ItemCompleted{it::ToolExecution{item_id, done->id, done->name, it::ThreadItemStatus::Completed,
                                                      parse_arguments(done->arguments), std::nullopt, std::nullopt,
                                                      std::nullopt}});
  }
  return out;
}

it::ThreadItemEventKind item_event_kind_from_transcript_item(std::string_view turn_id, std::size_t index,
                                                             const kelvo_api::transcript::TranscriptItem& entry) {
  namespace tx = kelvo_api::transcript;
  // A tool call entry becomes a start; every other kind of entry is reported as completed.
  if (const auto* call = tx::item_if<tx::ToolCallRecord>(&entry)) return it::ItemStarted{tool_call_thread_item(*call)};
  auto item = thread_item_from_transcript_item(turn_id, index, entry);
  const std::string t(turn_id);
  if (auto* user = std::get_if<it::UserMessage>(&item)) {
    // The index is the entry's place in the transcript, so a user message at index 3 of turn T
    // becomes T-user-3.
    user->id = streamed_user_item_id(turn_id, index);
  } else if (auto* agent = std::get_if<it::AgentMessage>(&item)) {
    agent->id = t + "-agent-" + agent->phase.value_or("final_answer");
  } else if (auto* reasoning = std::get_if<it::Reasoning>(&item)) {
    reasoning->id = t + "-agent-reasoning";
  }
  return it::ItemCompleted{std::move(item)};
}

std::string streamed_user_item_id(std::string_view turn_id, std::uint64_t n) {
  std::string id = std::string(turn_id) + "-user";
  if (n > 0) id += "-" + std::to_string(n);
  return id;
}

// The divisions cut and do not round: 1,999 gives 1K, 999,999 gives 999K and 1,960,000 gives 1.9M.
std::string format_compact_token_count(std::uint64_t tokens) {
  if (tokens < 1000) return std::to_string(tokens);
  if (tokens < 1'000'000) return std::to_string(tokens / 1000) + "K";
  return std::to_string(tokens / 1'000'000) + "." + std::to_string((tokens / 100'000) % 10) + "M";
}

std::string format_compaction_summary(std::uint32_t before, std::uint32_t after,
                                      std::optional<std::uint64_t> duration_ms) {
  std::string text = "Context compacted: ~" + format_compact_token_count(before) + " \u2192 ~" +
                     format_compact_token_count(after) + " tokens";
  if (!duration_ms) return text;
  std::uint64_t d = *duration_ms;
  text += " in ";
  // 950 gives 950ms, 2,500 gives 2.5s and 12,900 gives 12s. The middle form rounds, so 9,960 shows
  // as 10.0s, while whole seconds are cut.
  if (d < 1000) {
    text += std::to_string(d) + "ms";
  } else if (d < 10'000) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1fs", static_cast<double>(d) / 1000.0);
    text += buffer;
  } else {
    text += std::to_string(d / 1000) + "s";
  }
  return text;
}

}  // namespace kelvo_app_server
