// Colour checks on the desktop program tests' screenshots.
#pragma once

#include <QtGui/QColor>
#include <QtGui/QImage>

#include <cstdlib>

#include "kelvo_desktop/model/colors.hpp"

namespace kelvo_desktop_test {

// Whether some pixel of the box is within `tolerance` of the colour.
inline bool has_colour_near(const QImage& image, QRect box, const kelvo_desktop::model::Rgba& colour, int tolerance) {
  box = box.intersected(image.rect());
  for (int y = box.top(); y <= box.bottom(); ++y) {
    for (int x = box.left(); x <= box.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (std::abs(c.red() - static_cast<int>(colour.r * 255)) <= tolerance &&
          std::abs(c.green() - static_cast<int>(colour.g * 255)) <= tolerance &&
          std::abs(c.blue() - static_cast<int>(colour.b * 255)) <= tolerance) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace kelvo_desktop_test
