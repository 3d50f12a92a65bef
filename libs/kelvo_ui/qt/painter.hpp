#pragma once

#include "kelvo_ui/geometry.hpp"
#include "kelvo_ui/scene.hpp"

class QPainter;
class QImage;

namespace kelvo_ui::qt {

// Paints a frame's scene with QPainter (in logical pixels; the painter's
// transform carries the device scale), within the painter's clip: what
// cannot show there, outside the clips of the scene or under an opaque
// quad that covers it all, is left out.
void paint_scene(QPainter& painter, const Scene& scene);
// Only `region` of it (grown to whole device pixels), over what the device
// holds there.
void paint_scene(QPainter& painter, const Scene& scene, const Bounds& region);

// Brings an image that holds an earlier frame of the window up to this
// scene within `region`: clears it there unless the scene covers it
// opaquely, and paints it there. The image's device pixel ratio is the
// window's scale.
void repaint_scene(const Scene& scene, const Bounds& region, QImage& image);

// Paints the scene into an ARGB image of size x scale pixels, cleared to
// transparent (screenshots and tests).
void render_scene(const Scene& scene, Size size, float scale, QImage& out);

}  // namespace kelvo_ui::qt
