// Item stream mapping: how streamed inference output and finished transcript
// entries become item events with stable item ids. Pure functions; whether an
// item was already started is the caller's record.
//
// The live stream and a later rebuild of a turn from its transcript name
// agent, reasoning and first user items differently (T-agent-final_answer
// streamed, T-agent-final_answer-2 rebuilt): clients match by id per view.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/inference_events.hpp"
#include "kelvo_api/thread_items.hpp"
#include "kelvo_api/transcript.hpp"

namespace kelvo_app_server {

std::optional<std::string> item_id_for_inference_event(std::string_view turn_id,
                                                        const kelvo_api::inference_events::InferenceEvent& event);
std::vector<kelvo_api::thread::ThreadItemEventKind> item_event_kinds_from_inference_event(
    const kelvo_api::inference_events::InferenceEvent& event, const std::string& item_id, bool started);
kelvo_api::thread::ThreadItemEventKind item_event_kind_from_transcript_item(std::string_view turn_id, std::size_t index,
                                                                            kelvo_api::transcript::TranscriptItem item);
// T "-user" for n = 0, T "-user-" n after.
std::string streamed_user_item_id(std::string_view turn_id, std::uint64_t n);
// 999, 1K, 999K, 1.0M.
std::string format_compact_token_count(std::uint64_t tokens);
// "Context compacted: ~120K → ~8K tokens in 2.5s".
std::string format_compaction_summary(std::uint32_t before, std::uint32_t after,
                                      std::optional<std::uint64_t> duration_ms);

}  // namespace kelvo_app_server
