#pragma once

// Conversions between the element layer's values and Qt's. Included only
// by the Qt-facing sources of this library.
#include <QtCore/QRectF>
#include <QtGui/QColor>
#include <QtGui/QFont>
#include <QtGui/QGuiApplication>

#include <cmath>

#include "kelvo_ui/color.hpp"
#include "kelvo_ui/geometry.hpp"
#include "kelvo_ui/style.hpp"

namespace kelvo_ui::qt {

inline QColor to_qcolor(Rgba c) { return QColor::fromRgbF(c.r, c.g, c.b, c.a); }
inline QRectF to_qrect(Bounds b) { return {b.origin.x, b.origin.y, b.size.width, b.size.height}; }
inline Bounds from_qrect(const QRectF& r) {
  return {{static_cast<float>(r.x()), static_cast<float>(r.y())},
          {static_cast<float>(r.width()), static_cast<float>(r.height())}};
}

// The font of a text style: the application's family at the style's pixel
// size and weight. Shaping and painting must agree on it.
inline QFont font_for(const TextStyle::Resolved& style) {
  QFont font = QGuiApplication::font();
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(style.font_size))));
  font.setWeight(static_cast<QFont::Weight>(static_cast<int>(style.weight)));
  return font;
}

}  // namespace kelvo_ui::qt
