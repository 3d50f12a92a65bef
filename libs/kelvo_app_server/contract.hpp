// The protocol contract: how stored thread metadata, snapshots and the
// runtime's live state become the threads, turns and items clients see.
// Plain functions without shared state; none of them fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/events/envelope.hpp"
#include "kelvo_api/thread.hpp"
#include "kelvo_api/thread_history.hpp"
#include "kelvo_api/thread_projection.hpp"
#include "kelvo_api/thread_store.hpp"
#include "kelvo_api/tools.hpp"
#include "kelvo_api/transcript.hpp"
#include "kelvo_protocol/rpc.hpp"
#include "kelvo_protocol/thread.hpp"
#include "kelvo_protocol/thread_params.hpp"

namespace kelvo_app_server {

// "Untitled thread" stands in for a missing or blank title; "mock" for a
// missing provider or model.
kelvo_protocol::Thread protocol_thread_from_metadata(kelvo_api::thread::ThreadMetadata metadata,
                                                     std::optional<std::vector<kelvo_protocol::Turn>> turns,
                                                     kelvo_protocol::ThreadStatus status);
// Idle drops any flags; running keeps them in order.
kelvo_protocol::ThreadStatus thread_status_for_activity(std::optional<std::string> active_turn_id,
                                                        std::vector<std::string> flags);

kelvo_protocol::Turn protocol_turn_from_items(const kelvo_api::thread::TurnRecord& turn,
                                              std::vector<kelvo_protocol::Item> items);
// Turns in start order (stable), running turns showing their streamed items,
// terminal outcomes restored from the snapshot's turn events.
std::vector<kelvo_protocol::Turn> protocol_turns_from_snapshot(const kelvo_api::thread::ThreadSnapshot& snapshot);
// Takes the item's texts: a caller that keeps its item passes a copy.
kelvo_protocol::Item thread_item_from_transcript_item(std::string_view turn_id, std::size_t index,
                                                      kelvo_api::transcript::TranscriptItem item);
// A turn's compaction item: T "-compaction" for the turn's first compaction
// record, T "-compaction-" index (the record's place in the turn's
// transcript) for each later one. Readers and the live item stream both
// name them so, and the history index names the later ones so too.
std::string compaction_item_id(std::string_view turn_id, std::size_t index, bool first);
// The item of a tool call, its arguments read from the record's text (which
// may be tens of megabytes: the record is only read, never copied).
// Tool calls rebuilt from the transcript carry no effect: each is given what
// its tool declares, as the live call's events told it, so that a stored
// turn shows a command the way it showed while running.
void announce_declared_effects(std::vector<kelvo_protocol::Turn>& turns,
                               const kelvo_api::tools::ToolRegistry& registry);

kelvo_protocol::Item tool_call_thread_item(const kelvo_api::transcript::ToolCallRecord& call);
// Appends the routing decisions of `projected` that `items` lacks; drops the rest.
void merge_supplemental_projected_items(std::vector<kelvo_protocol::Item>& items,
                                        std::vector<kelvo_protocol::Item> projected);
// Sets completed, failed and interrupted outcomes from the last terminal
// event of each turn.
void restore_outcomes(std::vector<kelvo_protocol::Turn>& turns,
                      const std::vector<kelvo_api::events::EventEnvelope>& events);

// Shows as interrupted each unfinished turn whose last lifecycle record in
// `states` marks it recovered: its process ended while it ran.
void restore_recovered(std::vector<kelvo_protocol::Turn>& turns,
                       const std::vector<kelvo_api::extension_state::ExtensionStateRecord>& states);

// Why a tool call that a turn ended with `turn_status` left without a result
// failed; nothing while the turn runs.
std::optional<std::string> unfinished_tool_call_error(std::string_view turn_status);
// Shows each tool call that an ended turn left without a result (an
// interrupt, a time-out or a shutdown aborted it) as failed, as its live item
// ended.
void settle_unfinished_tool_calls(std::vector<kelvo_protocol::Turn>& turns);

// A stored history turn as clients see it; a failed turn's error is the
// stored text as a JSON string.
kelvo_protocol::Turn protocol_history_turn(kelvo_api::thread::history::ThreadHistoryTurn turn);

// Client thread ids become folder names in the thread store: every one
// passes the saved-id check before it reaches anything that may touch the
// disk. -32602 "invalid saved thread id" otherwise.
std::optional<kelvo_protocol::JsonRpcError> check_client_thread_id(const std::string& thread_id);

// The "text" items' texts joined by "\n"; the fallback (or "") when blank.
std::string protocol_turn_message(const std::vector<kelvo_protocol::TurnInputItem>& input,
                                  const std::optional<std::string>& fallback);
// The same for parameters the caller is done with: a lone text item or the
// fallback is moved out, not copied (a prompt may be tens of megabytes).
std::string take_protocol_turn_message(std::vector<kelvo_protocol::TurnInputItem>& input,
                                       std::optional<std::string>& fallback);
std::vector<kelvo_api::transcript::InputImage> protocol_turn_images(
    const std::vector<kelvo_protocol::TurnInputItem>& input);

// Whole seconds since the Unix epoch, whatever the value's offset.
inline std::int64_t unix_seconds(const kelvo_base::DateTime& time) { return time.unix_seconds(); }

}  // namespace kelvo_app_server
