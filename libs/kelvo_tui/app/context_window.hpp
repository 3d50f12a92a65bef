// How full the model's context window is: the per-turn breakdown by kind,
// the counter at the right of the top status line, its hover zone and the
// popup that breaks the context down.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_term/buffer.hpp"
#include "kelvo_term/text.hpp"
#include "kelvo_tui/app/pickers/types.hpp"

namespace kelvo_api::events::core_events {
struct ContextBlockAdded;
struct ContextAssemblyCompleted;
}  // namespace kelvo_api::events::core_events
namespace kelvo_api::skills {
struct SkillIndexRendered;
}

namespace kelvo_tui::app {

struct Theme;

// FNV-1 (multiply, then XOR) of the id's bytes.
std::uint64_t context_turn_hash(std::string_view turn_id);

// What the current turn's context is made of. Counts saturate.
struct ContextWindowBreakdown {
  std::optional<std::uint64_t> turn_hash;
  std::uint64_t system_tokens = 0;
  std::uint64_t skill_tokens = 0;
  std::uint64_t retrieved_tokens = 0;
  std::uint64_t other_tokens = 0;
  std::uint64_t assembled_tokens = 0;
  // Raised only, from usage reports without a context size.
  std::uint64_t input_tokens = 0;
  std::uint64_t cached_input_tokens = 0;
  std::uint64_t output_tokens = 0;

  void start_context_turn(std::string_view turn_id);
  void record_context_block(const kelvo_api::events::core_events::ContextBlockAdded& event);
  void record_skill_index(const kelvo_api::skills::SkillIndexRendered& event);
  void record_context_completed(const kelvo_api::events::core_events::ContextAssemblyCompleted& event);
  friend bool operator==(const ContextWindowBreakdown&, const ContextWindowBreakdown&) = default;
};

// 999, 1K, 999K, 1.0M, 12.3M: truncated, never rounded up.
std::string compact_token_count(std::uint64_t n);

struct ContextWindowCounter {
  std::uint64_t used = 0;
  std::uint64_t window = 0;
  bool hovered = false;

  std::vector<kelvo_term::Span> spans(const Theme& theme) const;
  // The counter sits at the right end of row 0, ending at `right_edge`.
  bool hit_test(std::uint16_t right_edge, std::uint16_t row, std::uint16_t column) const;
};

kelvo_term::Line context_popup_row(std::string_view label, std::uint64_t tokens, kelvo_term::Color colour,
                                   std::uint16_t width, const Theme& theme);
void render_context_window_popup(kelvo_term::Buffer& buf, kelvo_term::Rect area, const ContextWindowCounter& counter,
                                 const ContextWindowBreakdown& breakdown, const Theme& theme);

// The first option of the pair gives its window (which may be absent).
std::optional<std::uint32_t> context_window_from_options(const std::vector<pickers::ProviderOption>& options,
                                                         std::string_view provider, std::string_view model);

}  // namespace kelvo_tui::app
