#include "kelvo_ui/qt/painter.hpp"

#include <QtCore/QByteArray>
#include <QtGui/QFontMetricsF>
#include <QtGui/QImage>
#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QTextLayout>
#include <QtGui/QTransform>
#include <QtSvg/QSvgRenderer>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <tuple>
#include <type_traits>
#include <vector>

#include "kelvo_ui/qt/convert.hpp"
#include "kelvo_ui/qt/text_system.hpp"

namespace kelvo_ui::qt {

namespace {

float clamp_radius(float r, const Bounds& b) { return std::min(r, std::min(b.size.width, b.size.height) / 2); }

QPainterPath rounded_path(const Bounds& b, const Corners& c) {
  QPainterPath path;
  const QRectF r = to_qrect(b);
  const float tl = clamp_radius(c.top_left, b);
  const float tr = clamp_radius(c.top_right, b);
  const float br = clamp_radius(c.bottom_right, b);
  const float bl = clamp_radius(c.bottom_left, b);
  path.moveTo(r.left() + tl, r.top());
  path.lineTo(r.right() - tr, r.top());
  if (tr > 0) path.arcTo(QRectF(r.right() - 2 * tr, r.top(), 2 * tr, 2 * tr), 90, -90);
  path.lineTo(r.right(), r.bottom() - br);
  if (br > 0) path.arcTo(QRectF(r.right() - 2 * br, r.bottom() - 2 * br, 2 * br, 2 * br), 0, -90);
  path.lineTo(r.left() + bl, r.bottom());
  if (bl > 0) path.arcTo(QRectF(r.left(), r.bottom() - 2 * bl, 2 * bl, 2 * bl), 270, -90);
  path.lineTo(r.left(), r.top() + tl);
  if (tl > 0) path.arcTo(QRectF(r.left(), r.top(), 2 * tl, 2 * tl), 180, -90);
  path.closeSubpath();
  return path;
}

void paint_shadow(QPainter& p, const QuadPrimitive& q) {
  // Soft shadows of increasing size, drawn as stacked translucent outlines.
  const ShadowLayers shadow = shadow_layers(q.shadow);
  const int layers = shadow.layers;
  const float offset = shadow.offset;
  if (layers <= 0) return;
  p.save();
  p.setPen(Qt::NoPen);
  for (int i = layers; i >= 1; --i) {
    float grow = static_cast<float>(i);
    Bounds b{{q.bounds.origin.x - grow, q.bounds.origin.y - grow + offset},
             {q.bounds.size.width + 2 * grow, q.bounds.size.height + 2 * grow}};
    Corners c = q.radius;
    c.top_left += grow;
    c.top_right += grow;
    c.bottom_left += grow;
    c.bottom_right += grow;
    p.setBrush(QColor(0, 0, 0, static_cast<int>(40.0f / static_cast<float>(layers))));
    p.drawPath(rounded_path(b, c));
  }
  p.restore();
}

void paint_quad(QPainter& p, const QuadPrimitive& q) {
  paint_shadow(p, q);
  const bool rounded = q.radius != Corners{};
  if (q.background_bottom || q.background_right) {
    const QRectF r = to_qrect(q.bounds);
    QLinearGradient fill(r.topLeft(), q.background_right ? r.topRight() : r.bottomLeft());
    fill.setColorAt(0, to_qcolor(q.background));
    fill.setColorAt(1, to_qcolor(q.background_right ? *q.background_right : *q.background_bottom));
    if (rounded) {
      p.fillPath(rounded_path(q.bounds, q.radius), fill);
    } else {
      p.fillRect(to_qrect(q.bounds), fill);
    }
  } else if (!q.background.transparent()) {
    if (rounded) {
      p.fillPath(rounded_path(q.bounds, q.radius), to_qcolor(q.background));
    } else {
      p.fillRect(to_qrect(q.bounds), to_qcolor(q.background));
    }
  }
  if (!q.border_color.transparent() && q.border != Edges{}) {
    // The border lies inside the box: the outer shape minus the inner one.
    Bounds inner{{q.bounds.origin.x + q.border.left, q.bounds.origin.y + q.border.top},
                 {q.bounds.size.width - q.border.left - q.border.right,
                  q.bounds.size.height - q.border.top - q.border.bottom}};
    Corners ic{std::max(0.0f, q.radius.top_left - q.border.left), std::max(0.0f, q.radius.top_right - q.border.right),
               std::max(0.0f, q.radius.bottom_right - q.border.right),
               std::max(0.0f, q.radius.bottom_left - q.border.left)};
    QPainterPath ring = rounded_path(q.bounds, q.radius);
    if (!inner.empty()) ring = ring.subtracted(rounded_path(inner, ic));
    p.fillPath(ring, to_qcolor(q.border_color));
  }
}

// UTF-16 offsets of byte offsets in one line of a text, asked mostly in
// rising order: a walk from the line's start, not the text's.
class LineUnits {
 public:
  LineUnits(const std::string& text, std::size_t byte, int unit) : text_(text), start_(byte), unit0_(unit) {
    reset();
  }
  int at(std::size_t byte) {
    if (byte < byte_) reset();
    byte = std::min(byte, text_.size());
    for (; byte_ < byte; ++byte_) {
      const auto c = static_cast<unsigned char>(text_[byte_]);
      if ((c & 0xC0) != 0x80) unit_ += (c & 0xF8) == 0xF0 ? 2 : 1;
    }
    return unit_;
  }

 private:
  void reset() {
    byte_ = start_;
    unit_ = unit0_;
  }
  const std::string& text_;
  std::size_t start_, byte_ = 0;
  int unit0_, unit_ = 0;
};

// The backgrounds of a line's highlights and of the selection, which
// takes the place of those it covers, painted the way Qt paints a format's
// background: the item's box from the line's top, its left edge on a whole
// pixel.
void paint_backgrounds(QPainter& p, const ShapedText& shaped, const ShapedLine& line, const QTextLine& ql,
                       QPointF at, const std::optional<TextSelection>& selection) {
  const auto& hls = shaped.highlights;
  auto hl = std::lower_bound(hls.begin(), hls.end(), line.start,
                             [](const TextHighlight& h, std::size_t b) { return h.end <= b; });
  const bool selected = selection && selection->start < selection->end && selection->start < line.end &&
                        selection->end > line.start;
  if (!selected && (hl == hls.end() || hl->start >= line.end)) return;
  LineUnits units(shaped.text, line.start, ql.textStart());
  auto fill = [&](std::size_t a, std::size_t b, const Rgba& color) {
    a = std::max(a, line.start);
    b = std::min(b, line.end);
    if (a >= b) return;
    const qreal x0 = ql.cursorToX(units.at(a));
    const qreal x1 = ql.cursorToX(units.at(b));
    const QRectF box(std::floor(at.x() + std::min(x0, x1)), std::floor(at.y() + ql.y()), std::abs(x1 - x0),
                     ql.height());
    p.fillRect(box, to_qcolor(color));
  };
  const std::size_t sel_a = selected ? selection->start : 0;
  const std::size_t sel_b = selected ? selection->end : 0;
  for (; hl != hls.end() && hl->start < line.end; ++hl) {
    if (!hl->background) continue;
    if (!selected || hl->end <= sel_a || hl->start >= sel_b) {
      fill(hl->start, hl->end, *hl->background);
      continue;
    }
    fill(hl->start, sel_a, *hl->background);
    fill(sel_b, hl->end, *hl->background);
  }
  if (selected) fill(sel_a, sel_b, selection->color);
}

// Paints the lines of the text that can show within `reach`: a long reply
// has hundreds of thousands, a window shows a few dozen.
void paint_text(QPainter& p, const TextPrimitive& t, const Bounds& reach) {
  if (!t.text) return;
  const ShapedText& shaped = *t.text;
  QFont font = font_for(shaped.style);
  QFontMetricsF metrics(font);
  p.save();
  p.setFont(font);
  p.setPen(to_qcolor(t.color));
  const float shift = (shaped.line_height - static_cast<float>(metrics.height())) / 2;
  const auto* layouts = static_cast<const QtTextLayouts*>(shaped.backend.get());
  // Glyphs may reach past their line's box (a line height below the font's,
  // accents, italics): a line's height of slack either side.
  const float slack = std::max(shaped.line_height, static_cast<float>(metrics.height()));
  const float top = reach.origin.y - t.bounds.origin.y - slack;
  const float bottom = reach.origin.y + reach.size.height - t.bounds.origin.y + slack;
  auto first = std::lower_bound(shaped.lines.begin(), shaped.lines.end(), top,
                                [&](const ShapedLine& l, float y) { return l.y + shaped.line_height < y; });
  for (auto it = first; it != shaped.lines.end() && it->y <= bottom; ++it) {
    const std::size_t i = static_cast<std::size_t>(it - shaped.lines.begin());
    const auto& line = *it;
    // Lines as shaped keep their highlights; a line cut with an ellipsis is
    // drawn from its display text.
    const QtTextLayouts::Run* run = layouts && !(shaped.truncated && i == 0) ? layouts->run_of(i) : nullptr;
    if (run && run->layout && static_cast<int>(i - run->first) < run->layout->lineCount()) {
      const std::size_t in_run = i - run->first;
      const QTextLine ql = run->layout->lineAt(static_cast<int>(in_run));
      // A piece's lines sit from its own top.
      const float dy = run->piece ? line.y - run->piece->lines[in_run].y : 0.0f;
      const QPointF at(t.bounds.origin.x, t.bounds.origin.y + dy);
      paint_backgrounds(p, shaped, line, ql, at, t.selection);
      ql.draw(&p, at);
      if (run->piece) PieceGlyphs::shared().drew(run->layout);
      continue;
    }
    QPointF at(t.bounds.origin.x, t.bounds.origin.y + line.y + shift + static_cast<float>(metrics.ascent()));
    p.drawText(at, QString::fromUtf8(line.display.data(), static_cast<qsizetype>(line.display.size())));
  }
  p.restore();
}

// Tinted icons, cached by document, size and colour.
const QImage& tinted_svg(const SvgPrimitive& s, float scale) {
  using Key = std::tuple<std::size_t, std::size_t, int, int, QRgb>;
  static std::map<Key, QImage> cache;
  const int w = std::max(1, static_cast<int>(std::lround(s.bounds.size.width * scale)));
  const int h = std::max(1, static_cast<int>(std::lround(s.bounds.size.height * scale)));
  const std::string empty;
  const std::string& doc = s.svg ? *s.svg : empty;
  Key key{std::hash<std::string>{}(doc), doc.size(), w, h, to_qcolor(s.color).rgba()};
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  if (cache.size() > 512) cache.clear();
  QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  {
    QSvgRenderer renderer(QByteArray::fromStdString(doc));
    QPainter ip(&img);
    renderer.render(&ip, QRectF(0, 0, w, h));
    ip.setCompositionMode(QPainter::CompositionMode_SourceIn);
    ip.fillRect(QRectF(0, 0, w, h), to_qcolor(s.color));
  }
  return cache.emplace(key, std::move(img)).first->second;
}

void paint_image(QPainter& p, const ImagePrimitive& x) {
  const RasterImage* img = x.image.get();
  if (!img || img->width == 0 || img->height == 0 || !img->rgba) return;
  // Wraps the pixels without a copy; they outlive the call.
  const QImage view(img->rgba, static_cast<int>(img->width), static_cast<int>(img->height),
                    static_cast<qsizetype>(img->width) * 4, QImage::Format_RGBA8888);
  p.save();
  p.setRenderHint(QPainter::SmoothPixmapTransform, true);
  p.drawImage(to_qrect(x.bounds), view);
  p.restore();
}

// From the painter's logical pixels to its device's: its world transform
// and the device's own pixel ratio.
QTransform device_transform(const QPainter& p) {
  const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
  return p.worldTransform() * QTransform::fromScale(dpr, dpr);
}

// What the painter can reach, in logical pixels: its clip within its device.
Bounds painter_reach(const QPainter& p) {
  if (!p.device()) return {};
  const QTransform to_device = device_transform(p);
  QRectF reach = to_device.inverted().mapRect(QRectF(0, 0, p.device()->width(), p.device()->height()));
  if (p.hasClipping()) reach = reach.intersected(p.clipBoundingRect());
  return from_qrect(reach);
}

// The region grown outwards to whole device pixels, so that a clip to it
// cuts no pixel and a fill of it covers each one whole.
Bounds on_device_pixels(const QPainter& p, const Bounds& region) {
  const QTransform to_device = device_transform(p);
  const QRect pixels = to_device.mapRect(to_qrect(region)).toAlignedRect();
  return from_qrect(to_device.inverted().mapRect(QRectF(pixels)));
}

// Paints the primitives from `start` on, leaving out those that cannot
// touch `reach` or the clips open around them.
void paint_primitives(QPainter& p, const Scene& scene, std::size_t start, const Bounds& reach) {
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setRenderHint(QPainter::TextAntialiasing, true);
  const float scale = static_cast<float>(p.device() ? p.device()->devicePixelRatioF() : 1.0);
  std::vector<Bounds> clips{reach};
  std::size_t hidden_depth = 0;  // inside a group that shows nothing
  for (std::size_t i = start; i < scene.primitives.size(); ++i) {
    const Primitive& prim = scene.primitives[i];
    if (hidden_depth > 0) {
      if (std::holds_alternative<PushClip>(prim) || std::holds_alternative<PushOpacity>(prim)) {
        ++hidden_depth;
      } else if (std::holds_alternative<PopClip>(prim) || std::holds_alternative<PopOpacity>(prim)) {
        --hidden_depth;
      }
      continue;
    }
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, PushClip>) {
            const Bounds inner = clips.back().intersect(x.bounds);
            if (inner.empty()) {
              hidden_depth = 1;
              return;
            }
            p.save();
            if (x.radius == Corners{}) {
              p.setClipRect(to_qrect(x.bounds), Qt::IntersectClip);
            } else {
              p.setClipPath(rounded_path(x.bounds, x.radius), Qt::IntersectClip);
            }
            clips.push_back(inner);
          } else if constexpr (std::is_same_v<T, PushOpacity>) {
            if (x.opacity <= 0) {
              hidden_depth = 1;
              return;
            }
            p.save();
            p.setOpacity(p.opacity() * x.opacity);
            clips.push_back(clips.back());
          } else if constexpr (std::is_same_v<T, PopClip> || std::is_same_v<T, PopOpacity>) {
            // A pop without its push has nothing of ours to undo.
            if (clips.size() > 1) {
              p.restore();
              clips.pop_back();
            }
          } else {
            if (visual_bounds(prim).intersect(clips.back()).empty()) return;
            if constexpr (std::is_same_v<T, QuadPrimitive>) {
              paint_quad(p, x);
            } else if constexpr (std::is_same_v<T, TextPrimitive>) {
              paint_text(p, x, clips.back());
            } else if constexpr (std::is_same_v<T, SvgPrimitive>) {
              if (x.svg) p.drawImage(to_qrect(x.bounds), tinted_svg(x, scale));
            } else if constexpr (std::is_same_v<T, ImagePrimitive>) {
              paint_image(p, x);
            }
          }
        },
        prim);
  }
  // Groups left open end with the scene.
  for (; clips.size() > 1; clips.pop_back()) p.restore();
}

// Paints what shows in `reach`: from the last quad that covers it opaquely.
void paint_reach(QPainter& p, const Scene& scene, const Bounds& reach) {
  if (reach.empty()) return;
  paint_primitives(p, scene, opaque_cover(scene, reach).value_or(0), reach);
}

}  // namespace

void paint_scene(QPainter& p, const Scene& scene) { paint_reach(p, scene, painter_reach(p)); }

void paint_scene(QPainter& p, const Scene& scene, const Bounds& region) {
  const Bounds reach = on_device_pixels(p, region).intersect(painter_reach(p));
  if (reach.empty()) return;
  p.save();
  p.setClipRect(to_qrect(reach), Qt::IntersectClip);
  paint_reach(p, scene, reach);
  p.restore();
}

void repaint_scene(const Scene& scene, const Bounds& region, QImage& image) {
  if (image.isNull()) return;
  QPainter p(&image);
  const Bounds reach = on_device_pixels(p, region).intersect(painter_reach(p));
  if (reach.empty()) return;
  p.setClipRect(to_qrect(reach));
  if (!opaque_cover(scene, reach)) {
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(to_qrect(reach), Qt::transparent);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  }
  paint_reach(p, scene, reach);
}

void render_scene(const Scene& scene, Size size, float scale, QImage& out) {
  out = QImage(std::max(1, static_cast<int>(std::lround(size.width * scale))),
               std::max(1, static_cast<int>(std::lround(size.height * scale))), QImage::Format_ARGB32_Premultiplied);
  out.setDevicePixelRatio(scale);
  out.fill(Qt::transparent);
  QPainter p(&out);
  paint_scene(p, scene);
}

}  // namespace kelvo_ui::qt
