// A keystroke echoed within one frame: the key's dispatch into the composer,
// the whole 200x60 frame rendered over a conversation of 10,000 items, and
// the terminal layer's diff encoded and flushed to a terminal-like file
// (/dev/null). Under 2 ms each, the worst one included.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "app_fixture.hpp"
#include "kelvo_term/event.hpp"
#include "kelvo_term/terminal.hpp"
#include "kelvo_tui/app/event_loop.hpp"

namespace {

using kelvo_tui::app::TuiApp;

// A 200x60 terminal: bytes are buffered until flush and then written out,
// as the real backend does.
class NullTerminalBackend final : public kelvo_term::Backend {
 public:
  NullTerminalBackend() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~NullTerminalBackend() override {
    if (fd_ >= 0) ::close(fd_);
  }
  NullTerminalBackend(const NullTerminalBackend&) = delete;
  NullTerminalBackend& operator=(const NullTerminalBackend&) = delete;

  std::pair<std::uint16_t, std::uint16_t> size() override { return {200, 60}; }
  void write(std::string_view bytes) override { pending_.append(bytes); }
  void flush() override {
    flushed_ += pending_.size();
    if (fd_ >= 0 && !pending_.empty()) (void)!::write(fd_, pending_.data(), pending_.size());
    pending_.clear();
  }
  std::size_t flushed() const { return flushed_; }

 private:
  int fd_;
  std::string pending_;
  std::size_t flushed_ = 0;
};

// The key's handling and the frame after it, in nanoseconds.
struct KeystrokeTimes {
  std::int64_t key = 0;
  std::int64_t frame = 0;
};

kelvo_base::Task<KeystrokeTimes> keystroke(TuiApp& app, kelvo_term::Terminal& terminal, kelvo_term::KeyEvent key) {
  const std::int64_t from = kelvo_tui_bench::steady_ns();
  auto handling = kelvo_tui::app::handle_input_event(app, kelvo_term::Event(key));
  co_await std::move(handling);
  const std::int64_t handled = kelvo_tui_bench::steady_ns();
  terminal.draw([&](kelvo_term::Frame& frame) { app.render(frame); });
  co_return KeystrokeTimes{handled - from, kelvo_tui_bench::steady_ns() - handled};
}

// Types `length` characters of a prompt, then erases them with Backspace,
// over and over. Past 200 characters the composer grows a line, which moves
// the timeline's bottom edge.
void type_and_erase(benchmark::State& state, std::size_t length) {
  static const std::string kText =
      "Please look at src/parser.cpp and fix the test that fails on a trailing comma; keep the error message "
      "the same and add a case for an empty field at the end of the line, then run the whole suite again and ";
  kelvo_base::Runtime runtime;
  auto client = std::make_shared<kelvo_tui_bench::BenchClient>();
  std::unique_ptr<TuiApp> app = kelvo_tui_bench::start_app(runtime, client);
  kelvo_tui_bench::fill_conversation(app->timeline, 10'000);
  app->prompt_count = 2'500;
  NullTerminalBackend backend;
  kelvo_term::Terminal terminal(backend);
  terminal.draw([&](kelvo_term::Frame& frame) { app->render(frame); });  // the first frame builds the caches

  std::size_t typed = 0;
  bool erasing = false;
  std::int64_t worst = 0;
  std::int64_t key_total = 0;
  std::int64_t frame_total = 0;
  const std::size_t flushed_before = backend.flushed();
  for (auto _ : state) {
    kelvo_term::KeyEvent key =
        erasing ? kelvo_term::key(kelvo_term::KeyCode::of(kelvo_term::KeyCode::Kind::Backspace))
                : kelvo_term::key(kelvo_term::KeyCode::character(static_cast<char32_t>(kText[typed % kText.size()])));
    const KeystrokeTimes times = runtime.block_on(keystroke(*app, terminal, key));
    const std::int64_t took = times.key + times.frame;
    key_total += times.key;
    frame_total += times.frame;
    worst = std::max(worst, took);
    state.SetIterationTime(static_cast<double>(took) / 1e9);
    if (erasing) {
      if (--typed == 0) erasing = false;
    } else if (++typed == length) {
      erasing = true;
    }
  }
  if (app->composer.text().size() != typed) state.SkipWithError("the composer did not take the keys");
  state.counters["worst_us"] = static_cast<double>(worst) / 1e3;
  state.counters["key_us"] =
      benchmark::Counter(static_cast<double>(key_total) / 1e3, benchmark::Counter::kAvgIterations);
  state.counters["frame_us"] =
      benchmark::Counter(static_cast<double>(frame_total) / 1e3, benchmark::Counter::kAvgIterations);
  state.counters["bytes_per_key"] = benchmark::Counter(static_cast<double>(backend.flushed() - flushed_before),
                                                       benchmark::Counter::kAvgIterations);
}

void BM_KeystrokeEcho_OneLine(benchmark::State& state) { type_and_erase(state, 60); }
BENCHMARK(BM_KeystrokeEcho_OneLine)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_KeystrokeEcho_Wrapping(benchmark::State& state) { type_and_erase(state, 300); }
BENCHMARK(BM_KeystrokeEcho_Wrapping)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The frame half of an echo alone: the composer edited directly (not
// through the key dispatch), then the frame rendered and its diff flushed.
void BM_ComposerEditFrame(benchmark::State& state) {
  kelvo_base::Runtime runtime;
  auto client = std::make_shared<kelvo_tui_bench::BenchClient>();
  std::unique_ptr<TuiApp> app = kelvo_tui_bench::start_app(runtime, client);
  kelvo_tui_bench::fill_conversation(app->timeline, 10'000);
  app->prompt_count = 2'500;
  NullTerminalBackend backend;
  kelvo_term::Terminal terminal(backend);
  terminal.draw([&](kelvo_term::Frame& frame) { app->render(frame); });
  std::int64_t worst = 0;
  std::size_t typed = 0;
  for (auto _ : state) {
    const std::int64_t from = kelvo_tui_bench::steady_ns();
    if (typed++ % 120 < 60) {
      app->composer.insert_text("x");
    } else {
      app->composer.delete_before();
    }
    terminal.draw([&](kelvo_term::Frame& frame) { app->render(frame); });
    const std::int64_t took = kelvo_tui_bench::steady_ns() - from;
    worst = std::max(worst, took);
    state.SetIterationTime(static_cast<double>(took) / 1e9);
  }
  state.counters["worst_us"] = static_cast<double>(worst) / 1e3;
}
BENCHMARK(BM_ComposerEditFrame)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
