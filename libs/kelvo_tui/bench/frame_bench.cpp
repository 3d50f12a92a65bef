// A whole frame of the terminal UI: 200x60, a conversation of 10,000 items
// and a tool approval on top (and, in the second case, the palette open
// over 5,000 thread rows under it), drawn into the cell buffer.
#include <benchmark/benchmark.h>

#include <string>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_protocol/thread_params.hpp"
#include "kelvo_protocol/workspace.hpp"
#include "kelvo_term/buffer.hpp"
#include "kelvo_tui/app/palette/sources.hpp"
#include "kelvo_tui/app/state.hpp"

namespace {

using kelvo_tui::app::TuiApp;

// An event source that is never ready: recv() hands back try_recv()'s empty result at once and
// waits for nothing, so the app gets no events while its frames are measured.
class NoEvents final : public kelvo_app_client::AppEventReceiver {
 public:
  kelvo_base::Task<kelvo_api::events::EventRecvResult> recv() override { co_return try_recv(); }
  kelvo_api::events::EventRecvResult try_recv() override { return kelvo_api::events::EventRecvResult::empty(); }
};

// Answers the two start-up requests; every other one fails.
class StartClient final : public kelvo_app_client::AppClient {
 public:
  kelvo_base::Task<kelvo_protocol::JsonRpcResponse> send_request(kelvo_protocol::JsonRpcRequest request) override {
    kelvo_protocol::JsonRpcResponse response;
    response.id = request.id;
    if (request.method == "workspace/create") {
      kelvo_protocol::WorkspaceCreateResult result;
      result.workspace.id = "ws_1";
      result.workspace.default_root_id = "root_1";
      response.result = kelvo_base::to_json(result);
    } else if (request.method == "thread/start") {
      kelvo_protocol::ThreadStartResult result;
      result.thread.id = "0123456789abcdef";
      result.model = "mock-model";
      result.model_provider = "mock";
      response.result = kelvo_base::to_json(result);
    } else {
      // -32601 is JSON-RPC's code for an unknown method. The failure travels inside a normal
      // response, so the awaiting caller gets an error value and no exception.
      response.error = kelvo_protocol::JsonRpcError{-32601, "Method not found", std::nullopt};
    }
    co_return response;
  }
  std::unique_ptr<kelvo_app_client::AppEventReceiver> subscribe_events() override {
    return std::make_unique<NoEvents>();
  }
  std::unique_ptr<kelvo_app_client::AppNotificationReceiver> subscribe_notifications() override { return nullptr; }
};

// Starts an app against the canned client and fills its timeline directly, without sending any
// turn. The runtime is used only for the start-up call here, and the caller keeps owning it.
std::unique_ptr<TuiApp> busy_app(kelvo_base::Runtime& runtime) {
  std::unique_ptr<TuiApp> app = runtime.block_on(TuiApp::start_in_project(
      std::make_shared<StartClient>(), kelvo_tui::app::ProjectRoot(), "", kelvo_tui::app::tui_startup::New{}, nullptr));
  // The step of 4 stands for the four entries a turn adds: prompt, tool call, assistant text and
  // turn end. 10,000 / 4 gives 2,500 turns, and i (0, 4, ... 9996) doubles as a unique suffix for
  // paths and call ids.
  for (int i = 0; i < 10000; i += 4) {
    app->timeline.push_prompt("Please look at src/module_" + std::to_string(i) + ".cpp and fix the failing test");
    app->timeline.record_tool_requested("call-" + std::to_string(i), "read_file",
                                        "{\"path\":\"src/module_" + std::to_string(i) + ".cpp\"}");
    // Carries the same id as the request recorded just before it, and that id is not used by any
    // other turn.
    app->timeline.record_tool_completed("call-" + std::to_string(i), false, "line one\nline two");
    app->timeline.push_assistant_delta_streaming(
        "The **test** fails because `parse()` drops the last field; see [the docs](https://docs.test/parse).",
        std::string("final_answer"));
    app->timeline.push_turn_completed(kelvo_tui::app::timeline::TurnSummary{});
  }
  // The assistant texts went in as streaming deltas, so they are flushed once here, before the
  // first frame is drawn.
  app->timeline.flush_streaming_animation();
  kelvo_tui::app::ConfirmDialogState approval;
  approval.approval_id = "ap_1";
  approval.tool_name = "write_file";
  approval.reason = "Writes notes.txt in the project folder, replacing what is there.";
  // Set by hand rather than through a request. Nothing in the benchmarks answers it, so the dialog
  // stays pending for every frame.
  app->confirm_dialog = approval;

  return app;
}

// Times render() on an app that the loop itself never changes. There is no warm-up draw, so
// whatever the first render has to build counts towards the first iteration.
void draw_frames(benchmark::State& state, TuiApp& app) {
  kelvo_term::Buffer buf(kelvo_term::Rect{0, 0, 200, 60});
  for (auto _ : state) {
    // The buffer is allocated once and reused, so each pass has to clear the previous frame's
    // cells first. That clearing is part of the measured time.
    buf.reset();
    kelvo_term::Frame frame(buf, buf.area());
    app.render(frame);
    benchmark::DoNotOptimize(buf);
  }
}

void BM_FrameWithApproval(benchmark::State& state) {
  kelvo_base::Runtime runtime;
  // Declared after the runtime, so it is destroyed before it.
  std::unique_ptr<TuiApp> app = busy_app(runtime);
  draw_frames(state, *app);
}
BENCHMARK(BM_FrameWithApproval)->Unit(benchmark::kMicrosecond);

void BM_FrameWithPaletteAndApproval(benchmark::State& state) {
  kelvo_base::Runtime runtime;
  std::unique_ptr<TuiApp> app = busy_app(runtime);
  std::vector<kelvo_protocol::Thread> threads;
  for (int i = 0; i < 5000; ++i) {
    kelvo_protocol::Thread thread;
    thread.id = "thread-" + std::to_string(i);
    thread.name = "Parser work " + std::to_string(i);
    thread.preview = "Fix the failing parser test in module " + std::to_string(i);
    thread.cwd = "/work/project-" + std::to_string(i % 7);
    // The newest thread gets 1,700,004,999, which is 5,001 seconds before the 1,700,010,000 passed
    // to thread_source below, so no thread lies in the future of that time.
    thread.updated_at = 1'700'000'000 + i;
    thread.message_count = static_cast<std::uint32_t>(i % 40 + 1);
    threads.push_back(std::move(thread));
  }
  // The entries are collected before the loop and the open flag is set by hand, so only drawing
  // the palette is timed, not filling it.
  app->palette_entries = kelvo_tui::app::palette::collect_entries(
      {kelvo_tui::app::palette::thread_source(threads, 1'700'010'000)});
  app->palette_open = true;
  draw_frames(state, *app);
  state.counters["entries"] = static_cast<double>(app->palette_entries.size());
}
BENCHMARK(BM_FrameWithPaletteAndApproval)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
