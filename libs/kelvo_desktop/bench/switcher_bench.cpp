// The switcher over 50 projects with 40 past threads each (2,000 threads):
// one keystroke into its query, then its rows, as the model builds them and
// as the window draws the overlay on the offscreen platform.
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPainter>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kelvo_desktop/model/switcher.hpp"
#include "kelvo_desktop/model/switcher_choices.hpp"
#include "kelvo_desktop/tests/fakes.hpp"
#include "kelvo_desktop/views/workspace_view.hpp"
#include "kelvo_ui/qt/painter.hpp"
#include "offscreen.hpp"
#include "kelvo_ui/qt/text_system.hpp"

// fontconfig keeps its configuration until the process ends, by design
// (for the sanitizer builds).
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

namespace {

namespace ui = kelvo_ui;
namespace dm = kelvo_desktop::model;
namespace sw = kelvo_desktop::model::switcher;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kProjects = 50;
constexpr std::size_t kThreadsPerProject = 40;

// What the reader types, one character a keystroke, then takes back with
// Backspace; the rows narrow and widen again.
constexpr std::string_view kTyped = "fix the pars";

using kelvo_desktop_bench::ensure_app;
using kelvo_desktop_bench::paint;

std::string thread_title(std::size_t project, std::size_t i) {
  static const char* const kVerbs[] = {"Fix", "Add", "Refactor", "Test", "Document", "Speed up", "Remove", "Port"};
  static const char* const kThings[] = {"the parser",       "table cells",   "the pane grid", "session restore",
                                        "the switcher rows", "SSH hosts",     "theme preview", "history paging",
                                        "the composer caret", "tool summaries"};
  return std::string(kVerbs[(i + project) % 8]) + " " + kThings[(i * 7 + project) % 10] + " (#" +
         std::to_string(project * 100 + i) + ")";
}

// A workspace of `kProjects` local projects, each with one open tab and its
// past threads listed, as the sessions publish them.
struct Projects {
  Projects() {
    dm::WorkspaceStart st{dm::target::Local{"/work/project-00"}, "/nonexistent/kelvo-bench/state", {}, 1920};
    ws = std::make_unique<dm::Workspace>(std::move(st), dm::SavedSession{}, attacher, sink, err);
    for (std::size_t p = 0; p < kProjects; ++p) {
      if (p > 0) ws->open_project(dm::target::Local{"/work/project-" + std::to_string(p)});
      const std::uint64_t tab = ws->active_tab;
      auto v = kelvo_desktop_test::view_of("open-" + std::to_string(p));
      ws->apply_view(tab, v);
      ws->refresh_history();
      auto list = std::make_shared<std::vector<dm::HistoryThread>>();
      for (std::size_t i = 0; i < kThreadsPerProject; ++i) {
        dm::HistoryThread t;
        t.id = "thread-" + std::to_string(p) + "-" + std::to_string(i);
        t.title = thread_title(p, i);
        t.backend = "kelvo";
        t.updated = 1'700'000'000 + static_cast<std::int64_t>(p * 1000 + i);
        t.attention = i % 17 == 0 ? dm::ThreadAttention::Question : dm::ThreadAttention::Nothing;
        list->push_back(std::move(t));
      }
      ws->apply_history(tab, dm::Workspace::HistoryValue(dm::HistoryList(list)));
    }
    sink.saved.clear();
  }
  std::size_t threads() const {
    std::size_t n = 0;
    for (const dm::Project& p : ws->projects) n += p.history.size();
    return n;
  }

  kelvo_desktop_test::FakeAttacher attacher;
  kelvo_desktop_test::RecordingSink sink;
  std::ostringstream err;
  std::unique_ptr<dm::Workspace> ws;
};

// The next keystroke of the typing script: a character, or a Backspace on
// the way back. Step `n` of a cycle of 2 × the typed length.
bool types_at(std::size_t n) { return n % (2 * kTyped.size()) < kTyped.size(); }

// The model alone: the query edited, then the page's rows.
void BM_SwitcherRowsPerKeystroke(benchmark::State& state) {
  Projects projects;
  sw::Switcher s;
  std::size_t n = 0;
  std::size_t rows = 0;
  for (auto _ : state) {
    if (types_at(n)) {
      s.replace(std::nullopt, kTyped.substr(s.query().size(), 1));
    } else {
      dm::KeyPress backspace;
      backspace.key = "backspace";
      s.edit_key(backspace, std::nullopt);
    }
    ++n;
    const std::vector<sw::Row> r = sw::choices(*projects.ws, s);
    rows += r.size();
    benchmark::DoNotOptimize(r.data());
  }
  state.counters["projects"] = static_cast<double>(projects.ws->projects.size());
  state.counters["threads"] = static_cast<double>(projects.threads());
  state.counters["rows"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SwitcherRowsPerKeystroke)->Unit(benchmark::kMicrosecond);

// Through the window: the key dispatched to the open switcher, and the
// frame with its overlay built, laid out and painted.
void BM_SwitcherKeystrokeFrame(benchmark::State& state) {
  ensure_app();
  Projects projects;
  auto clock = std::make_shared<ui::FakeClock>();
  auto executor = std::make_shared<ui::UiExecutor>(clock);
  kelvo_desktop::views::WorkspaceView view(*projects.ws);
  ui::Window window(std::make_shared<ui::qt::QtTextSystem>(), executor);
  const ui::Size size{1920, 1080};
  window.set_size(size);
  window.set_render([&view](ui::Window& w) { return view.render(w); });
  view.focus().focus(window);
  window.draw();
  ui::Modifiers ctrl;
  ctrl.control = true;
  window.dispatch_key_down({ui::Keystroke{"k", ctrl, ""}, false});
  window.draw();
  if (!view.switcher()) {
    state.SkipWithError("the switcher did not open");
    return;
  }
  QImage image(static_cast<int>(size.width), static_cast<int>(size.height), QImage::Format_ARGB32_Premultiplied);
  double paint_ms = 0;
  std::size_t n = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (types_at(n)) {
      const std::string c(kTyped.substr(view.switcher()->query().size(), 1));
      window.dispatch_key_down({ui::Keystroke{c == " " ? "space" : c, {}, c}, false});
    } else {
      window.dispatch_key_down({ui::Keystroke{"backspace", {}, ""}, false});
    }
    ++n;
    window.draw();
    const auto painting = Clock::now();
    paint(window, image);
    const auto t1 = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    paint_ms += std::chrono::duration<double, std::milli>(t1 - painting).count();
  }
  state.counters["paint_ms"] = benchmark::Counter(paint_ms, benchmark::Counter::kAvgIterations);
  if (view.switcher()->query().size() > kTyped.size()) state.SkipWithError("the keys did not reach the query");
}
BENCHMARK(BM_SwitcherKeystrokeFrame)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
