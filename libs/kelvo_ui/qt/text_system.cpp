#include "kelvo_ui/qt/text_system.hpp"

#include <QtGui/QFont>
#include <QtGui/QFontMetricsF>
#include <QtGui/QGuiApplication>
#include <QtGui/QTextCharFormat>
#include <QtGui/QTextLayout>
#include <QtGui/QTextOption>

#include <algorithm>
#include <cmath>

#include "kelvo_ui/qt/convert.hpp"
#include "kelvo_ui/shape_cache.hpp"
#include "kelvo_ui/text_input.hpp"

namespace kelvo_ui::qt {

QtTextSystem::QtTextSystem() : cache_(std::make_unique<ShapeCache>()) {}
QtTextSystem::~QtTextSystem() = default;

std::shared_ptr<const ShapedText> QtTextSystem::shape(std::string_view text, const TextStyle::Resolved& style,
                                                      std::optional<float> wrap_width,
                                                      const std::vector<TextHighlight>& highlights) {
  return cache_->shape(text, style, wrap_width, highlights, [&](const TextStyle::Resolved& shape_style) {
    return shape_uncached(text, shape_style, wrap_width, highlights);
  });
}

void QtTextSystem::end_frame() { cache_->end_frame(); }

namespace {

// Caret x for every character boundary of the line's UTF-8 slice.
void fill_carets(const QTextLine& line, const std::string& source, std::size_t start, std::size_t end,
                 const ShapedLine& out, std::optional<std::size_t> stop_at_byte) {
  std::size_t unit = byte_to_utf16(source, start);
  for (std::size_t b = start; b <= end; ++b) {
    if (!is_char_boundary(source, b)) continue;
    if (stop_at_byte && b > *stop_at_byte) break;
    out.carets.emplace_back(b, static_cast<float>(line.cursorToX(static_cast<int>(unit))));
    if (b < end) {
      auto c = static_cast<unsigned char>(source[b]);
      unit += (c & 0xF8) == 0xF0 ? 2 : 1;
    }
  }
}

}  // namespace

std::shared_ptr<const ShapedText> QtTextSystem::shape_uncached(std::string_view text,
                                                               const TextStyle::Resolved& style,
                                                               std::optional<float> wrap_width,
                                                               const std::vector<TextHighlight>& highlights) {
  auto out = std::make_shared<ShapedText>();
  out->highlights = highlights;
  out->text = std::string(text);
  out->style = style;
  QFont font = font_for(style);
  QFontMetricsF metrics(font);
  const float natural = static_cast<float>(metrics.height());
  const float lh = style.line_height > 0 ? style.line_height : natural;
  out->line_height = lh;
  out->ascent = static_cast<float>(metrics.ascent());
  out->descent = static_cast<float>(metrics.descent());
  // Extra line height is shared above and below the glyphs.
  const float baseline_shift = (lh - natural) / 2;

  const bool single = style.truncate || style.white_space == WhiteSpace::NoWrap;
  std::string source = out->text;
  QString qtext = QString::fromStdString(source);
  // Qt's layout breaks lines at U+2028, not at "\n": a hard break becomes
  // one, and a truncated label keeps to one line with a space in its place.
  // Either is one UTF-16 unit, so offsets stay.
  qtext.replace(QLatin1Char('\n'), style.truncate ? QChar(u' ') : QChar(0x2028));
  auto layout_ptr = std::make_shared<QTextLayout>(qtext, font);
  QTextLayout& layout = *layout_ptr;
  QTextOption option;
  option.setWrapMode(single || !wrap_width ? QTextOption::NoWrap : QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.setCacheEnabled(true);
  if (!highlights.empty()) {
    QList<QTextLayout::FormatRange> formats;
    for (const auto& hl : highlights) {
      std::size_t a = std::min(hl.start, source.size());
      std::size_t b = std::clamp(hl.end, a, source.size());
      QTextLayout::FormatRange r;
      r.start = static_cast<int>(byte_to_utf16(source, a));
      r.length = static_cast<int>(byte_to_utf16(source, b)) - r.start;
      if (hl.color) r.format.setForeground(to_qcolor(*hl.color));
      if (hl.background) r.format.setBackground(to_qcolor(*hl.background));
      if (hl.weight) r.format.setFontWeight(static_cast<int>(*hl.weight));
      if (hl.italic) r.format.setFontItalic(true);
      if (hl.monospace) r.format.setFontFamilies({QStringLiteral("monospace")});
      if (hl.underline) r.format.setFontUnderline(true);
      if (hl.strikethrough) r.format.setFontStrikeOut(true);
      if (r.length > 0) formats.push_back(r);
    }
    layout.setFormats(formats);
  }
  struct CaretSpan {
    std::size_t start, end;
    std::optional<std::size_t> stop;
  };
  std::vector<CaretSpan> stops;
  layout.beginLayout();
  Utf16ByteCursor line_bytes(source);
  float y = 0;
  float max_w = 0;
  for (;;) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    if (!single && wrap_width) {
      line.setLineWidth(std::max(1.0f, *wrap_width));
    } else {
      line.setLineWidth(1e7);
    }
    line.setPosition(QPointF(0, y + baseline_shift));
    ShapedLine sl;
    const std::size_t u0 = static_cast<std::size_t>(line.textStart());
    const std::size_t u1 = u0 + static_cast<std::size_t>(line.textLength());
    sl.start = line_bytes.to_byte(u0);
    sl.end = line_bytes.to_byte(u1);
    sl.y = y;
    // A hard break ends the line's text before the "\n".
    std::size_t shown_end = sl.end;
    if (shown_end > sl.start && source[shown_end - 1] == '\n' && !style.truncate) --shown_end;
    sl.display = source.substr(sl.start, shown_end - sl.start);
    sl.width = static_cast<float>(line.naturalTextWidth());
    std::optional<std::size_t> stop;
    if (style.truncate && wrap_width && sl.width > *wrap_width) {
      // The longest prefix that leaves room for the ellipsis.
      const float room = *wrap_width - static_cast<float>(metrics.horizontalAdvance(QString(QChar(0x2026))));
      int cut = line.xToCursor(std::max(0.0f, room), QTextLine::CursorOnCharacter);
      while (cut > 0 && line.cursorToX(cut) > room) --cut;
      std::size_t cut_byte = utf16_to_byte(source, static_cast<std::size_t>(cut));
      sl.display = source.substr(sl.start, cut_byte - sl.start) + std::string(kEllipsis);
      sl.width = static_cast<float>(line.cursorToX(cut)) +
                 static_cast<float>(metrics.horizontalAdvance(QString(QChar(0x2026))));
      stop = cut_byte;
      out->truncated = true;
    }
    stops.push_back({sl.start, shown_end, stop});
    max_w = std::max(max_w, sl.width);
    out->lines.push_back(std::move(sl));
    y += lh;
  }
  layout.endLayout();
  if (out->lines.empty()) {
    ShapedLine empty;
    empty.carets.emplace_back(0, 0.0f);
    out->lines.push_back(empty);
    y = lh;
  } else {
    out->backend = layout_ptr;
    out->caret_source = [layout_ptr, stops = std::move(stops)](const ShapedText& shaped) {
      for (std::size_t i = 0; i < shaped.lines.size() && i < stops.size(); ++i) {
        fill_carets(layout_ptr->lineAt(static_cast<int>(i)), shaped.text, stops[i].start, stops[i].end, shaped.lines[i],
                    stops[i].stop);
      }
    };
  }
  out->size = {std::ceil(max_w), y};
  return out;
}

}  // namespace kelvo_ui::qt
