// What a resumed thread shows: the items not shown yet (each once across
// all pages of the thread), the split between the newest items drawn at once
// and the older ones kept back, and the thread's title, count, last finished
// turn and recovery warnings. Pure functions: no input, output or UI state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kelvo_api/lifecycle.hpp"
#include "kelvo_protocol/thread.hpp"
#include "kelvo_tui/app/timeline/history.hpp"

namespace kelvo_tui::app::resume {

using timeline::ResumeItem;

// Items restored at once when a thread is resumed.
inline constexpr std::size_t kRecentItems = 160;
// Kept-back items and server pages shown per scroll to the top.
inline constexpr std::size_t kOlderBatch = 120;

// What one turn has shown so far, over every page of one thread.
struct SeenTurn {
  std::unordered_set<std::string> item_ids;
  // Some page of the turn held an assistant message with visible text.
  bool has_answer = false;
};
using SeenTurns = std::unordered_map<std::string, SeenTurn>;

// The items of `turns` not in `seen` yet, in turn order and item order; the
// last visible answer of a settled turn carries its completion, at most once
// per turn and never for the active turn.
std::vector<ResumeItem> take_unseen_items(std::vector<kelvo_protocol::Turn> turns,
                                          const std::optional<std::string>& active_turn_id, SeenTurns& seen);

struct SplitItems {
  std::vector<ResumeItem> older;   // kept back, oldest first
  std::vector<ResumeItem> recent;  // drawn now
};
// The newest 160 items are recent; with `prefer_compaction`, a split just
// after the last compaction wins when no more than 160 items follow it.
SplitItems split_resume_items(std::vector<ResumeItem> items, bool prefer_compaction);

// A title made from a prompt, by the one thread-title rule
// (kelvo_api/thread_title.hpp); empty for blank text.
std::string title_from_prompt(std::string_view text);
// The first non-blank prompt, trimmed, as title_from_prompt cuts it; none
// without one.
std::optional<std::string> title_from_thread(const kelvo_protocol::Thread& thread);
// The server's count when it sent one, else the user and agent messages.
std::uint64_t message_count_from_thread(const kelvo_protocol::Thread& thread);
// The newest settled turn of the listed turns; without turns, the latest
// "completed" lifecycle record of the thread. Never the active turn.
std::optional<std::string> last_completed_turn(const kelvo_protocol::Thread& thread,
                                               const kelvo_api::lifecycle::TurnLifecycleSnapshot& lifecycle);
// The non-empty blocks joined by a blank line.
std::string reasoning_blocks_text(const std::vector<std::string>& blocks);
// "Auto selected provider / model (thinking high)" and the like.
std::string routing_decision_summary(const kelvo_api::thread::RoutingDecision& item);
// The lines about reconciled turns and skipped corrupt lifecycle records;
// none when there is nothing to warn about.
std::optional<std::string> lifecycle_recovery_warning(std::string_view thread_id,
                                                      const kelvo_api::lifecycle::TurnLifecycleSnapshot& lifecycle);

}  // namespace kelvo_tui::app::resume
