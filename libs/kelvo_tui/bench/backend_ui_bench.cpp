// One backend UI action as the event handling applies it, at the bounds: a
// status replaced in a full 16-key map, a widget of 4 lines of 240
// characters with controls to drop, a title of 160. Target: under 2 us each.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "kelvo_app_client/app_client.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_tui/app/state.hpp"

namespace {

namespace bui = kelvo_api::backend::ui;

// Answers every request with an error: the UI starts on its defaults.
class RefusingClient final : public kelvo_app_client::AppClient {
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

std::unique_ptr<kelvo_tui::app::TuiApp> pi_app() {
  kelvo_tui::app::ThreadParts parts;
  parts.thread_id = "thread-main";
  kelvo_base::Runtime runtime;
  auto app = runtime.block_on(kelvo_tui::app::TuiApp::from_thread_parts(
      std::make_shared<RefusingClient>(), kelvo_tui::app::ProjectRoot(), nullptr, parts));
  app->with_agent_backend(kelvo_tui::app::AgentBackendChoice::Pi);
  return app;
}

// `chars` characters of mixed text with a control every 16.
std::string noisy(std::size_t chars) {
  std::string out;
  for (std::size_t i = 0; i < chars; ++i) out += i % 16 == 15 ? "\x1b" : (i % 7 == 0 ? "\xC3\xA9" : "a");
  return out;
}

void BM_BackendStatusInFullMap(benchmark::State& state) {
  auto app = pi_app();
  for (int i = 0; i < 16; ++i) {
    app->apply_backend_ui({"thread-main", std::nullopt, bui::action::Status{"key-" + std::to_string(i), "x"}});
  }
  const bui::BackendUiUpdate update{"thread-main", std::nullopt, bui::action::Status{"key-7", noisy(100)}};
  for (auto _ : state) {
    app->apply_backend_ui(update);
    benchmark::DoNotOptimize(app->backend_ui.statuses);
  }
}
BENCHMARK(BM_BackendStatusInFullMap);

void BM_BackendWidgetOfFourLongLines(benchmark::State& state) {
  auto app = pi_app();
  bui::action::Widget widget{"plan", std::vector<std::string>(6, noisy(300)), bui::BackendWidgetPlacement::AboveEditor};
  const bui::BackendUiUpdate update{"thread-main", std::nullopt, widget};
  for (auto _ : state) {
    app->apply_backend_ui(update);
    benchmark::DoNotOptimize(app->backend_ui.widgets);
  }
}
BENCHMARK(BM_BackendWidgetOfFourLongLines);

void BM_BackendTitle(benchmark::State& state) {
  auto app = pi_app();
  const bui::BackendUiUpdate update{"thread-main", std::nullopt, bui::action::Title{noisy(200)}};
  for (auto _ : state) {
    app->apply_backend_ui(update);
    benchmark::DoNotOptimize(app->backend_ui.title);
  }
}
BENCHMARK(BM_BackendTitle);

}  // namespace

BENCHMARK_MAIN();
