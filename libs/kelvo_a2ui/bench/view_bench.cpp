// The drawing half at its budgets: one frame of a view whose surface fills
// the 1,024-node budget (build, layout and paint in a headless window), a
// render_ui text streamed in 1 KB pieces onto a 500-component surface with a
// scene walk after each piece, and the memory of 32 cached views of 2,048
// components each (the conversation's row cache).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <memory>
#include <string>
#include <vector>

#include "kelvo_a2ui/document.hpp"
#include "kelvo_a2ui/view/surface_view.hpp"
#include "kelvo_ui/window.hpp"

namespace {

using kelvo_a2ui::document::Document;
using kelvo_a2ui::render::SurfaceTheme;
using kelvo_a2ui::render::SurfaceView;

// A root column of `count - 1` rows, each a Row holding a Text and a Badge
// bound to data: three components per child id of the root.
std::string surface_text(const std::string& id, int count) {
  std::string text = R"({"version":"1.0","createSurface":{"surfaceId":")" + id + R"("}})";
  std::string rows;
  for (int i = 0; i < 100; ++i) rows += std::string(i ? "," : "") + R"({"name":"row )" + std::to_string(i) + "\"}";
  text += R"({"version":"1.0","updateDataModel":{"surfaceId":")" + id + R"(","path":"/rows","value":[)" + rows + "]}}";
  std::string kids, list;
  int groups = (count - 1) / 3;
  for (int i = 0; i < groups; ++i) {
    std::string n = std::to_string(i);
    kids += std::string(i ? "," : "") + "\"r" + n + "\"";
    list += R"(,{"id":"r)" + n + R"(","component":"Row","children":["t)" + n + R"(","b)" + n + R"("]})";
    list += R"(,{"id":"t)" + n + R"(","component":"Text","text":{"@path":"/rows/)" + std::to_string(i % 100) + R"(/name"}})";
    list += R"(,{"id":"b)" + n + R"(","component":"Badge","text":"new","color":"success"})";
  }
  text += R"({"version":"1.0","updateComponents":{"surfaceId":")" + id + R"(","components":[{"id":"root","component":"Column","children":[)" +
          kids + "]}" + list + "]}}";
  return text;
}

struct Headless {
  std::shared_ptr<kelvo_ui::FakeClock> clock = std::make_shared<kelvo_ui::FakeClock>();
  std::shared_ptr<kelvo_ui::UiExecutor> executor = std::make_shared<kelvo_ui::UiExecutor>(clock);
  kelvo_ui::Window window{std::make_shared<kelvo_ui::MonospaceTextSystem>(), executor};
};

void BM_FrameAtTheNodeBudget(benchmark::State& state) {
  Document doc;
  doc.append_json(surface_text("s", 1024), false);
  auto view = SurfaceView::create(std::move(doc), SurfaceTheme{});
  Headless h;
  h.window.set_size({900, 700});
  h.window.set_render([&](kelvo_ui::Window& w) { return view->render(w); });
  for (auto _ : state) {
    h.window.refresh();
    h.window.draw();
    benchmark::DoNotOptimize(h.window.scene().primitives.size());
  }
}
BENCHMARK(BM_FrameAtTheNodeBudget)->Unit(benchmark::kMillisecond);

void BM_SceneWalkAtTheNodeBudget(benchmark::State& state) {
  Document doc;
  doc.append_json(surface_text("s", 1024), false);
  auto view = SurfaceView::create(std::move(doc), SurfaceTheme{});
  Headless h;
  for (auto _ : state) {
    kelvo_ui::Element root = view->render(h.window);
    benchmark::DoNotOptimize(root);
  }
}
BENCHMARK(BM_SceneWalkAtTheNodeBudget)->Unit(benchmark::kMillisecond);

// Each 1 KB piece goes to append_json (the unconsumed rest re-read, as the
// host does) and the view is walked once.
void BM_StreamedPiecesWithSceneWalk(benchmark::State& state) {
  std::string text = surface_text("s", 500);
  Headless h;
  std::size_t pieces = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto view = SurfaceView::create(Document{}, SurfaceTheme{});
    std::string pending;
    state.ResumeTiming();
    for (std::size_t at = 0; at < text.size(); at += 1024) {
      pending.append(text, at, 1024);
      std::size_t used = view->append_json(pending, at + 1024 < text.size());
      pending.erase(0, used);
      kelvo_ui::Element root = view->render(h.window);
      benchmark::DoNotOptimize(root);
      ++pieces;
    }
  }
  // items_per_second: pieces (append plus walk) per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(pieces));
}
BENCHMARK(BM_StreamedPiecesWithSceneWalk)->Unit(benchmark::kMillisecond);

// 32 views of 2,048 components, each drawn once so that its keyed state
// exists; reports the heap they hold.
void BM_ThirtyTwoCachedViews(benchmark::State& state) {
  std::string text = surface_text("s", 2048);
  for (auto _ : state) {
    malloc_trim(0);
    std::size_t before = mallinfo2().uordblks;
    std::vector<std::shared_ptr<SurfaceView>> views;
    Headless h;
    for (int i = 0; i < 32; ++i) {
      Document doc;
      doc.append_json(text, false);
      views.push_back(SurfaceView::create(std::move(doc), SurfaceTheme{}));
    }
    state.counters["views_MiB"] = static_cast<double>(mallinfo2().uordblks - before) / (1024.0 * 1024.0);
    h.window.set_render([&](kelvo_ui::Window& w) {
      kelvo_ui::Element column = kelvo_ui::div().flex_col();
      for (auto& v : views) column.child(v->render(w));
      return column;
    });
    h.window.draw();
    std::size_t after = mallinfo2().uordblks;
    state.counters["drawn_MiB"] = static_cast<double>(after - before) / (1024.0 * 1024.0);
  }
}
BENCHMARK(BM_ThirtyTwoCachedViews)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
