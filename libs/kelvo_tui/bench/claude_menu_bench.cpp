// The open Claude Code menu as the event loop drives it: one simulated second
// of 100 ms input waits on a fake clock, each wake polling the menu, every
// read answered by an in-process client with a changed 40 × 100 screen, and
// the panel drawn after each change. Targets: at most one read per 110 ms
// (the "reads" counter, per simulated second) and under 1% of one core (an
// iteration, one simulated second, under 10 ms).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "kelvo_app_client/app_client.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_tui/app/state.hpp"

namespace {

namespace term = kelvo_api::backend::terminal;

// Answers screen reads with two screens in turn, and every input with "ok".
class TerminalClient final : public kelvo_app_client::AppClient {
 public:
  TerminalClient() {
    for (int which = 0; which < 2; ++which) {
      term::BackendTerminalFrame frame;
      frame.columns = 100;
      frame.rows = 40;
      frame.ready_for_turn = false;
      for (int row = 0; row < 40; ++row) {
        frame.lines.push_back(row == 10 ? std::string("  Background") : std::string(96, which == 0 ? 'a' : 'b'));
      }
      screens[which] = kelvo_base::to_json(frame);
    }
  }
  kelvo_base::Task<kelvo_protocol::JsonRpcResponse> send_request(kelvo_protocol::JsonRpcRequest request) override {
    kelvo_protocol::JsonRpcResponse response;
    response.id = request.id;
    if (request.method == "thread/terminal/read") {
      ++reads;
      response.result = screens[reads % 2];
    } else if (request.method == "thread/terminal/input") {
      response.result = kelvo_base::parse_json(R"({"ok":true})");
    } else {
      response.error = kelvo_protocol::JsonRpcError{-32601, "Method not found", std::nullopt};
    }
    co_return response;
  }
  std::unique_ptr<kelvo_app_client::AppEventReceiver> subscribe_events() override { return nullptr; }
  std::unique_ptr<kelvo_app_client::AppNotificationReceiver> subscribe_notifications() override { return nullptr; }

  kelvo_base::Json screens[2];
  std::uint64_t reads = 0;
};

void BM_ClaudeMenuOpenForOneSecond(benchmark::State& state) {
  auto client = std::make_shared<TerminalClient>();
  kelvo_tui::app::ThreadParts parts;
  parts.thread_id = "thread-main";
  kelvo_base::Runtime runtime;
  auto app = runtime.block_on(
      kelvo_tui::app::TuiApp::from_thread_parts(client, kelvo_tui::app::ProjectRoot(), nullptr, parts));
  kelvo_tui::FakeClock clock;
  app->clock = &clock;
  app->agent_backend = kelvo_tui::app::AgentBackendChoice::ClaudeCode;
  kelvo_tui::app::claude_menu::open(*app, term::BackendTerminalCommand::Tasks, "");
  kelvo_term::Buffer buf(kelvo_term::Rect{0, 0, 120, 40});
  std::uint64_t seconds = 0;
  for (auto _ : state) {
    for (int wake = 0; wake < 10; ++wake) {
      const bool changed = runtime.block_on(kelvo_tui::app::claude_menu::poll(*app, clock.now()));
      if (changed && app->claude_code_menu) app->claude_code_menu->render(buf, buf.area(), app->theme);
      clock.advance(std::chrono::milliseconds(100));
    }
    ++seconds;
  }
  state.counters["reads"] = static_cast<double>(client->reads) / static_cast<double>(seconds);
}
BENCHMARK(BM_ClaudeMenuOpenForOneSecond)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
