// Resuming a thread of 100,000 items: the state rebuilt and the first frame
// drawn from the read thread, and one older batch of 120 put in front of the
// timeline with the view kept.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "kelvo_app_client/app_client.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_term/buffer.hpp"
#include "kelvo_tui/app/state.hpp"

namespace {

using namespace kelvo_tui::app;

constexpr kelvo_term::Rect kArea{0, 0, 200, 50};
constexpr std::size_t kItems = 100'000;

// Every request fails at once: the UI falls back to its defaults.
class NullClient final : public kelvo_app_client::AppClient {
 public:
  kelvo_base::Task<kelvo_protocol::JsonRpcResponse> send_request(kelvo_protocol::JsonRpcRequest request) override {
    kelvo_protocol::JsonRpcResponse response;
    response.id = request.id;
    response.error = kelvo_protocol::JsonRpcError{-32601, "Method not found", std::nullopt};
    co_return response;
  }
  std::unique_ptr<kelvo_app_client::AppEventReceiver> subscribe_events() override { return nullptr; }
  std::unique_ptr<kelvo_app_client::AppNotificationReceiver> subscribe_notifications() override { return nullptr; }
};

kelvo_protocol::Thread long_thread() {
  kelvo_protocol::Thread thread;
  thread.id = "bench-thread-0001";
  thread.cwd = "/work";
  thread.preview = "a long thread";
  thread.model_provider = "mock";
  thread.model = "mock";
  thread.turns.emplace();
  for (std::size_t n = 0; n < kItems / 2; ++n) {
    kelvo_protocol::Turn turn;
    turn.id = "turn-" + std::to_string(n);
    turn.status = "completed";
    turn.duration_ms = 1200;
    kelvo_api::thread::UserMessage prompt;
    prompt.id = "u-" + std::to_string(n);
    prompt.text = "Please look at src/module_" + std::to_string(n) + ".cpp and fix the failing test";
    kelvo_api::thread::AgentMessage answer;
    answer.id = "a-" + std::to_string(n);
    answer.text = "The **test** fails because `parse()` drops the last field.\n\n- fixed the loop\n- added a case";
    answer.phase = "final_answer";
    turn.items = {prompt, answer};
    thread.turns->push_back(std::move(turn));
  }
  return thread;
}

struct Fixture {
  kelvo_base::Runtime runtime;
  std::unique_ptr<TuiApp> app;
  kelvo_protocol::Thread thread = long_thread();
  Fixture() {
    app = runtime.block_on(TuiApp::from_thread_parts(std::make_shared<NullClient>(), ProjectRoot(), nullptr,
                                                     ThreadParts{}));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ResumeToFirstFrame(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    kelvo_protocol::Thread copy = f.thread;
    // Coming from a small thread, as a resume at start-up or from the
    // picker does: the previous history is not part of the measure.
    kelvo_protocol::Thread small = f.thread;
    small.id = "bench-thread-0000";
    small.turns->resize(1);
    f.app->apply_resumed_thread(std::move(small), {}, std::nullopt);
    state.ResumeTiming();
    f.app->apply_resumed_thread(std::move(copy), {}, std::string("older-cursor"));
    auto frame = f.app->timeline.render_with_frame(kArea, f.app->theme, 0);
    benchmark::DoNotOptimize(frame);
  }
  state.counters["kept_back"] = static_cast<double>(f.app->resume_history.older_items.size());
}
BENCHMARK(BM_ResumeToFirstFrame)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_PrependOlderBatch(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    kelvo_protocol::Thread small = f.thread;
    small.id = "bench-thread-0000";
    small.turns->resize(1);
    f.app->apply_resumed_thread(std::move(small), {}, std::nullopt);
    f.app->apply_resumed_thread(f.thread, {}, std::nullopt);
    f.app->timeline.render_with_frame(kArea, f.app->theme, 0);
    // Scrolled up by hand: the view no longer follows the newest item.
    f.app->timeline.scroll_rows(-1'000'000);
    f.app->timeline.render_with_frame(kArea, f.app->theme, 0);
    state.ResumeTiming();
    f.app->load_older_resume_history();
    auto frame = f.app->timeline.render_with_frame(kArea, f.app->theme, 0);
    benchmark::DoNotOptimize(frame);
  }
  state.counters["scroll_top"] = static_cast<double>(f.app->timeline.scroll_top());
  state.counters["items"] = static_cast<double>(f.app->timeline.items().size());
}
BENCHMARK(BM_PrependOlderBatch)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
