// What the desktop's benches share: one Qt application on the offscreen
// platform, and a frame painted as the window's host paints it.
#pragma once

#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPainter>

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "kelvo_ui/qt/painter.hpp"

namespace kelvo_desktop_bench {

// Into its own image, cleared first (the item keeps that image from frame
// to frame).
inline void paint(const kelvo_ui::Scene& scene, QImage& image) {
  image.fill(Qt::transparent);
  QPainter painter(&image);
  kelvo_ui::qt::paint_scene(painter, scene);
  painter.end();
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
