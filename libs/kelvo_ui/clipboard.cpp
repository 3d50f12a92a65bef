/*
 * Names the file extension for an image format and gathers the text out of a clipboard item's
 * mixed entries.
 */
#include "kelvo_ui/clipboard.hpp"

namespace kelvo_ui {

const char* image_extension(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png: return "png";
    case ImageFormat::Jpeg: return "jpg";
    case ImageFormat::Webp: return "webp";
    case ImageFormat::Gif: return "gif";
    case ImageFormat::Svg: return "svg";
    case ImageFormat::Bmp: return "bmp";
    case ImageFormat::Tiff: return "tiff";
    case ImageFormat::Ico: return "ico";
    case ImageFormat::Pnm: return "pnm";
  }
  // Reached only by a value outside the enumerators.
  return "png";
}

// Nothing is put between entries: "ab", an image and "cd" give "abcd".
std::string ClipboardItem::text() const {
  std::string out;
  for (const auto& e : entries) {
    if (const auto* s = std::get_if<ClipboardString>(&e)) out += s->text;
  }
  return out;
}

}  // namespace kelvo_ui
