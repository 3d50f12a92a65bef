#pragma once

#include "kelvo_ui/geometry.hpp"
#include "kelvo_ui/scene.hpp"

class QPainter;
class QImage;

namespace kelvo_ui::qt {

// Paints a frame's scene with QPainter (in logical pixels; the painter's
// transform carries the device scale).
void paint_scene(QPainter& painter, const Scene& scene);

// Paints the scene into an ARGB image of size x scale pixels, cleared to
// transparent (screenshots and tests).
void render_scene(const Scene& scene, Size size, float scale, QImage& out);

}  // namespace kelvo_ui::qt
