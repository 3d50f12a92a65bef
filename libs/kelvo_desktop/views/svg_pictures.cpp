/*
 * Turns a picture's bytes into one decoded frame, choosing between QtSvg and the raster decoders
 * by content rather than by file name. load_picture reads the file and asks svg_document to scan
 * the start of the bytes; the answer sends them to render_svg or to images::decode. A failed read
 * or render comes back as text in the result's error field. Nothing is kept between calls.
 */
#include "kelvo_desktop/views/svg_pictures.hpp"

#include <QtCore/QByteArray>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QScreen>
#include <QtSvg/QSvgRenderer>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kelvo_desktop/images/thumbnails.hpp"

namespace kelvo_desktop::views::pictures {

namespace {

// Only the start of a file is looked at to find its root element.
constexpr std::size_t kSniffBytes = 64 * 1024;

bool xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// ASCII only: a byte of a multi-byte UTF-8 name ends the name, and svg_document then refuses the
// element because neither white space, '>' nor '/' follows.
bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == ':';
}

// Past a construct that ends with `end`; npos when it does not end.
std::size_t past(std::string_view s, std::size_t at, std::string_view end) {
  const auto found = s.find(end, at);
  return found == std::string_view::npos ? found : found + end.size();
}

// Past a doctype, whose internal subset in brackets may hold '>'.
std::size_t past_doctype(std::string_view s, std::size_t at) {
  // In `[ <!ENTITY a "b"> ]>` the first '>' is met at depth 1 and passed over; the last one, back
  // at depth 0, ends the doctype.
  int depth = 0;
  for (; at < s.size(); ++at) {
    if (s[at] == '[') ++depth;
    if (s[at] == ']' && depth > 0) --depth;
    if (s[at] == '>' && depth == 0) return at + 1;
  }
  return std::string_view::npos;
}

images::Decoded failed(std::string error, images::Dimensions full = {}) {
  images::Decoded out;
  out.full = full;
  out.error = std::move(error);
  return out;
}

}  // namespace

bool svg_document(std::string_view bytes) {
  // A prolog that fills the whole window, or a construct that does not close within it, ends the
  // loop without a root element, and the bytes then go to the raster decoders.
  std::string_view s = bytes.substr(0, kSniffBytes);
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  std::size_t at = 0;
  while (at != std::string_view::npos && at < s.size()) {
    if (xml_space(s[at])) {
      ++at;
    } else if (s.compare(at, 2, "<?") == 0) {
      at = past(s, at + 2, "?>");
    } else if (s.compare(at, 4, "<!--") == 0) {
      at = past(s, at + 4, "-->");
    } else if (s.compare(at, 9, "<!DOCTYPE") == 0) {
      at = past_doctype(s, at + 9);
    } else if (s[at] == '<') {
      std::size_t end = at + 1;
      while (end < s.size() && name_char(s[end])) ++end;
      const std::string_view name = s.substr(at + 1, end - at - 1);
      // The character after the name must be inside the window, so a bare "<svg" at the very end
      // is not accepted.
      const bool next_ok = end < s.size() && (xml_space(s[end]) || s[end] == '>' || s[end] == '/');
      return next_ok && (name == "svg" || name.ends_with(":svg"));
    } else {
      return false;
    }
  }
  return false;
}

images::Decoded render_svg(std::string_view bytes, std::uint32_t max_side) {
  QSvgRenderer renderer;
  // One still frame: no animation timer on a thread without an event loop.
  renderer.setFramesPerSecond(0);
  if (!renderer.load(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()))) || !renderer.isValid()) {
    return failed("broken SVG document");
  }
  QSizeF declared = renderer.defaultSize();
  if (declared.isEmpty()) declared = renderer.viewBoxF().size();
  if (!(declared.width() > 0) || !(declared.height() > 0)) return failed("the SVG document has no size");
  // Declared sizes beyond 32 bits say only "huge": their ratio still counts.
  const auto side = [](double v) {
    // Clamped before the cast, since converting a double outside the 32-bit range is undefined; a
    // side of 0.3 becomes 1.
    return static_cast<std::uint32_t>(std::clamp(std::ceil(v), 1.0, static_cast<double>(UINT32_MAX)));
  };
  images::Decoded out;
  out.full = {side(declared.width()), side(declared.height())};
  const std::uint32_t bound = std::clamp<std::uint32_t>(max_side, 1, kSvgMaxSide);
  // Kept when the document fits: the bound is a whole number, so a side rounded up cannot pass it.
  images::Dimensions target = out.full;
  const double longer = std::max(declared.width(), declared.height());
  if (longer > bound) {
    // From the declared size itself, whose ratio holds beyond 32 bits.
    const double scale = bound / longer;
    // 8000 x 2000 with a bound of 1000 has the scale 0.125 and gives 1000 x 250. For 10000 x 1 the
    // short side would floor to 0 and is raised to 1, so the image is never empty.
    const auto scaled = [&](double v) {
      return static_cast<std::uint32_t>(std::clamp(std::floor(v * scale), 1.0, static_cast<double>(bound)));
    };
    target = {scaled(declared.width()), scaled(declared.height())};
  }
  QImage image(static_cast<int>(target.width), static_cast<int>(target.height), QImage::Format_RGBA8888_Premultiplied);
  if (image.isNull()) return failed("out of memory", out.full);
  image.fill(Qt::transparent);
  {
    // The painter's scope ends before the conversion below, as an image must not be changed while
    // it is being painted on.
    QPainter painter(&image);
    renderer.render(&painter, QRectF(0, 0, target.width, target.height));
  }
  // Painted with premultiplied alpha, handed on with straight alpha.
  image.convertTo(QImage::Format_RGBA8888);
  images::Pixels pixels;
  pixels.width = target.width;
  pixels.height = target.height;
  const std::size_t row = static_cast<std::size_t>(target.width) * 4;
  pixels.rgba.resize(row * target.height);
  for (std::uint32_t y = 0; y < target.height; ++y) {
    std::memcpy(pixels.rgba.data() + row * y, image.constScanLine(static_cast<int>(y)), row);
  }
  out.pixels = std::move(pixels);
  return out;
}

images::Decoded load_picture(const std::string& path, std::uint32_t max_side, std::uint32_t svg_side) {
  images::FileBytes file = images::read_picture_file(path);
  if (!file.error.empty()) return failed(std::move(file.error));
  if (svg_document(file.bytes)) return render_svg(file.bytes, std::min(max_side, svg_side));
  return images::decode(file.bytes, max_side);
}

std::uint32_t picture_window_svg_side() {
  const QScreen* screen = QGuiApplication::instance() ? QGuiApplication::primaryScreen() : nullptr;
  if (!screen) return 2048;
  const QSize size = screen->size() * screen->devicePixelRatio();
  const auto longer = static_cast<std::uint32_t>(std::max(0, std::max(size.width(), size.height())));
  // A longer side of 800 gives 1600, 400 is raised from 800 to 1024, and 2560 is cut from 5120 to
  // kSvgMaxSide.
  return std::clamp<std::uint32_t>(longer * 2, 1024, kSvgMaxSide);
}

}  // namespace kelvo_desktop::views::pictures
