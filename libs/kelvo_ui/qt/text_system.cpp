#include "kelvo_ui/qt/text_system.hpp"

#include <QtCore/QTextBoundaryFinder>
#include <QtGui/QFont>
#include <QtGui/QFontMetricsF>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QTextCharFormat>
#include <QtGui/QTextLayout>
#include <QtGui/QTextOption>

#include <algorithm>
#include <cmath>

#include "kelvo_ui/qt/convert.hpp"
#include "kelvo_ui/shape_cache.hpp"
#include "kelvo_ui/text_input.hpp"

namespace kelvo_ui::qt {

const QtTextLayouts::Run* QtTextLayouts::run_of(std::size_t line) const {
  auto it = std::upper_bound(runs.begin(), runs.end(), line, [](std::size_t l, const Run& r) { return l < r.first; });
  if (it == runs.begin()) return nullptr;
  --it;
  return line < it->first + it->count ? &*it : nullptr;
}

PieceGlyphs::PieceGlyphs(std::size_t kept) : kept_(std::max<std::size_t>(kept, 1)) {}
PieceGlyphs::~PieceGlyphs() = default;

PieceGlyphs& PieceGlyphs::shared() {
  static PieceGlyphs pieces;
  return pieces;
}

void PieceGlyphs::drew(const std::shared_ptr<const QTextLayout>& layout) {
  if (!layout) return;
  if (!recent_.empty() && recent_.back().lock() == layout) return;  // the same piece's next line
  std::erase_if(recent_, [&](const std::weak_ptr<const QTextLayout>& w) { return w.expired() || w.lock() == layout; });
  recent_.push_back(layout);
  while (recent_.size() > kept_) {
    if (auto oldest = recent_.front().lock()) {
      // QTextLayout::draw lets a layout's shaping go when it ends, for a
      // layout that does not keep its glyphs; a clip above every line
      // draws nothing, so that is all it does.
      static QImage none(1, 1, QImage::Format_ARGB32_Premultiplied);
      QPainter p(&none);
      oldest->draw(&p, QPointF(0, 0), {}, QRectF(0, -4.0e6, 1, 1));
    }
    recent_.erase(recent_.begin());
  }
}

bool PieceGlyphs::keeps(const QTextLayout* layout) const {
  return std::any_of(recent_.begin(), recent_.end(), [&](const auto& w) { return w.lock().get() == layout; });
}

QtTextSystem::QtTextSystem(std::size_t piece_bytes)
    : piece_bytes_(std::max<std::size_t>(piece_bytes, 1)), cache_(std::make_unique<ShapeCache>()) {}
QtTextSystem::~QtTextSystem() = default;

std::shared_ptr<const ShapedText> QtTextSystem::shape(std::string_view text, const TextStyle::Resolved& style,
                                                      std::optional<float> wrap_width,
                                                      const std::vector<TextHighlight>& highlights) {
  return cache_->shape(text, style, wrap_width, highlights, [&](const TextStyle::Resolved& shape_style) {
    // A label cut to one line is never long enough to be worth pieces.
    if (text.size() > piece_bytes_ && !shape_style.truncate) {
      return shape_in_pieces(text, shape_style, wrap_width, highlights);
    }
    return shape_uncached(text, shape_style, wrap_width, highlights);
  });
}

void QtTextSystem::end_frame() { cache_->end_frame(); }

namespace {

// Caret x for every character boundary of the line's UTF-8 slice, whose
// start is `unit` in UTF-16.
void fill_carets(const QTextLine& line, const std::string& source, std::size_t start, std::size_t end, std::size_t unit,
                 const ShapedLine& out, std::optional<std::size_t> stop_at_byte) {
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

// Qt wraps a line at a word boundary when it can, and only when the text up to
// the next place where it may break overflows does it break anywhere. Finding
// that place scans ahead, so each line of a long stretch with nowhere to
// break costs the rest of the stretch. Stretches longer than this are laid
// out line by line breaking anywhere.
constexpr int kFarBreak = 2048;

// Whether the text holds a character of a right-to-left script or a
// right-to-left mark. Only a text without one is shaped in pieces: its
// lines are then left to right whatever comes before them, where one with
// such characters takes its direction and its numbers' order from the text
// before each line.
bool may_run_right_to_left(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (i + len > n) return false;
    char32_t cp = len == 4 ? c & 0x07u : len == 3 ? c & 0x0Fu : len == 2 ? c & 0x1Fu : c;
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3Fu);
    if ((cp >= 0x0590 && cp <= 0x08FF) || cp == 0x200F || cp == 0x202B || cp == 0x202E || cp == 0x2067 ||
        (cp >= 0xFB1D && cp <= 0xFDFF) || (cp >= 0xFE70 && cp <= 0xFEFF) || (cp >= 0x10800 && cp <= 0x10FFF) ||
        (cp >= 0x1E800 && cp <= 0x1EFFF)) {
      return true;
    }
    i += len;
  }
  return false;
}

// The stretches of more than kFarBreak UTF-16 units in which Qt's wrapping
// finds no place to break: no white space and no line-break opportunity.
std::vector<std::pair<int, int>> unbreakable_stretches(const QString& text) {
  std::vector<std::pair<int, int>> out;
  const int n = static_cast<int>(text.size());
  // White space ends every such stretch: most texts are done with this look.
  bool any = false;
  for (int i = 0, from = 0; i <= n && !any; ++i) {
    if (i == n || text[i].isSpace()) {
      any = i - from > kFarBreak;
      from = i + 1;
    }
  }
  if (!any) return out;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Line, text);
  auto add = [&](int a, int b) {
    if (b - a > kFarBreak) out.emplace_back(a, b);
  };
  int prev = 0;
  for (qsizetype at = finder.toNextBoundary(); at != -1; at = finder.toNextBoundary()) {
    int from = prev;
    for (int i = prev; i < at; ++i) {
      if (text[i].isSpace()) {
        add(from, i);
        from = i + 1;
      }
    }
    add(from, static_cast<int>(at));
    prev = static_cast<int>(at);
  }
  return out;
}

}  // namespace

std::shared_ptr<const ShapedText> QtTextSystem::shape_uncached(std::string_view text,
                                                               const TextStyle::Resolved& style,
                                                               std::optional<float> wrap_width,
                                                               const std::vector<TextHighlight>& highlights,
                                                               bool keep_glyphs) {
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
  const std::string& source = out->text;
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
  layout.setCacheEnabled(keep_glyphs);
  if (!highlights.empty()) {
    QList<QTextLayout::FormatRange> formats;
    // Highlights come in text order: one walk over the text, not one per
    // highlight (a paragraph of many inline code spans has thousands).
    Utf16ByteCursor units(source);
    for (const auto& hl : highlights) {
      std::size_t a = std::min(hl.start, source.size());
      std::size_t b = std::clamp(hl.end, a, source.size());
      QTextLayout::FormatRange r;
      r.start = static_cast<int>(units.to_utf16(a));
      r.length = static_cast<int>(units.to_utf16(b)) - r.start;
      if (hl.color) r.format.setForeground(to_qcolor(*hl.color));
      // Backgrounds are painted from the highlights, so that a selection
      // can take their place without a new layout: the range stays, so the
      // text is itemised as it was.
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
    std::size_t start, end, unit;
    std::optional<std::size_t> stop;
  };
  std::vector<CaretSpan> stops;
  const bool wraps = !single && wrap_width;
  const auto stretches = wraps ? unbreakable_stretches(qtext) : std::vector<std::pair<int, int>>{};
  std::size_t stretch = 0;
  QTextOption anywhere = option;
  anywhere.setWrapMode(QTextOption::WrapAnywhere);
  layout.beginLayout();
  Utf16ByteCursor line_bytes(source);
  float y = 0;
  float max_w = 0;
  int next_start = 0;
  for (;;) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    if (wraps) {
      const qreal width = std::max(1.0f, *wrap_width);
      while (stretch < stretches.size() && stretches[stretch].second - next_start <= kFarBreak) ++stretch;
      if (stretch < stretches.size() && stretches[stretch].first <= next_start) {
        // A line that ends before the stretch does is one the word pass
        // overflows with (it holds at least the whole stretch) and so lays
        // out breaking anywhere too: the same line. One that reaches the
        // stretch's end is laid out again the usual way.
        layout.setTextOption(anywhere);
        line.setLineWidth(width);
        layout.setTextOption(option);
        if (line.textStart() + line.textLength() >= stretches[stretch].second) line.setLineWidth(width);
      } else {
        line.setLineWidth(width);
      }
    } else {
      line.setLineWidth(1e7);
    }
    line.setPosition(QPointF(0, y + baseline_shift));
    ShapedLine sl;
    const std::size_t u0 = static_cast<std::size_t>(line.textStart());
    const std::size_t u1 = u0 + static_cast<std::size_t>(line.textLength());
    next_start = static_cast<int>(u1);
    sl.start = line_bytes.to_byte(u0);
    sl.end = line_bytes.to_byte(u1);
    sl.y = y;
    // A hard break ends the line's text before the "\n".
    std::size_t shown_end = sl.end;
    if (shown_end > sl.start && source[shown_end - 1] == '\n' && !style.truncate) --shown_end;
    sl.display = std::string_view(out->text).substr(sl.start, shown_end - sl.start);
    sl.width = static_cast<float>(line.naturalTextWidth());
    std::optional<std::size_t> stop;
    if (style.truncate && wrap_width && sl.width > *wrap_width) {
      // The longest prefix that leaves room for the ellipsis.
      const float room = *wrap_width - static_cast<float>(metrics.horizontalAdvance(QString(QChar(0x2026))));
      int cut = line.xToCursor(std::max(0.0f, room), QTextLine::CursorOnCharacter);
      while (cut > 0 && line.cursorToX(cut) > room) --cut;
      std::size_t cut_byte = utf16_to_byte(source, static_cast<std::size_t>(cut));
      sl.display = out->cuts.emplace_back(source.substr(sl.start, cut_byte - sl.start) + std::string(kEllipsis));
      sl.width = static_cast<float>(line.cursorToX(cut)) +
                 static_cast<float>(metrics.horizontalAdvance(QString(QChar(0x2026))));
      stop = cut_byte;
      out->truncated = true;
    }
    stops.push_back({sl.start, shown_end, u0, stop});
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
    auto layouts = std::make_shared<QtTextLayouts>();
    layouts->runs.push_back({layout_ptr, nullptr, 0, out->lines.size(), 0});
    out->backend = std::move(layouts);
    // Each caret's x costs a walk from the start of its run in Qt's layout,
    // so only the lines read are filled: a selection in a long reply asks
    // for a few lines of thousands.
    out->caret_source = [layout_ptr, stops = std::move(stops)](const ShapedText& shaped, std::size_t i) {
      if (i >= shaped.lines.size() || i >= stops.size()) return;
      fill_carets(layout_ptr->lineAt(static_cast<int>(i)), shaped.text, stops[i].start, stops[i].end, stops[i].unit,
                  shaped.lines[i], stops[i].stop);
    };
  }
  out->size = {std::ceil(max_w), y};
  return out;
}

// Lines are broken greedily from the text's start, and where a line ends
// depends only on the text from its start to a little past its end (the
// next word, to see whether it fits). So a piece of the text laid out from
// a line's start gives the whole text's lines except its last two (the
// last cut short by the piece's end, the one before it perhaps ended for a
// word that was cut); the next piece starts where those began. Each piece
// goes through the cache: when a reply grows, only its last pieces are new.
//
// A piece that is not the text's last depends only on the text up to its
// own end, so a text that begins with a paragraph shaped lately has every
// piece of it but the last as they were, with the same lines at the same
// heights: those are taken over as they are, and the text is laid out on
// from the start of that last piece, as the walk from the start would.
std::shared_ptr<const ShapedText> QtTextSystem::shape_in_pieces(std::string_view text,
                                                                const TextStyle::Resolved& style,
                                                                std::optional<float> wrap_width,
                                                                const std::vector<TextHighlight>& highlights) {
  // Highlights are cut at the pieces' ends in one walk, which needs them in
  // order; a text whose lines may take their direction from the text
  // before them is laid out whole.
  const bool in_order = std::is_sorted(highlights.begin(), highlights.end(), [](const auto& a, const auto& b) {
    return a.start < b.start;
  }) && std::adjacent_find(highlights.begin(), highlights.end(), [](const auto& a, const auto& b) {
    return a.end > b.start;
  }) == highlights.end();
  if (!in_order) return shape_uncached(text, style, wrap_width, highlights);
  // The longest paragraph shaped lately that this text begins with.
  std::erase_if(paragraphs_, [](const Paragraph& p) { return p.shape.expired(); });
  std::shared_ptr<const ShapedText> grown_from;
  const QtTextLayouts* before = nullptr;
  for (const Paragraph& p : paragraphs_) {
    auto shape = p.shape.lock();
    if (!shape || p.wrap != wrap_width || !(shape->style == style) || shape->text.size() > text.size() ||
        (grown_from && shape->text.size() <= grown_from->text.size())) {
      continue;
    }
    const auto* layouts = static_cast<const QtTextLayouts*>(shape->backend.get());
    if (!layouts || layouts->runs.size() < 2 || layouts->runs.size() != shape->parts.size() ||
        !text.starts_with(shape->text)) {
      continue;
    }
    grown_from = std::move(shape);
    before = layouts;
  }
  // Only what follows the earlier pieces is new: they were free of
  // right-to-left text, or they would not be pieces.
  if (may_run_right_to_left(text.substr(before ? before->runs.back().byte : 0))) {
    return shape_uncached(text, style, wrap_width, highlights);
  }
  auto out = std::make_shared<ShapedText>();
  out->text = std::string(text);
  out->style = style;
  out->highlights = highlights;
  auto layouts = std::make_shared<QtTextLayouts>();
  auto piece_shaper = [this, wrap_width](std::string_view piece_text, const std::vector<TextHighlight>& hl) {
    return [this, piece_text, wrap_width, &hl](const TextStyle::Resolved& s) {
      // A piece's glyphs, about 35 bytes per character, come back when it
      // is painted: those of a long reply's hidden pieces are not held.
      return shape_uncached(piece_text, s, wrap_width, hl, false);
    };
  };
  std::size_t at = 0;
  std::size_t first_hl = 0;  // the first highlight that ends after `at`
  // The highlights within [at, end), seen from `at`.
  auto cut_highlights = [&](std::size_t end) {
    std::vector<TextHighlight> hl;
    for (std::size_t h = first_hl; h < highlights.size() && highlights[h].start < end; ++h) {
      if (highlights[h].end <= at) continue;
      TextHighlight cut = highlights[h];
      cut.start = std::max(cut.start, at) - at;
      cut.end = std::min(cut.end, end) - at;
      hl.push_back(cut);
    }
    return hl;
  };
  auto move_to = [&](std::size_t next) {
    at = next;
    while (first_hl < highlights.size() && highlights[first_hl].end <= at) ++first_hl;
  };
  float y = 0;
  float max_w = 0;
  // A line of the whole, from a piece's.
  auto add_line = [&](std::size_t start, std::size_t end, std::size_t shown, float width, float line_height) {
    ShapedLine line;
    line.start = start;
    line.end = end;
    // The piece's line, seen in the whole's text (pieces are never cut
    // with an ellipsis).
    line.display = std::string_view(out->text).substr(start, shown);
    line.width = width;
    line.y = y;  // added up line by line, as a whole text's are
    y += line_height;
    max_w = std::max(max_w, width);
    out->lines.push_back(std::move(line));
  };
  if (before) {
    out->lines.reserve(grown_from->lines.size());
    for (std::size_t i = 0; i + 1 < before->runs.size(); ++i) {
      const QtTextLayouts::Run& run = before->runs[i];
      // The same piece only if its highlights are the same too.
      if (run.byte != at || cut_highlights(at + run.piece->text.size()) != run.piece->highlights) break;
      if (out->lines.empty()) {
        out->line_height = run.piece->line_height;
        out->ascent = run.piece->ascent;
        out->descent = run.piece->descent;
      }
      const std::size_t first = out->lines.size();
      for (std::size_t l = run.first; l < run.first + run.count; ++l) {
        const ShapedLine& from = grown_from->lines[l];
        add_line(from.start, from.end, from.display.size(), from.width, run.piece->line_height);
      }
      layouts->runs.push_back({run.layout, run.piece, first, run.count, run.byte});
      out->parts.push_back(run.piece);
      cache_->keep_used(run.piece.get());
      move_to(before->runs[i + 1].byte);
    }
  }
  for (;;) {
    std::size_t want = piece_bytes_;
    std::shared_ptr<const ShapedText> piece;
    std::size_t keep = 0;
    bool last = false;
    for (;;) {
      std::size_t end = at + want >= text.size() ? text.size() : at + want;
      while (end < text.size() && !is_char_boundary(text, end)) ++end;
      last = end == text.size();
      const std::vector<TextHighlight> hl = cut_highlights(end);
      const std::string_view piece_text = text.substr(at, end - at);
      piece = cache_->shape(piece_text, style, wrap_width, hl, piece_shaper(piece_text, hl));
      keep = last ? piece->lines.size() : (piece->lines.size() > 2 ? piece->lines.size() - 2 : 0);
      // Too few lines to keep any (a line longer than the piece): a larger one.
      if (last || (keep > 0 && piece->lines[keep].start > 0)) break;
      want *= 2;
    }
    const auto* run = piece->backend ? &static_cast<const QtTextLayouts*>(piece->backend.get())->runs.front() : nullptr;
    if (out->lines.empty()) {
      out->line_height = piece->line_height;
      out->ascent = piece->ascent;
      out->descent = piece->descent;
    }
    const std::size_t first = out->lines.size();
    for (std::size_t i = 0; i < keep; ++i) {
      const ShapedLine& from = piece->lines[i];
      add_line(from.start + at, from.end + at, from.display.size(), from.width, piece->line_height);
    }
    if (run) layouts->runs.push_back({run->layout, piece, first, keep, at});
    out->parts.push_back(piece);
    if (last) break;
    move_to(at + piece->lines[keep].start);
  }
  out->caret_source = [layouts](const ShapedText& shaped, std::size_t i) {
    const QtTextLayouts::Run* run = layouts->run_of(i);
    if (!run || !run->piece || i >= shaped.lines.size()) return;
    for (const auto& [byte, x] : run->piece->carets(i - run->first)) {
      shaped.lines[i].carets.emplace_back(byte + run->byte, x);
    }
  };
  out->backend = std::move(layouts);
  out->size = {std::ceil(max_w), y};
  paragraphs_.push_back({out, wrap_width});
  if (paragraphs_.size() > kParagraphs) paragraphs_.erase(paragraphs_.begin());
  return out;
}

}  // namespace kelvo_ui::qt
