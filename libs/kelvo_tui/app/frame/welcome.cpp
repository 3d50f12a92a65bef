/*
 * Draws a small logo in the centre of an area and reveals it over a few ticks. Welcome keeps only
 * the tick of the first drawing; each frame is worked out from the distance to it, so missed
 * frames do no harm. rows_below_welcome repeats the vertical placement to find the space under the
 * logo, so the two must change together.
 */
#include "kelvo_tui/app/frame/welcome.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "kelvo_term/widgets/paragraph.hpp"

namespace kelvo_tui::app::frame {

namespace {

constexpr std::array<std::string_view, kWelcomeHeight> kLogo = {
    "   ╲ │ ╱   ",
    "    ╲│╱    ",
    " ────✦──── ",
    "    ╱│╲    ",
    "   ╱ │ ╲   ",
};

// The tick from which each row shows: the bar first, then the inner
// strokes, then the outer ones.
constexpr std::array<std::uint64_t, kWelcomeHeight> kShownFrom = {4, 2, 0, 2, 4};
// One tick after the outer rows appear: the full logo is bold at elapsed 4 and muted from 5 on.
constexpr std::uint64_t kSettledAt = 5;

}  // namespace

void render_welcome(Welcome& welcome, kelvo_term::Buffer& buf, kelvo_term::Rect area, const Theme& theme,
                    std::uint64_t tick) {
  // Returns before the first tick is stored, so in an area that is too small the animation waits
  // until the logo fits.
  if (area.width < kWelcomeWidth || area.height < kWelcomeHeight) return;
  if (!welcome.first_frame) welcome.first_frame = tick;
  // A tick lower than the stored one counts as 0 instead of wrapping to a huge elapsed time.
  const std::uint64_t elapsed = tick >= *welcome.first_frame ? tick - *welcome.first_frame : 0;
  const bool settling = elapsed < kSettledAt;
  kelvo_term::Style style = kelvo_term::Style{}.with_fg(settling ? theme.accent_soft : theme.muted);
  if (settling) style = style.add(kelvo_term::Modifier::Bold);

  std::vector<kelvo_term::Line> lines;
  for (std::size_t row = 0; row < kLogo.size(); ++row) {
    // A hidden row becomes an empty line, so the others keep their places: at elapsed 2 only the
    // middle three show.
    lines.push_back(elapsed >= kShownFrom[row] ? kelvo_term::Line(kLogo[row], style) : kelvo_term::Line());
  }
  const std::uint32_t x = std::uint32_t{area.x} + (area.width - kWelcomeWidth) / 2u;
  const std::uint32_t y = std::uint32_t{area.y} + (area.height - kWelcomeHeight) / 2u;
  // Shortens a side so that start plus size stays within 65535.
  const auto cut = [](std::uint32_t start, std::uint16_t size) {
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(size, 0xFFFFu - std::min<std::uint32_t>(start, 0xFFFF)));
  };
  const kelvo_term::Rect logo{static_cast<std::uint16_t>(std::min<std::uint32_t>(x, 0xFFFF)),
                              static_cast<std::uint16_t>(std::min<std::uint32_t>(y, 0xFFFF)), cut(x, kWelcomeWidth),
                              cut(y, kWelcomeHeight)};
  kelvo_term::Paragraph(kelvo_term::Text(std::move(lines))).render(logo, buf);
}

std::optional<kelvo_term::Rect> rows_below_welcome(kelvo_term::Rect area) {
  if (area.width < kWelcomeWidth || area.height < kWelcomeHeight) return std::nullopt;
  // As render_welcome places the logo.
  const std::uint32_t below = (area.height - kWelcomeHeight) / 2u + kWelcomeHeight + 1u;
  // Logo, margin above and one blank row may use up the area: with 5 logo rows, a height of 20
  // leaves 7 rows from row 13, and a height of 6 leaves none.
  if (below >= area.height) return std::nullopt;
  return kelvo_term::Rect{area.x, static_cast<std::uint16_t>(area.y + below), area.width,
                          static_cast<std::uint16_t>(area.height - below)};
}

}  // namespace kelvo_tui::app::frame
