// The bands of a normal frame, top to bottom, and the rows each one gets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "kelvo_term/buffer.hpp"

namespace kelvo_tui::app::frame {

enum class Band : std::uint8_t {
  Header,
  Timeline,
  EventLog,
  Images,
  Queued,
  Plan,
  WorkflowTrigger,
  InlineMenu,
  SlashPreview,
  BackendAbove,
  Composer,
  BackendBelow,
  WorkflowProgress,
  SlashMenu,
  MentionMenu,
  Footer,
};
inline constexpr std::size_t kBandCount = 16;

// The rows each optional band asks for; 0 leaves the band out. The header,
// timeline, composer and footer are always there.
struct BandHeights {
  std::uint16_t event_log = 0;
  std::uint16_t images = 0;
  std::uint16_t queued = 0;
  std::uint16_t plan = 0;
  std::uint16_t workflow_trigger = 0;
  std::uint16_t inline_menu = 0;
  std::uint16_t slash_preview = 0;
  std::uint16_t backend_above = 0;
  std::uint16_t composer = 4;
  std::uint16_t backend_below = 0;
  std::uint16_t workflow_progress = 0;
  std::uint16_t slash_menu = 0;
  std::uint16_t mention_menu = 0;
};

// One rectangle per present band.
struct FrameLayout {
  std::array<std::optional<kelvo_term::Rect>, kBandCount> bands;
  const std::optional<kelvo_term::Rect>& operator[](Band band) const { return bands[static_cast<std::size_t>(band)]; }
};

// The timeline asks for at least this many rows.
inline constexpr std::uint16_t kTimelineMinRows = 5;

// Splits `area` into the present bands, packed from the top. The timeline
// takes every row the others leave. When the frame is too short for all of
// them, the fixed bands keep their lengths from the bottom up (the footer
// first, then the composer and what sits around it, the header last) and the
// timeline gives up its rows before any of them: what the user types and
// the state line stay visible longest.
FrameLayout layout_frame(kelvo_term::Rect area, const BandHeights& heights);

// Heights of the bands whose size is a count of entries.
std::uint16_t queued_band_height(std::size_t prompts);   // heading, 3 prompts, one "more" line
std::uint16_t plan_band_height(std::size_t items);       // 8 items and one "more" line
std::uint16_t inline_menu_height(std::size_t matches);   // 12 matches and a heading
std::uint16_t slash_menu_height(std::size_t matches);    // 18 matches and a heading
std::uint16_t mention_menu_height(std::size_t matches);  // 12 matches and a heading
// The most rows each backend widget may take: (frame height - 16) / 2.
std::uint16_t backend_widget_limit(std::uint16_t frame_height);

}  // namespace kelvo_tui::app::frame
