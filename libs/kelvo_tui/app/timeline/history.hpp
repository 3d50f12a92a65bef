// Older pages of a resumed thread put in front of the timeline: stored
// items shown as already finished, with no reveal animation.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/thread_items.hpp"
#include "kelvo_tui/app/timeline/model.hpp"

namespace kelvo_tui::app::timeline {

// One stored item of a resumed thread with the turn it belongs to; agent
// messages that answer a settled turn carry its completion.
struct ResumeItem {
  kelvo_api::thread::ThreadItem item;
  std::shared_ptr<const std::string> turn_id;
  std::optional<MessageCompletion> completion;
};

// What the restore borrows from the rest of the terminal UI. Every member
// may be left empty: prompts are then shown as stored, routing decisions get
// a short built-in summary, tool calls show no image previews and user
// images are not shown.
struct HistoryServices {
  StoredImages* stored_images = nullptr;
  // The display form of a stored prompt (its text and attached file names).
  std::function<std::string(std::string_view)> display_prompt;
  // The one-line summary of a routing decision.
  std::function<std::string(const kelvo_api::thread::RoutingDecision&)> routing_summary;
  // The image files a finished tool call names in its arguments or output.
  std::function<std::vector<std::filesystem::path>(const ToolTimelineTool&)> tool_image_paths;
};

// Whether a stored user message is one the agent's turn guards wrote into
// the thread (unfinished todos, the verification gate, the task ledger, the
// eval deadline) rather than one the user typed: a resumed thread shows
// those as the system's.
bool is_harness_prompt(std::string_view text);

}  // namespace kelvo_tui::app::timeline
