// One full-HD frame of a window shaped like the desktop's: a bar of 20
// project tabs and a sidebar of 500 thread rows beside a transcript pane.
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "kelvo_ui/qt/painter.hpp"
#include "kelvo_ui/qt/text_system.hpp"
#include "kelvo_ui/window.hpp"
#include "kelvo_ui/testing/offscreen_app.hpp"

namespace {

using namespace kelvo_ui;

// Builds a new tree on each call; only the list state in `rows` is carried from one frame to the
// next. `redraw` changes the row texts, while the row ids depend on the index alone.
Element frame(const std::shared_ptr<UniformListState>& rows, int redraw) {
  Element bar = div().id("tabs").flex_row().items_center().gap(2).h(px(36)).px_pad(2).bg(Rgba::hex(0x303842));
  for (int i = 0; i < 20; ++i) {
    // The tab may shrink below its content but its icon is flex_none, so a lack of room is taken
    // from the truncated name.
    bar.child(div().id(ElementId("tab", static_cast<std::uint64_t>(i))).flex_row().items_center().h(px(32)).px_pad(9)
                  .rounded(9999).bg(Rgba::hex(0x363D45)).min_w(px(0)).shrink()
                  .child(div().size(px(20)).flex_none().rounded(5).border(1).border_color(Rgba::hex(0x888888)))
                  .child(text("project number " + std::to_string(i) + " with a long folder name").truncate()));
  }
  // The callback is stored in the element and runs after this function has returned, so it holds
  // `redraw` by value. The item height of 30 must match the height set on the rows.
  Element sidebar = uniform_list("threads", rows, 500, 30, [redraw](Range r) {
    std::vector<Element> out;
    // The range is half open: 0 to 36 gives rows 0 to 35. The ages run from 0m to 58m and start
    // over, so row 59 shows 0m again.
    for (std::size_t i = r.start; i < r.end; ++i) {
      out.push_back(div().id(ElementId("row", i)).flex_row().items_center().h(px(30)).px_pad(10).gap(6)
                        .hover({Rgba::hex(0x444444), {}, {}, {}})
                        .child(text("Thread " + std::to_string(i + static_cast<std::size_t>(redraw)) +
                                    ": refactor the pane grid and its resize handles").truncate().flex_1())
                        .child(text(std::to_string(i % 59) + "m").flex_none()));
    }
    return out;
  });
  // Moving `bar` and `sidebar` avoids copying their whole subtrees, and on `sidebar` it also
  // selects the builders for temporaries.
  return div().id("workspace").size_full().flex_col().text_size(13).text_color(Rgba::hex(0xDDE2E8))
      .bg(Rgba::hex(0x20242B))
      .child(std::move(bar))
      .child(div().id("body").flex_row().flex_1()
                 .child(std::move(sidebar).w(px(280)).h(full()).flex_none())
                 .child(div().id("pane").flex_1().flex_col().p(16).gap(8)
                            .child(text(std::string(2000, 'x')))
                            .child(div().h(px(80)).rounded(8).border(1).border_color(Rgba::hex(0x888888)))));
}

// Each benchmark calls this before it makes a text system, because Qt's font classes need a
// QGuiApplication.
void ensure_app() { kelvo_ui::testing::offscreen_app("kelvo_ui_frame_bench", true); }

// Times a frame up to its scene; no QImage is filled here.
void BM_LayoutFrame(benchmark::State& state) {
  ensure_app();
  auto rows = std::make_shared<UniformListState>();
  Window window(std::make_shared<qt::QtTextSystem>(),
                std::make_shared<UiExecutor>(std::make_shared<SteadyClock>()));
  window.set_size({1920, 1080});
  int redraw = 0;
  // Captured by reference, so the counter raised in the loop is seen by the next call.
  window.set_render([&](Window&) { return frame(rows, redraw); });
  for (auto _ : state) {
    if (state.range(0)) ++redraw;  // new texts every frame: nothing is cached between frames
    window.refresh();
    window.draw();
    benchmark::DoNotOptimize(window.scene().primitives.size());
  }
}
// Arg 0: an unchanged frame drawn again; 1: every row's text new.
BENCHMARK(BM_LayoutFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Draws the scene once ahead of the loop, so that the timing covers only turning that same scene
// into pixels.
void BM_PaintFrame(benchmark::State& state) {
  ensure_app();
  auto rows = std::make_shared<UniformListState>();
  Window window(std::make_shared<qt::QtTextSystem>(),
                std::make_shared<UiExecutor>(std::make_shared<SteadyClock>()));
  window.set_size({1920, 1080});
  window.set_render([&](Window&) { return frame(rows, 0); });
  window.draw();
  QImage image;
  for (auto _ : state) {
    qt::render_scene(window.scene(), {1920, 1080}, 1, image);
    // constBits() reads the pixels without the detach that bits() may cause, so no copy is added
    // to the timing.
    benchmark::DoNotOptimize(image.constBits());
  }
}
BENCHMARK(BM_PaintFrame)->Unit(benchmark::kMillisecond);

}  // namespace

// The macro supplies main(), which is why the application is set up inside the benchmarks.
BENCHMARK_MAIN();
