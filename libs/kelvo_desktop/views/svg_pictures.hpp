// SVG documents among the conversation's pictures: recognised from their
// bytes and rendered through QtSvg to one frame at a bounded size, whatever
// width and height the document declares.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kelvo_desktop/images/decode.hpp"

namespace kelvo_desktop::views::pictures {

// The longest side an SVG is ever rendered at: a square of it is the 64 MiB
// of pixels the raster decoders allow.
inline constexpr std::uint32_t kSvgMaxSide = 4096;

// Whether the bytes are an uncompressed SVG document: after an optional
// byte-order mark, XML declaration, comments and doctype, the root element
// is <svg> (or a prefixed svg).
bool svg_document(std::string_view bytes);

// The document drawn to one frame whose longer side is at most `max_side`
// (and at most kSvgMaxSide), never larger than the size it declares;
// `full` is that declared size (its viewBox's when it names none). A
// broken or sizeless document is an ordinary error. Safe on a worker
// thread while the application object exists.
images::Decoded render_svg(std::string_view bytes, std::uint32_t max_side);

// Reads a picture file and decodes it: an SVG document through render_svg
// at most `svg_side` on its longer side, anything else through the raster
// decoders at most `max_side`.
images::Decoded load_picture(const std::string& path, std::uint32_t max_side, std::uint32_t svg_side);

// How large the picture window renders an SVG: twice the primary screen's
// longer side in device pixels, from 1024 to kSvgMaxSide (2048 without a
// screen). UI thread.
std::uint32_t picture_window_svg_side();

}  // namespace kelvo_desktop::views::pictures
