// Media without drawing: data-URL pictures and their header sizes, aspect
// ratios, the icon table and validated SVG drawings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_a2ui/view/theme.hpp"

namespace kelvo_a2ui::media {

struct Picture {
  std::string media_type;  // image/png, image/jpeg, image/webp
  std::string bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// A base64 data URL of a PNG, JPEG or WebP picture within the size limits
// (payload at most 1 MiB, each side 1..4096, at most 4,194,304 pixels);
// only the header is read.
std::optional<Picture> data_picture(std::string_view url);
// Width and height from a picture's header; nothing when unreadable.
std::optional<std::pair<std::uint32_t, std::uint32_t>> picture_size(std::string_view media_type, std::string_view bytes);

// "16/9" as 1.777…, when the quotient lies in 0.1..10.
std::optional<double> ratio(const kelvo_base::Json& value);

}  // namespace kelvo_a2ui::media

namespace kelvo_a2ui::vector {
// SVG path data made of digits, separators and command letters, starting
// with a move.
bool path_data(std::string_view text);
// The SVG document of an "Icon" component.
std::string icon_svg(const kelvo_base::Json& props);
// The SVG document of an "Svg" component; nothing when it fails a check.
std::optional<std::string> drawing_svg(const kelvo_base::Json& props, const render::SurfaceTheme& theme);
// "#rgb", "#rgba", "#rrggbb" or "#rrggbbaa".
std::optional<kelvo_ui::Rgba> hex_color(std::string_view text);
}  // namespace kelvo_a2ui::vector
