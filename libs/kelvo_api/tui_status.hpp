// Status-line segments of the terminal UI: the record an extension registers
// for each segment, the facts a segment is rendered from, and the eight
// built-in segments of the default terminal-UI extension.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/policy_mode.hpp"

namespace kelvo_api::thread {
struct ThreadUsageMetadata;
}  // namespace kelvo_api::thread

namespace kelvo_api::tui_status {

// What the status line knows at the moment of drawing. It borrows every text
// and the usage record: it must not outlive the values it was filled from,
// and renders must not keep it.
struct StatusContext {
  std::string_view thread_id;
  std::optional<std::string_view> thread_title;
  std::uint64_t mcp_server_count = 0;
  std::optional<std::string_view> model;  // the active model reference
  std::optional<std::string_view> profile;  // the active model harness profile
  std::optional<std::string_view> profile_description;
  const thread::ThreadUsageMetadata* usage = nullptr;  // the thread's token totals, when known
  std::optional<std::string_view> git_branch;  // best effort
  // Present when a version-control status is known.
  std::optional<std::string_view> vcs_provider_name;
  std::optional<std::string_view> vcs_active_line;
  // The runner the thread is bound to; the three are present together.
  std::optional<std::string_view> runner_name;
  std::optional<std::string_view> runner_provider;
  std::optional<std::string_view> runner_state;
  policy_mode::PolicyMode mode = policy_mode::PolicyMode::Default;
};

struct StatusSegmentOutput {
  std::string text;
  std::optional<std::string> description;  // for a tooltip or a detail view
  std::uint8_t tone = 0;  // style class 0 to 4; 4 marks a failure
  friend bool operator==(const StatusSegmentOutput&, const StatusSegmentOutput&) = default;
};

// Computes a segment. It may be called any number of times, from any thread,
// and must not change anything.
using StatusRender = std::function<StatusSegmentOutput(const StatusContext&)>;

struct StatusSegment {
  std::string id;
  std::uint32_t priority = 0;   // rank in the line
  std::uint16_t min_width = 0;  // least width in terminal cells
  // Shared: copies of a segment share one render function.
  std::shared_ptr<const StatusRender> render;
};

// One source of the command palette.
struct PaletteSourceDescriptor {
  std::string id;
  std::string title;
  std::int32_t priority = 0;
  friend bool operator==(const PaletteSourceDescriptor&, const PaletteSourceDescriptor&) = default;
};

// The built-in segments, freshly built on each call, in line order: "mode",
// "model", "profile", "thread", "branch", "usage", "mcp", "runner".
std::vector<StatusSegment> built_in_status_segments();

}  // namespace kelvo_api::tui_status
