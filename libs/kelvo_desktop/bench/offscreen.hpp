// What the desktop's benches share: one Qt application on the offscreen
// platform, and a frame painted as the window's host paints it.
#pragma once

#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPainter>

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "kelvo_ui/qt/painter.hpp"
#include "kelvo_ui/window.hpp"

namespace kelvo_desktop_bench {

// The window's last frame into its own image, kept from frame to frame as
// the item keeps its own: only what the frame changed is repainted, cleared
// first where the scene does not cover it opaquely.
inline void paint(const kelvo_ui::Window& window, QImage& image) {
  if (auto damage = window.damage()) kelvo_ui::qt::repaint_scene(window.scene(), *damage, image);
  benchmark::DoNotOptimize(image.constBits());
}

inline void ensure_app() {
  static int argc = 1;
  static char name[] = "kelvo_desktop_bench";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new QGuiApplication(argc, argv);
  }();
  (void)app;
}

}  // namespace kelvo_desktop_bench
