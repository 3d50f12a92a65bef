// The conversation pane of the real window on the offscreen platform: a long
// transcript scrolled by the wheel one frame at a time, and a 50 KB reply
// growing by streamed deltas. Each frame is built, laid out and painted into
// an image as the window's host paints it; the time is the frame's alone.
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kelvo_desktop/markdown/markdown.hpp"
#include "kelvo_desktop/markdown/streamed.hpp"
#include "kelvo_desktop/tests/fakes.hpp"
#include "kelvo_desktop/views/workspace_view.hpp"
#include "kelvo_ui/qt/painter.hpp"
#include "offscreen.hpp"
#include "kelvo_ui/qt/text_system.hpp"

// fontconfig keeps its configuration until the process ends, by design
// (for the sanitizer builds).
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

// The bench is linked with the parser wrapped (--wrap in CMakeLists.txt):
// every parse the view asks for passes through here and is counted, which
// shows how many messages a frame parsed without a hook in the view.
namespace {
std::uint64_t g_parses = 0;
}  // namespace
std::vector<kelvo_desktop::markdown::Block> real_markdown_parse(std::string_view, kelvo_desktop::model::Rgba) __asm__(
    "__real__ZN13kelvo_desktop8markdown5parseESt17basic_string_viewIcSt11char_traitsIcEENS_5model4RgbaE");
std::vector<kelvo_desktop::markdown::Block> counted_markdown_parse(std::string_view, kelvo_desktop::model::Rgba) __asm__(
    "__wrap__ZN13kelvo_desktop8markdown5parseESt17basic_string_viewIcSt11char_traitsIcEENS_5model4RgbaE");
std::vector<kelvo_desktop::markdown::Block> counted_markdown_parse(std::string_view text,
                                                                   kelvo_desktop::model::Rgba accent) {
  ++g_parses;
  return real_markdown_parse(text, accent);
}

namespace {

namespace ui = kelvo_ui;
namespace conv = kelvo_desktop::conversation;
namespace dm = kelvo_desktop::model;
using Clock = std::chrono::steady_clock;

using kelvo_desktop_bench::ensure_app;
using kelvo_desktop_bench::paint;

using kelvo_desktop_test::message;

conv::ToolCall command(std::size_t turn, std::size_t n) {
  conv::ToolCall c;
  c.id = "call-" + std::to_string(turn) + "-" + std::to_string(n);
  c.title = "Run";
  c.subject = n % 2 ? "rg -n parse_block src/" : "cargo test --quiet markdown::tables";
  c.output = "src/markdown.rs:" + std::to_string(40 + n) + ": fn parse_block(&mut self) -> Result<Block>\n";
  c.is_command = true;
  c.status = conv::ToolStatus::Done;
  return c;
}

// An assistant's reply as models write them: prose with inline styles and
// links, and by turn a list, a fenced code block or a small table.
std::string reply(std::size_t turn) {
  std::string s = "The parser now keeps **nested lists** apart from their `code spans`, and the "
                  "[tests](https://example.com/tests) cover the case from turn " +
                  std::to_string(turn) + ". What changed:\n\n";
  switch (turn % 4) {
    case 0:
      s += "- `parse_block` reads the fence first\n- the table cells are *trimmed*\n  - nested: kept\n"
           "- ~~old path~~ removed\n\n";
      break;
    case 1:
      s += "```rust\nfn parse_block(&mut self) -> Result<Block> {\n    let fence = self.fence()?;\n"
           "    Ok(Block::Code(fence))\n}\n```\n\n";
      break;
    case 2:
      s += "| File | Lines | Status |\n|:-----|------:|:------:|\n| src/parse.rs | 120 | done |\n"
           "| src/table.rs | 48 | done |\n\n";
      break;
    default:
      s += "1. Read the file\n2. Split it into **blocks**\n3. Fold the inline runs\n\n";
      break;
  }
  s += "Run `cargo test` to check it.";
  return s;
}

// A transcript of `count` messages: each turn a prompt, most turns a tool
// row (one to three commands), then the reply.
std::vector<conv::SharedMessage> transcript(std::size_t count) {
  std::vector<conv::SharedMessage> out;
  out.reserve(count);
  for (std::size_t turn = 0; out.size() < count; ++turn) {
    out.push_back(message("You", "Please look at the table parser again, turn " + std::to_string(turn) +
                                     ": the cells lose their padding when a row is short."));
    if (out.size() < count && turn % 3 != 2) {
      std::vector<conv::ToolCall> calls;
      for (std::size_t n = 0; n <= turn % 3; ++n) calls.push_back(command(turn, n));
      out.push_back(message("Tool", "", std::move(calls)));
    }
    if (out.size() < count) out.push_back(message("Kelvo", reply(turn)));
  }
  return out;
}

// About `bytes` of markdown: sections with headings, prose, lists, code
// blocks and tables, ending in a paragraph that the deltas extend.
std::string long_reply(std::size_t bytes) {
  std::string s;
  for (std::size_t i = 0; s.size() < bytes; ++i) {
    s += "## Step " + std::to_string(i + 1) + ": the " + (i % 2 ? "tables" : "lists") + "\n\n";
    s += "This step moves the **" + std::to_string(i) + "th** part of the parser over to the new block reader; "
         "it keeps `parse_inline` as it was and checks the [spec](https://spec.commonmark.org/) examples. "
         "Nothing else in the crate needs to change for it.\n\n";
    s += "- read the fence and its *language*\n- fold the runs of `code` and **strong** text\n"
         "  - nested items keep their marker\n  - and their indent\n- write the block out\n\n";
    s += "```rust\nfn step_" + std::to_string(i) + "(reader: &mut Reader) -> Result<Vec<Block>> {\n"
         "    let mut blocks = Vec::new();\n    while let Some(line) = reader.next_line()? {\n"
         "        blocks.push(Block::from(line));\n    }\n    Ok(blocks)\n}\n```\n\n";
    s += "| Case | Before | After |\n|:-----|:------:|------:|\n| short row | lost | kept |\n"
         "| long cell | cut | wrapped |\n| empty | crash | empty |\n\n";
  }
  s += "So far the parser";
  return s;
}

// The desktop window with one project whose tab shows the given messages,
// drawn as the program draws it.
struct Desk {
  explicit Desk(ui::Size size) : size(size) {
    ensure_app();
    dir = std::filesystem::temp_directory_path() / ("kelvo-conv-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "proj");
    dm::WorkspaceStart st{dm::target::Local{(dir / "proj").string()}, dir / "state", {}, size.width};
    ws = std::make_unique<dm::Workspace>(std::move(st), dm::SavedSession{}, attacher, sink, err);
    view = std::make_unique<kelvo_desktop::views::WorkspaceView>(*ws);
    window = std::make_shared<ui::Window>(std::make_shared<ui::qt::QtTextSystem>(), executor);
    window->set_size(size);
    window->set_render([this](ui::Window& w) { return view->render(w); });
    view->focus().focus(*window);
    tab = ws->active_tab;
  }
  ~Desk() {
    view.reset();
    ws.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void publish(std::vector<conv::SharedMessage> messages, bool working) {
    auto v = std::make_shared<dm::TabView>();
    v->thread_id = "t1";
    v->backend = "kelvo";
    v->title = "Table parser";
    v->messages = std::move(messages);
    v->items = v->messages.size();
    v->working = working;
    v->status = working ? "Working" : "Ready";
    ws->apply_view(tab, v);
  }
  // One frame as the host draws it: build, lay out, paint the scene; how
  // long the painting took.
  Clock::duration frame() {
    window->refresh();
    window->draw();
    const auto painting = Clock::now();
    paint(*window, image);
    return Clock::now() - painting;
  }
  // The transcript's scroll position in percent (the scrollbar's value).
  float position() const {
    const ui::AccessNode* bar = window->accessibility_tree().find_by_name("Conversation position");
    return bar && bar->info.range ? bar->info.range->now : 100;
  }

  ui::Size size;
  std::filesystem::path dir;
  std::shared_ptr<ui::FakeClock> clock = std::make_shared<ui::FakeClock>();
  std::shared_ptr<ui::UiExecutor> executor = std::make_shared<ui::UiExecutor>(clock);
  kelvo_desktop_test::FakeAttacher attacher;
  kelvo_desktop_test::RecordingSink sink;
  std::ostringstream err;
  std::unique_ptr<dm::Workspace> ws;
  std::unique_ptr<kelvo_desktop::views::WorkspaceView> view;
  std::shared_ptr<ui::Window> window;
  std::uint64_t tab = 0;
  QImage image{static_cast<int>(size.width), static_cast<int>(size.height), QImage::Format_ARGB32_Premultiplied};
};

// Frame times of a run: the mean is the benchmark's own figure; the tail is
// what a reader sees as a dropped frame.
// The share of painting and the scene's size say where a slow frame goes.
struct FrameTimes {
  std::vector<double> ms;
  double paint_ms = 0;
  double primitives = 0;
  void add(Clock::duration d, Clock::duration painting, const ui::Window& window, benchmark::State& state) {
    const double s = std::chrono::duration<double>(d).count();
    state.SetIterationTime(s);
    ms.push_back(s * 1e3);
    paint_ms += std::chrono::duration<double, std::milli>(painting).count();
    primitives += static_cast<double>(window.scene().primitives.size());
  }
  void report(benchmark::State& state) {
    if (ms.empty()) return;
    const auto n = static_cast<double>(ms.size());
    std::sort(ms.begin(), ms.end());
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    state.counters["max_ms"] = ms.back();
    state.counters["paint_ms"] = paint_ms / n;
    state.counters["primitives"] = primitives / n;
  }
};

// A 2,000-message transcript scrolled by wheel steps of 120 px from its end
// to its start and back, one frame per step. Rows come into view for the
// first time on the way up (measured and parsed then), and are laid out
// again on the way down.
void BM_ScrollTranscript(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  Desk desk({1920, 1080});
  desk.publish(transcript(count), false);
  desk.frame();
  desk.frame();  // lists settle their measurements over a frame
  const auto list = desk.window->bounds_of_id(ui::ElementId("transcript-list", desk.tab));
  if (!list) {
    state.SkipWithError("no transcript list");
    return;
  }
  const ui::Point at{list->origin.x + list->size.width / 2, list->origin.y + list->size.height / 2};
  float step = -120;  // towards the start
  FrameTimes times;
  std::uint64_t turns = 0;
  float highest_reached = 100;  // the scrollbar's position nearest the start
  const std::uint64_t parses_before = g_parses;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    desk.window->dispatch_scroll_wheel({at, {0, step}, {}});
    const auto painting = desk.frame();
    times.add(Clock::now() - t0, painting, *desk.window, state);
    const float pct = desk.position();
    highest_reached = std::min(highest_reached, pct);
    if ((step < 0 && pct <= 0) || (step > 0 && pct >= 100)) {
      step = -step;
      ++turns;
    }
  }
  times.report(state);
  state.counters["messages"] = static_cast<double>(count);
  state.counters["end_to_end_passes"] = static_cast<double>(turns);
  state.counters["top_pct"] = highest_reached;
  state.counters["parses_per_frame"] =
      benchmark::Counter(static_cast<double>(g_parses - parses_before), benchmark::Counter::kAvgIterations);
}
// 1,800 steps take the reader from the end to the start (about 176,000 px)
// and part of the way back.
BENCHMARK(BM_ScrollTranscript)->Arg(2000)->Iterations(1800)->Unit(benchmark::kMillisecond)->UseManualTime();

// A reader at the end of a 400-turn transcript looks back: each iteration
// jumps up to one of `screens` screens above the end (in turn, so a screen
// was last drawn `screens` jumps ago), one frame, and returns, with a few
// frames drawn at the end between. The jump's frame is timed: it shapes the
// screen's texts again unless the text system still keeps them from the
// last visit. Arg: how many screens the reader cycles through; past what the
// shaped-text cache keeps beyond the frames drawn, every jump reshapes a
// whole screen, so the figure for many screens is a screenful's reshape.
void BM_JumpBackScreens(benchmark::State& state) {
  const auto screens = static_cast<int>(state.range(0));
  Desk desk({1920, 1080});
  desk.publish(transcript(1200), false);
  desk.frame();
  desk.frame();
  const auto list = desk.window->bounds_of_id(ui::ElementId("transcript-list", desk.tab));
  if (!list) {
    state.SkipWithError("no transcript list");
    return;
  }
  const ui::Point at{list->origin.x + list->size.width / 2, list->origin.y + list->size.height / 2};
  const float screen = list->size.height;
  auto wheel = [&](float dy) {
    desk.window->dispatch_scroll_wheel({at, {0, dy}, {}});
    desk.frame();
  };
  // Every screen once, so that the rows' heights are measured and their
  // markdown parsed before the timing.
  for (int i = 1; i <= screens; ++i) {
    wheel(-screen * static_cast<float>(i));
    wheel(1e7f);
  }
  for (int i = 0; i < 4; ++i) desk.frame();
  FrameTimes times;
  int next = 0;
  for (auto _ : state) {
    const float up = -screen * static_cast<float>(next + 1);
    next = (next + 1) % screens;
    const auto t0 = Clock::now();
    desk.window->dispatch_scroll_wheel({at, {0, up}, {}});
    const auto painting = desk.frame();
    times.add(Clock::now() - t0, painting, *desk.window, state);
    wheel(1e7f);
    for (int i = 0; i < 4; ++i) desk.frame();
  }
  times.report(state);
  state.counters["screens"] = screens;
}
BENCHMARK(BM_JumpBackScreens)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(16)
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// A reply of about 50 KB at the end of a transcript, streamed: each frame a
// new record of that reply with a short delta appended (every other message
// kept by address, as the session publishes them), then the frame. The
// reply starts over every 100 deltas so that it stays near its size.
void BM_StreamDeltaToLongReply(benchmark::State& state) {
  const auto before = static_cast<std::size_t>(state.range(0));
  Desk desk({1920, 1080});
  std::vector<conv::SharedMessage> messages = transcript(before);
  messages.push_back(message("You", "Write the whole plan for the parser down, step by step."));
  const std::string base = long_reply(50 * 1000);
  messages.push_back(message("Kelvo", base));
  desk.publish(messages, true);
  desk.frame();
  desk.frame();
  std::string text = base;
  std::size_t deltas = 0;
  FrameTimes times;
  const std::uint64_t parses_before = g_parses;
  std::uint64_t max_parses = 0;
  for (auto _ : state) {
    if (deltas++ % 100 == 0) text = base;
    text += " reads the next block";
    const auto t0 = Clock::now();
    const std::uint64_t frame_parses = g_parses;
    messages.back() = message("Kelvo", text);
    desk.publish(messages, true);
    const auto painting = desk.frame();
    times.add(Clock::now() - t0, painting, *desk.window, state);
    max_parses = std::max(max_parses, g_parses - frame_parses);
  }
  if (desk.window->accessibility_tree().all_text().find("reads the next block") == std::string::npos) {
    state.SkipWithError("the deltas were not drawn");
  }
  times.report(state);
  state.counters["reply_KB"] = static_cast<double>(base.size()) / 1e3;
  state.counters["messages"] = static_cast<double>(messages.size());
  state.counters["parses_per_frame"] =
      benchmark::Counter(static_cast<double>(g_parses - parses_before), benchmark::Counter::kAvgIterations);
  state.counters["max_parses_in_a_frame"] = static_cast<double>(max_parses);
}
// Arg: the messages before the streamed reply.
BENCHMARK(BM_StreamDeltaToLongReply)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->UseManualTime();

// A reply that is one paragraph of short soft-broken lines, streamed in
// 64 KB deltas up to 10 MB, one frame per delta at the reply's end (the
// window follows it): a frame's cost as the paragraph grows. Counters give
// the mean frame at each megabyte band, the worst frame, and the share
// spent painting. With KELVO_BENCH_SHOTS set to a folder, the window is
// saved there during the stream, after it at several places, and after a
// resize, to compare two builds' pixels.
void BM_StreamDeltaToLongParagraph(benchmark::State& state) {
  Desk desk({1280, 800});
  const char* shots = std::getenv("KELVO_BENCH_SHOTS");
  auto shot = [&](const std::string& name) {
    if (shots) desk.image.save(QString::fromStdString((std::filesystem::path(shots) / (name + ".png")).string()));
  };
  std::vector<conv::SharedMessage> messages = transcript(20);
  messages.push_back(message("You", "Print the numbers."));
  std::string reply;
  for (int i = 0; reply.size() < 10000000; ++i) reply += "m" + std::to_string(i) + "\n";
  messages.push_back(message("Kelvo", ""));
  FrameTimes times;
  std::vector<double> band_ms(10), band_frames(10);
  for (auto _ : state) {
    std::size_t deltas = 0;
    for (std::size_t end = 65536; end - 65536 < reply.size(); end += 65536) {
      const std::size_t size = std::min(end, reply.size());
      messages.back() = message("Kelvo", reply.substr(0, size));
      const auto t0 = Clock::now();
      desk.publish(messages, true);
      const auto painting = desk.frame();
      const auto took = Clock::now() - t0;
      times.add(took, painting, *desk.window, state);
      const std::size_t band = std::min<std::size_t>(9, (size - 1) / 1000000);
      band_ms[band] += std::chrono::duration<double, std::milli>(took).count();
      band_frames[band] += 1;
      if (++deltas % 37 == 3) shot("stream-" + std::to_string(deltas));
    }
  }
  for (std::size_t b : {0, 2, 4, 6, 9}) {
    if (band_frames[b] > 0) state.counters["ms_at_" + std::to_string(b + 1) + "MB"] = band_ms[b] / band_frames[b];
  }
  times.report(state);
  if (!shots) return;
  desk.publish(messages, false);
  desk.frame();
  desk.frame();
  shot("ended");
  auto scrolled = [&](const std::string& name, float dy) {
    const auto list = desk.window->bounds_of_id(ui::ElementId("transcript-list", desk.tab));
    if (!list) return;
    desk.window->dispatch_scroll_wheel({{list->origin.x + list->size.width / 2, list->origin.y + 40}, {0, dy}, {}});
    desk.frame();
    desk.frame();
    shot(name);
  };
  scrolled("up-3-screens", -2400);
  scrolled("up-half", -4e5F);
  scrolled("top", -1e9F);
  // A narrower window breaks every line again.
  desk.window->set_size({900, 700});
  desk.image = QImage(900, 700, QImage::Format_ARGB32_Premultiplied);
  desk.image.fill(0);
  desk.frame();
  desk.frame();
  shot("resized-top");
  scrolled("resized-down", 3e5F);
  scrolled("resized-end", 1e9F);
}
BENCHMARK(BM_StreamDeltaToLongParagraph)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

// The same transcript drawn again with nothing new (a frame of the working
// status's sheen while the reply waits for its next delta): what the long
// reply's row costs by its size alone.
void BM_RedrawLongReply(benchmark::State& state) {
  Desk desk({1920, 1080});
  std::vector<conv::SharedMessage> messages = transcript(200);
  messages.push_back(message("You", "Write the whole plan for the parser down, step by step."));
  messages.push_back(message("Kelvo", long_reply(50 * 1000)));
  desk.publish(messages, true);
  desk.frame();
  desk.frame();
  FrameTimes times;
  const std::uint64_t parses_before = g_parses;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto painting = desk.frame();
    times.add(Clock::now() - t0, painting, *desk.window, state);
  }
  times.report(state);
  state.counters["parses_per_frame"] =
      benchmark::Counter(static_cast<double>(g_parses - parses_before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RedrawLongReply)->Unit(benchmark::kMillisecond)->UseManualTime();

// The parse of the 50 KB reply alone, the part of a delta's frame that the
// markdown cache cannot save.
void BM_ParseLongReply(benchmark::State& state) {
  const std::string text = long_reply(50 * 1000);
  for (auto _ : state) {
    auto blocks = kelvo_desktop::markdown::parse(text, kelvo_desktop::model::Rgba{0.3F, 0.5F, 0.9F, 1});
    benchmark::DoNotOptimize(blocks.data());
  }
}
BENCHMARK(BM_ParseLongReply)->Unit(benchmark::kMillisecond);

// A 10 MB reply of short soft-broken lines (a 3 MB paragraph, then a 7 MB
// one) parsed at each 64 KB delta as it streams in: from its previous
// record's parse (arg 1), as the transcript does, or whole (arg 0). The
// time is per delta.
void BM_ParseStreamedReply(benchmark::State& state) {
  namespace md = kelvo_desktop::markdown;
  const bool taken_up = state.range(0) != 0;
  std::string reply;
  for (int i = 0; reply.size() < 3000000; ++i) reply += "l" + std::to_string(i) + "\n";
  reply += "\nhalfway marker\n\n";
  for (int i = 0; reply.size() < 10000000; ++i) reply += "m" + std::to_string(i) + "\n";
  const kelvo_desktop::model::Rgba accent{0.3F, 0.5F, 0.9F, 1};
  std::size_t deltas = 0;
  std::chrono::steady_clock::duration parsing{};
  std::chrono::steady_clock::duration worst{};
  for (auto _ : state) {
    std::string before_text;
    std::vector<md::Block> before;
    md::streamed::Resume before_resume;
    for (std::size_t end = 65536; end - 65536 < reply.size(); end += 65536) {
      std::string now = reply.substr(0, std::min(end, reply.size()));
      md::streamed::Resume resume;
      const md::streamed::Previous previous{before_text, before, before_resume};
      const auto t0 = std::chrono::steady_clock::now();
      std::vector<md::Block> blocks = taken_up ? md::streamed::parse(now, accent, resume, &previous)
                                               : md::parse(now, accent);
      const auto took = std::chrono::steady_clock::now() - t0;
      parsing += took;
      worst = std::max(worst, took);
      benchmark::DoNotOptimize(blocks.data());
      before_text = std::move(now);
      before = std::move(blocks);
      before_resume = resume;
      ++deltas;
    }
  }
  state.counters["ms_per_delta"] = std::chrono::duration<double, std::milli>(parsing).count() / static_cast<double>(deltas);
  state.counters["worst_ms"] = std::chrono::duration<double, std::milli>(worst).count();
}
BENCHMARK(BM_ParseStreamedReply)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
