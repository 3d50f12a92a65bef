/*
 * Turns the frame's height and the rows each band asks for into one rectangle per band. The split
 * first adds up the fixed bands, then either lets the timeline stretch or rations rows when they
 * don't fit. The small height functions turn entry counts into row counts of the kind that split
 * takes as input, with 0 meaning the band is left out. Nothing is kept between calls.
 */
#include "kelvo_tui/app/frame/layout.hpp"

#include <algorithm>
#include <vector>

#include "kelvo_term/layout.hpp"

namespace kelvo_tui::app::frame {

// The entries of `asked` are indexed by the numeric value of `Band`, so their order must match the
// enum; a band added to one must be added to the other and to `kBandCount`.
FrameLayout layout_frame(kelvo_term::Rect area, const BandHeights& h) {
  // Band order; 0 rows for an optional band means absent. The timeline's
  // entry is a placeholder.
  const std::array<std::uint16_t, kBandCount> asked = {1,
                                                       0,
                                                       h.event_log,
                                                       h.images,
                                                       h.queued,
                                                       h.plan,
                                                       h.workflow_trigger,
                                                       h.inline_menu,
                                                       h.slash_preview,
                                                       h.backend_above,
                                                       h.composer,
                                                       h.backend_below,
                                                       h.workflow_progress,
                                                       h.slash_menu,
                                                       h.mention_menu,
                                                       1};
  const auto is_present = [&](std::size_t i) {
    const auto band = static_cast<Band>(i);
    return band == Band::Header || band == Band::Timeline || band == Band::Composer || band == Band::Footer ||
           asked[i] != 0;
  };
  const auto timeline = static_cast<std::size_t>(Band::Timeline);

  // Summed in 32 bits, since the 16-bit heights together could wrap and make a crowded frame seem
  // to fit.
  std::uint32_t fixed = 0;
  for (std::size_t i = 0; i < kBandCount; ++i) {
    if (i != timeline && is_present(i)) fixed += asked[i];
  }

  std::vector<kelvo_term::Constraint> constraints;
  std::vector<std::size_t> order;
  // With only the default composer, fixed is 1 + 4 + 1 = 6, so 11 rows or more take this branch;
  // at 24 the timeline gets 18.
  if (fixed + kTimelineMinRows <= area.height) {
    for (std::size_t i = 0; i < kBandCount; ++i) {
      if (!is_present(i)) continue;
      order.push_back(i);
      constraints.push_back(i == timeline ? kelvo_term::Constraint::min(kTimelineMinRows)
                                          : kelvo_term::Constraint::length(asked[i]));
    }
  } else {
    // Too short: hand out the rows from the bottom band up, the timeline
    // taking only what is left after every fixed band.
    std::array<std::uint16_t, kBandCount> got{};
    std::uint16_t left = area.height;
    // At height 8 with the defaults, the footer takes 1, the composer 4 and the header 1, leaving
    // the timeline 2. At height 5 the header and timeline get 0 but still count as present.
    for (std::size_t k = kBandCount; k-- > 0;) {
      if (k == timeline || !is_present(k)) continue;
      got[k] = std::min(asked[k], left);
      left = static_cast<std::uint16_t>(left - got[k]);
    }
    got[timeline] = left;
    for (std::size_t i = 0; i < kBandCount; ++i) {
      if (!is_present(i)) continue;
      order.push_back(i);
      constraints.push_back(kelvo_term::Constraint::length(got[i]));
    }
  }

  std::vector<kelvo_term::Rect> rects;
  kelvo_term::Layout::vertical(std::move(constraints)).split(area, rects);
  FrameLayout out;
  // Rectangles come back in constraint order, so `order` maps each to its band; absent bands stay
  // empty.
  for (std::size_t k = 0; k < order.size() && k < rects.size(); ++k) out.bands[order[k]] = rects[k];
  return out;
}

std::uint16_t queued_band_height(std::size_t prompts) {
  if (prompts == 0) return 0;
  // Five prompts give 1 + 3 + 1 = 5 rows; three give 4.
  return static_cast<std::uint16_t>(1 + std::min<std::size_t>(prompts, 3) + (prompts > 3 ? 1 : 0));
}

std::uint16_t plan_band_height(std::size_t items) {
  if (items == 0) return 0;
  return static_cast<std::uint16_t>(std::min<std::size_t>(items, 8) + (items > 8 ? 1 : 0));
}

std::uint16_t inline_menu_height(std::size_t matches) {
  return matches == 0 ? 0 : static_cast<std::uint16_t>(std::min<std::size_t>(matches, 12) + 1);
}

std::uint16_t slash_menu_height(std::size_t matches) {
  return matches == 0 ? 0 : static_cast<std::uint16_t>(std::min<std::size_t>(matches, 18) + 1);
}

std::uint16_t mention_menu_height(std::size_t matches) { return inline_menu_height(matches); }

std::uint16_t backend_widget_limit(std::uint16_t frame_height) {
  // The guard keeps a negative difference from becoming a huge unsigned height. 24 rows give 4,
  // and 17 still give 0.
  return frame_height > 16 ? static_cast<std::uint16_t>((frame_height - 16) / 2) : 0;
}

}  // namespace kelvo_tui::app::frame
