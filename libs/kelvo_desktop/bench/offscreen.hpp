// What the desktop's benches share: one Qt application on the offscreen
// platform, and a frame painted as the window's host paints it.
#pragma once

#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPainter>

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "kelvo_ui/qt/painter.hpp"
#include "kelvo_ui/testing/offscreen_app.hpp"
#include "kelvo_ui/window.hpp"

namespace kelvo_desktop_bench {

// The window's last frame into its own image, kept from frame to frame as
// the item keeps its own: only what the frame changed is repainted, cleared
// first where the scene does not cover it opaquely.
inline void paint(const kelvo_ui::Window& window, QImage& image) {
  if (auto damage = window.damage()) kelvo_ui::qt::repaint_scene(window.scene(), *damage, image);
  benchmark::DoNotOptimize(image.constBits());
}

inline void ensure_app() { kelvo_ui::testing::offscreen_app("kelvo_desktop_bench"); }

}  // namespace kelvo_desktop_bench
